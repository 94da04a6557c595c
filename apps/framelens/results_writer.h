// results.jsonl (one JSON object per analysed frame and camera) and the snapshots/ folder.
#ifndef FRAMELENS_APP_RESULTS_WRITER_H
#define FRAMELENS_APP_RESULTS_WRITER_H

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_result.h"

namespace framelens::app {

inline constexpr const char kResultsFileName[] = "results.jsonl";
inline constexpr const char kSnapshotsDirName[] = "snapshots";

nlohmann::json to_json(const FrameResult& result);

// Shared by every camera's thread: each frame's line is written whole and flushed at once, so
// the file always holds complete lines, in the order the frames finished.
class ResultsWriter {
 public:
  // Creates the output folder and snapshots/, and starts results.jsonl afresh. Throws
  // SetupError when they cannot be made.
  explicit ResultsWriter(const std::filesystem::path& out_dir);

  void write(const FrameResult& result);
  // Writes bytes to snapshots/<file_name>; returns the path relative to the output folder.
  std::string write_snapshot(const std::string& file_name, const std::vector<unsigned char>& bytes);

  const std::filesystem::path& out_dir() const { return out_dir_; }

 private:
  std::filesystem::path out_dir_;
  std::mutex mutex_;
  std::ofstream results_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RESULTS_WRITER_H
