/*
 * Two versions of the same platform layer, one on Win32 and one on POSIX calls, of which the
 * preprocessor keeps one. A program run builds the child's arguments, points its standard output
 * at a file or a pipe, starts it, and then either waits for the exit code or keeps the process and
 * the pipe's read end in a heap-allocated Handles. That Handles belongs to the BackgroundProcess,
 * whose destructor ends the child before it closes the pipe. On Windows a program that cannot be
 * started is thrown as an error; on POSIX the exec comes after the fork, so it shows as exit code
 * 127.
 */
#include "testkit/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/windows_api.h"
#if defined(_WIN32)
// after windows.h
#include <psapi.h>
#endif
#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace framelens::testing {

namespace fs = std::filesystem;

#if defined(_WIN32)

fs::path make_unique_temp_dir(const std::string& prefix) {
  const fs::path temp = fs::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = temp / (prefix + std::to_string(random()));
    // create_directory returns false both for a name already taken and for an error, so either one
    // leads to another random name, up to 100 times.
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
  }
  throw std::runtime_error("cannot create a temporary folder in " + temp.u8string());
}

bool running_with_all_file_rights() {
  return false;
}

SharedLibrary::SharedLibrary(const fs::path& path) {
  // The path is made absolute because LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path to know
  // which folder to search for dependencies.
  handle_ = LoadLibraryExW(fs::absolute(path).wstring().c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle_ == nullptr) error_ = std::system_category().message(static_cast<int>(GetLastError()));
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

bool library_mapped(const std::string& file_name) {
  // GetModuleHandleW does not raise the module's reference count, so there is nothing to release.
  return GetModuleHandleW(fs::u8path(file_name).wstring().c_str()) != nullptr;
}

long resident_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

namespace {

// One argument as the C runtime splits a command line: quoted, with backslashes doubled only
// where they precede a quote.
std::wstring quoted(const std::wstring& argument) {
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character is known. Before a quote, n of them
    // become 2n + 1, the odd one escaping the quote: one backslash and a quote come out as three
    // backslashes and a quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    text.append(backslashes, L'\\');
    backslashes = 0;
    text.push_back(c);
  }
  // Backslashes at the end stand before the closing quote, so they are doubled; otherwise the last
  // one would escape that quote and the next argument would run into this one.
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

// The TRUE in the attributes makes the handle inheritable, which the child needs to write to it.
// Failure is INVALID_HANDLE_VALUE, not null.
HANDLE inheritable_file(const fs::path& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string start_failure(const fs::path& program, DWORD error) {
  return "cannot start " + program.u8string() + ": " +
         std::system_category().message(static_cast<int>(error));
}

// CreateProcessW, tried again a few times, a moment apart, when it fails: Wine (which runs the
// Windows build's tests on Linux) now and then fails to start a process on a loaded machine,
// where the next attempt starts it. Returns the error of the last attempt, or 0.
DWORD create_process(std::wstring command_line, BOOL inherit_handles, DWORD flags,
                     void* environment, const wchar_t* directory, STARTUPINFOW& startup,
                     PROCESS_INFORMATION& process) {
  constexpr int kAttempts = 4;
  DWORD error = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // CreateProcessW may write into the command line, so it gets the writable buffer of this
    // function's own copy.
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit_handles, flags,
                       environment, directory, &startup, &process)) {
      return 0;
    }
    // Read at once, since later calls, the printing included, may replace the thread's last error.
    error = GetLastError();
    // Said, so that a start that needed more than one attempt shows in the test's output.
    std::fprintf(stderr, "starting a process failed (attempt %d of %d): %s\n", attempt, kAttempts,
                 std::system_category().message(static_cast<int>(error)).c_str());
    // Waits 100, 200 and 300 ms between the four attempts; after the last one there is no wait.
    if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  return error;
}

}  // namespace

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, const std::map<std::string, std::string>& env,
                          const fs::path& out_file, const fs::path& err_file) {
  std::wstring command_line = quoted(program.wstring());
  for (const std::string& arg : args) command_line += L" " + quoted(fs::u8path(arg).wstring());

  // The child's environment: this process's, with the extra variables set.
  std::map<std::wstring, std::wstring> variables;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one, so each step skips the
    // text and its zero.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // The search starts at 1 because Windows keeps entries whose name itself begins with an
      // equals sign, such as "=C:=C:\dir"; here the name is "=C:".
      const std::size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : env) {
    variables[fs::u8path(name).wstring()] = fs::u8path(value).wstring();
  }
  std::wstring environment;
  // Rebuilds the same layout from the map: A=1 and B=2 become "A=1", zero, "B=2", zero, and the
  // line after adds the closing zero.
  for (const auto& [name, value] : variables) environment += name + L"=" + value + L'\0';
  environment.push_back(L'\0');

  HANDLE out = inheritable_file(out_file);
  HANDLE err = inheritable_file(err_file);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    // One of the two may have opened, and must be closed before the throw.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    throw std::runtime_error("cannot create the output files of a program run");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::wstring directory = cwd.wstring();
  // Handle inheritance must be on for the standard handles to reach the child, and the flag tells
  // Windows that the environment block is wide text.
  const DWORD error = create_process(command_line, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                     environment.data(), directory.c_str(), startup, process);
  // The child holds its own inherited copies, so these are closed whether or not the start
  // succeeded.
  CloseHandle(out);
  CloseHandle(err);
  if (error != 0) throw std::runtime_error(start_failure(program, error));
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ProcessResult result;
  result.exit_code = static_cast<int>(code);
  return result;
}

