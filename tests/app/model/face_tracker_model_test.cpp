// Face tracks of a recorded file do not depend on how fast the machine is: the walking clip
// gives the same face tracks (count, first and last frames, best frames and pictures) run alone
// and as one of six copies of the program sharing one core, where a frame takes most of a
// second (the library's tracker, on wall-clock time, then loses every face).
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using testing::read_text;
using testing::run_program;

#if defined(__linux__)
// What a face track is, without its wall-clock times.
std::vector<std::string> face_tracks(const fs::path& out) {
  std::vector<std::string> tracks;
  for (const nlohmann::json& track : read_results(out / "tracks.jsonl")) {
    tracks.push_back(track["track_id"].dump() + " frames " + track["first_frame"].dump() + "-" +
                     track["last_frame"].dump() + " seen " + track["frames_seen"].dump() +
                     " best " + track["best_frame"].dump() + " " + track["best_box"].dump() + " " +
                     read_text(out / track["best_file"].get<std::string>()));
  }
  return tracks;
}

// The first core this process may use.
int one_core() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) return cpu;
  }
  return 0;
}
#endif

TEST(FaceTrackerModelTest, WalkingFacesAreTheSameTracksAloneAndSixToACore) {
#if !defined(__linux__)
  GTEST_SKIP() << "holds the programs to one core with Linux's sched_setaffinity";
#else
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");
  FRAMELENS_REQUIRE_SHARED_FILE(face_model, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  framelens::testing::TempDir dir;
  const auto args = [&](const fs::path& out) {
    return std::vector<std::string>{"--face-model", face_model.string(), "--track-faces",
                                    "--out",        out.string(),        video.string()};
  };
  const auto alone = run_program(args(dir.path() / "alone"), dir.path());
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  const std::vector<std::string> expected = face_tracks(dir.path() / "alone");
  EXPECT_EQ(expected.size(), 3u) << "three people walk through the clip";

  // Each copy is started from a thread held to the one core; the program inherits it.
  std::vector<testing::ProgramRun> runs(6);
  std::vector<std::thread> threads;
  const int core = one_core();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(core, &cpus);
      sched_setaffinity(0, sizeof cpus, &cpus);
      runs[i] = run_program(args(dir.path() / ("copy" + std::to_string(i))), dir.path());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    ASSERT_EQ(runs[i].exit_code, 0) << runs[i].err;
    EXPECT_EQ(face_tracks(dir.path() / ("copy" + std::to_string(i))), expected);
  }
#endif
}

}  // namespace
}  // namespace framelens::app
