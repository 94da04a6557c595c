// results.jsonl (one JSON object per analysed frame and camera) and the snapshots/ folder.
#ifndef FRAMELENS_APP_RESULTS_WRITER_H
#define FRAMELENS_APP_RESULTS_WRITER_H

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/frame_result.h"
#include "outputs/whole_line_file.h"

namespace framelens::app {

inline constexpr const char kResultsFileName[] = "results.jsonl";
inline constexpr const char kSnapshotsDirName[] = "snapshots";

nlohmann::json to_json(const FrameResult& result);

// Shared by every camera's thread. A frame's output is whole or absent, even on a full disk:
// its snapshots are written first, each under a temporary name renamed into place, then its
// line in one write, in the order the frames finished. A line that cannot be written is cut off
// again (the file ends with the last whole line) and the caller removes the frame's snapshots.
class ResultsWriter {
 public:
  // Room the output folder must have at the start: a full disk is a setup error, not a failure
  // at the first frame.
  static constexpr std::size_t kRoomAtStart = 256 * 1024;

  // Creates the output folder and snapshots/, checks that they take kRoomAtStart more, and
  // starts results.jsonl afresh. Throws SetupError when any of this fails.
  explicit ResultsWriter(const std::filesystem::path& out_dir);

  // Throws std::runtime_error when the line cannot be written whole; the file then ends with
  // the line before.
  void write(const FrameResult& result);
  // Writes bytes to snapshots/<file_name> (all of them or none); returns the path relative to
  // the output folder. Throws std::runtime_error when they cannot be written.
  std::string write_snapshot(const std::string& file_name, const std::vector<unsigned char>& bytes);
  // Removes snapshots (paths as write_snapshot returned them) of a frame whose line was not
  // written.
  void remove_snapshots(const std::vector<std::string>& relative_paths);

  const std::filesystem::path& out_dir() const { return out_dir_; }

 private:
  std::filesystem::path out_dir_;
  std::mutex mutex_;
  std::unique_ptr<WholeLineFile> results_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RESULTS_WRITER_H