struct BackgroundProcess::Handles {
  PROCESS_INFORMATION process{};
  HANDLE out_read = nullptr;
};

BackgroundProcess::BackgroundProcess(const fs::path& program, const std::vector<std::string>& args)
    : handles_(new Handles) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_write = nullptr;
  if (!CreatePipe(&handles_->out_read, &out_write, &attributes, 0)) {
    // The destructor does not run when a constructor throws, so each failure path here frees
    // handles_ itself.
    delete handles_;
    throw std::runtime_error("cannot create a pipe");
  }
  // CreatePipe made both ends inheritable. Only the write end is meant for the child, so the read
  // end is taken out of inheritance before the start.
  SetHandleInformation(handles_->out_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring command_line = quoted(program.wstring());
  for (const std::string& arg : args) command_line += L" " + quoted(fs::u8path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const DWORD error =
      create_process(command_line, TRUE, 0, nullptr, nullptr, startup, handles_->process);
  // While this process held a write end, the pipe would never report that the child had closed its
  // output, and first_line would wait out its whole timeout.
  CloseHandle(out_write);
  if (error != 0) {
    CloseHandle(handles_->out_read);
    delete handles_;
    throw std::runtime_error(start_failure(program, error));
  }
}

BackgroundProcess::~BackgroundProcess() {
  TerminateProcess(handles_->process.hProcess, 1);
  // TerminateProcess only begins the ending; the wait makes sure the process is gone before its
  // handles are closed.
  WaitForSingleObject(handles_->process.hProcess, INFINITE);
  CloseHandle(handles_->process.hThread);
  CloseHandle(handles_->process.hProcess);
  CloseHandle(handles_->out_read);
  delete handles_;
}

std::string BackgroundProcess::first_line(std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    // Peeking first keeps ReadFile from blocking past the deadline. The peek fails once the writer
    // is gone and the pipe is drained, which ends the loop with the text so far.
    if (!PeekNamedPipe(handles_->out_read, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      Sleep(50);
      continue;
    }
    char chunk[64];
    DWORD got = 0;
    if (!ReadFile(handles_->out_read, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    text.append(chunk, got);
  }
  // Without a line end, find gives npos and substr returns everything. Bytes read behind the line
  // end are dropped, so a later call does not see them.
  return text.substr(0, text.find('\n'));
}

#else

fs::path make_unique_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, so pattern must be
  // writable and afterwards holds the real name.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  }
  return pattern;
}

bool running_with_all_file_rights() {
  return geteuid() == 0;
}

SharedLibrary::SharedLibrary(const fs::path& path) {
  // RTLD_NOW resolves all undefined functions at once, so a missing one fails here and not at its
  // first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = dlerror();
    error_ = text != nullptr ? text : "unknown error";
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

bool library_mapped(const std::string& file_name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // Matches any part of the line: "libx.so" also finds "libx.so.1". Without a /proc the loop
    // never runs and the answer is false.
    if (line.find(file_name) != std::string::npos) return true;
  }
  return false;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 tests only the start of the line. For "VmRSS:   5124 kB", stol skips the
    // blanks and stops at the unit, giving 5124.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& cwd, const std::map<std::string, std::string>& env,
                          const fs::path& out_file, const fs::path& err_file) {
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, so it must be complete before they are taken; growing it
  // later could move the strings. execv needs the closing null.
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child changes folder before execv, so a relative program path is resolved against cwd.
    // It leaves with _exit, which neither runs the parent's exit handlers nor flushes its copied
    // stdio buffers.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    // Runs after the fork, so only the child's environment changes.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, in which case it is started again.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  // A child killed by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct BackgroundProcess::Handles {
  pid_t pid = -1;
  int out_read = -1;
};

BackgroundProcess::BackgroundProcess(const fs::path& program, const std::vector<std::string>& args)
    : handles_(new Handles) {
  int out[2];
  if (pipe(out) != 0) {
    delete handles_;
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  handles_->pid = fork();
  if (handles_->pid < 0) {
    close(out[0]);
    close(out[1]);
    delete handles_;
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (handles_->pid == 0) {
    dup2(out[1], 1);
    // Descriptor 1 now refers to the pipe, so the child needs neither original descriptor.
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child's side is closed, which
  // first_line takes as the end.
  close(out[1]);
  handles_->out_read = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  // The wait that follows has no time limit, so the program must end on SIGTERM.
  kill(handles_->pid, SIGTERM);
  while (waitpid(handles_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(handles_->out_read);
  delete handles_;
}

std::string BackgroundProcess::first_line(std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{handles_->out_read, POLLIN, 0};
    // Waits in slices of at most 200 ms, so the deadline can be passed by about that much.
    // Timeouts and interrupted polls both go back to the loop's check.
    if (poll(&ready, 1, 200) <= 0) continue;
    char chunk[64];
    const ssize_t got = read(handles_->out_read, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

#endif

}  // namespace framelens::testing
