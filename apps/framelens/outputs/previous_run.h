// What an output folder holds of another run, so that a run never mixes its files with the
// files of the one before: the outputs by name, and whether that run ended or died (a crash or
// kill -9 leaves its run mark behind, with snapshots that no results line may name).
#ifndef FRAMELENS_APP_PREVIOUS_RUN_H
#define FRAMELENS_APP_PREVIOUS_RUN_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace framelens::app {

// The run mark: written into the output folder when a run starts, removed when it ends.
inline constexpr const char kRunMarkFileName[] = ".framelens-run";

struct UnfinishedRun {
  long long process_id = 0;
  bool running = false;                // that process is still there
  std::filesystem::path model_folder;  // its private model folder, if it named one
};

struct PreviousRun {
  std::vector<std::string> outputs;  // "results.jsonl", "snapshots/ (12 files)", ...
  std::optional<UnfinishedRun> unfinished;

  bool empty() const { return outputs.empty() && !unfinished; }
};

// Reads what out_dir holds; nothing for a folder that does not exist. Only the program's own
// output names count: other files in the folder are left alone.
PreviousRun find_previous_run(const std::filesystem::path& out_dir);

// "results.jsonl, snapshots/ (12 files), summary.json; that run did not end (process 4711 is
// gone), so its last frame's files may be incomplete".
std::string describe_previous_run(const PreviousRun& run);

// Removes the previous run's outputs and run mark (for --overwrite). Throws
// std::runtime_error naming what could not be removed.
void remove_previous_run(const std::filesystem::path& out_dir, const PreviousRun& run);

// Removes the private model folder a dead run left, when it is one of the program's own
// (a "framelens-models-" folder); returns whether there was one to remove.
bool remove_abandoned_model_folder(const UnfinishedRun& run);

// Marks out_dir as written by this process until destroyed (the end of the run, however it
// ends short of a crash), creating the folder if need be. Never throws: a folder that cannot
// be written is the results writer's to report. A folder it created and that stayed empty (a
// run stopped during setup) is removed again.
class RunMark {
 public:
  RunMark(const std::filesystem::path& out_dir, const std::filesystem::path& model_folder);
  ~RunMark();
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

 private:
  std::filesystem::path out_dir_;
  bool created_folder_ = false;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_PREVIOUS_RUN_H
