/*
 * Finds, describes and clears what another run left in an output folder, and marks the folder
 * while this process writes there. find_previous_run gathers the facts into a PreviousRun, and the
 * describing and removing functions work from that value. It has to be called before a RunMark is
 * made for the same folder, because the new mark replaces the old one under the same name. The
 * mark is a small JSON object with a process id and a model folder, written by RunMark and read
 * back by read_run_mark.
 */
#include "outputs/previous_run.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include "client/windows_api.h"
#else
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

#include "client/path_text.h"
#include "outputs/whole_line_file.h"

namespace framelens::app {

namespace fs = std::filesystem;

namespace {

// Every name a run writes into its output folder.
constexpr const char* kOutputFiles[] = {"results.jsonl", "tracks.jsonl",  "occupancy.jsonl",
                                        "zones.jsonl",   "occupancy.png", "summary.json"};
// A new output name belongs in one of these two lists: both find_previous_run and
// remove_previous_run go by them.
constexpr const char* kOutputFolders[] = {"snapshots", "best", "annotated"};
constexpr const char kModelFolderPrefix[] = "framelens-models-";

long long this_process() {
#if defined(_WIN32)
  return static_cast<long long>(GetCurrentProcessId());
#else
  return static_cast<long long>(getpid());
#endif
}

bool process_running(long long id) {
  // To kill, zero and negative ids mean process groups, so they must not get that far; zero is
  // also the id of a mark that named none.
  if (id <= 0) return false;
#if defined(_WIN32)
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return false;
  // A process handle is signalled once the process has ended, so a zero-length wait that times out
  // means it still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  // Signal 0 sends nothing and just tests for the process; EPERM means that it exists but belongs
  // to a user we may not signal.
  return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
#endif
}

// Returns nothing when there is no regular mark file. With an unreadable mark the defaults stay:
// process id 0, not running, no model folder.
std::optional<UnfinishedRun> read_run_mark(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  UnfinishedRun run;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // A mark cut short by the crash still says that a run did not end.
  const nlohmann::json mark = nlohmann::json::parse(text.str(), nullptr, false);
  if (mark.is_object()) {
    if (mark.contains("pid") && mark["pid"].is_number_integer()) {
      run.process_id = mark["pid"].get<long long>();
    }
    if (mark.contains("model_folder") && mark["model_folder"].is_string()) {
      run.model_folder = path_from_utf8(mark["model_folder"].get<std::string>());
    }
  }
  // A mark that bears this process's own id is not counted as another run still at work.
  run.running = run.process_id != this_process() && process_running(run.process_id);
  return run;
}

// Counts regular files at any depth. An error while opening or advancing ends the walk, and the
// count so far is returned.
long long count_files(const fs::path& dir) {
  long long count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) ++count;
  }
  return count;
}

}  // namespace

PreviousRun find_previous_run(const fs::path& out_dir) {
  PreviousRun run;
  std::error_code error;
  if (!fs::is_directory(out_dir, error)) return run;
  for (const char* name : kOutputFiles) {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // output.
    if (fs::exists(fs::symlink_status(out_dir / name, error))) run.outputs.emplace_back(name);
  }
  for (const char* name : kOutputFolders) {
    const fs::path folder = out_dir / name;
    if (!fs::exists(fs::symlink_status(folder, error))) continue;
    // A plain file or a link under a folder's name is not walked into and counts as one file.
    const long long files =
        fs::is_directory(fs::symlink_status(folder, error)) ? count_files(folder) : 1;
    run.outputs.push_back(std::string(name) + "/ (" + std::to_string(files) +
                          (files == 1 ? " file)" : " files)"));
  }
  run.unfinished = read_run_mark(out_dir / kRunMarkFileName);
  return run;
}

std::string describe_previous_run(const PreviousRun& run) {
  std::string text;
  for (const std::string& output : run.outputs) text += (text.empty() ? "" : ", ") + output;
  if (run.unfinished) {
    if (!text.empty()) text += "; ";
    const std::string process = "process " + std::to_string(run.unfinished->process_id);
    text += run.unfinished->running
                ? "another run (" + process + ") is writing there now"
                : "that run did not end (" + process +
                      " is gone: killed or crashed), so the files of its last frames may be "
                      "incomplete";
  }
  return text;
}

// Goes through every known name, not just those in run.outputs; remove_all does not treat a
// missing name as an error. It stops at the first failure, with the earlier names already gone.
void remove_previous_run(const fs::path& out_dir, const PreviousRun& run) {
  std::vector<std::string> names(std::begin(kOutputFiles), std::end(kOutputFiles));
  names.insert(names.end(), std::begin(kOutputFolders), std::end(kOutputFolders));
  if (run.unfinished) names.emplace_back(kRunMarkFileName);
  for (const std::string& name : names) {
    std::error_code error;
    fs::remove_all(out_dir / name, error);
    if (error) {
      throw std::runtime_error("--overwrite: cannot remove " + utf8_of(out_dir / name) + ": " +
                               error.message());
    }
  }
}

// Uses the values read from the mark earlier, so it still works after remove_previous_run has
// deleted the mark file.
bool remove_abandoned_model_folder(const UnfinishedRun& run) {
  if (run.running || run.model_folder.empty()) return false;
  const std::string name = utf8_of(run.model_folder.filename());
  // Only a folder the program itself made in the temporary folder; the mark could have been
  // edited to name any.
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error).lexically_normal();
  if (!temp.has_filename()) temp = temp.parent_path();  // "/tmp/" as "/tmp"
  if (error || name.rfind(kModelFolderPrefix, 0) != 0 ||
      run.model_folder.lexically_normal().parent_path() != temp) {
    return false;
  }
  // A symbolic link with a fitting name is refused here, since its own status is not that of a
  // directory.
  if (!fs::is_directory(fs::symlink_status(run.model_folder, error))) return false;
  return fs::remove_all(run.model_folder, error) > 0 && !error;
}

RunMark::RunMark(const fs::path& out_dir, const fs::path& model_folder) : out_dir_(out_dir) {
  std::error_code error;
  // True just when this call made the folder; the destructor relies on it to leave a folder that
  // was there before.
  created_folder_ = fs::create_directories(out_dir_, error);
  const nlohmann::json mark = {{"pid", this_process()}, {"model_folder", utf8_of(model_folder)}};
  const std::string text = mark.dump() + "\n";
  try {
    write_file_whole(out_dir_ / kRunMarkFileName, text.data(), text.size());
  } catch (const std::runtime_error&) {
    // Reported by the results writer, which needs the same folder.
  }
}

RunMark::~RunMark() {
  std::error_code error;
  // The mark has to go first, or the folder would not count as empty on the next line.
  fs::remove(out_dir_ / kRunMarkFileName, error);
  if (created_folder_ && fs::is_empty(out_dir_, error)) fs::remove(out_dir_, error);
}

}  // namespace framelens::app
