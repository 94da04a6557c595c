// The operating-system seams of the tests: temporary folders, loading the shared library the way
// a host does, running a program, and the process figures only some systems give.
#ifndef FRAMELENS_TESTKIT_PLATFORM_H
#define FRAMELENS_TESTKIT_PLATFORM_H

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace framelens::testing {

// Creates a new folder in the system's temporary folder, named prefix followed by a unique
// suffix, that only this user may enter.
std::filesystem::path make_unique_temp_dir(const std::string& prefix);

// True where the tests run with rights that read every file (root), so permission cases skip.
bool running_with_all_file_rights();

// A shared library loaded with its symbols kept to itself (dlopen RTLD_LOCAL, LoadLibraryExW
// with the library's folder searched for its dependencies).
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::filesystem::path& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  void* symbol(const char* name) const;
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Whether a library of that file name is mapped into this process; false where unknown.
bool library_mapped(const std::string& file_name);

// This process's resident memory in KiB, or -1 where the system does not say.
long resident_kib();

struct ProcessResult {
  int exit_code = -1;  // 128 + signal for a program killed by a signal
};

// Runs program with args in cwd, with extra environment variables, its standard output and
// error written to the two files; waits for it.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& out_file,
                          const std::filesystem::path& err_file);

// A program running beside a test (a local server), its standard output read through a pipe.
// The destructor ends it and waits for it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The first line the program writes (without its line end), or what it wrote until it closed
  // its output or the time ran out.
  std::string first_line(std::chrono::milliseconds timeout);

 private:
  struct Handles;
  Handles* handles_;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTKIT_PLATFORM_H
