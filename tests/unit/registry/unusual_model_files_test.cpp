// Whatever file a model path names, updatecam answers within a bounded time and memory, and the
// other cameras keep detecting meanwhile: models load under the registry lock, so a read that
// blocks (a FIFO), never ends (/dev/zero) or a network that would take gigabytes must fail as a
// load failure instead.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first
#include <psapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "detect/detect.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"
#include "support/onnx_graph_writer.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds for a loaded two-core machine, and sanitizer builds: a refusal takes milliseconds, the
// faults these guard against take forever or every byte of memory.
constexpr auto kLoadBound = std::chrono::seconds(30);
constexpr auto kDetectBound = std::chrono::seconds(30);
constexpr long kMemoryBoundKb = 1L << 20;  // 1 GiB of growth in resident memory

// A darknet network small enough to build in a millisecond: one 1x1 convolution into a [yolo]
// layer, with its weights file (a 20-byte header and 255 x 3 + 255 floats).
std::string tiny_cfg(int width, int height, int filters = 255) {
  return "[net]\nwidth=" + std::to_string(width) + "\nheight=" + std::to_string(height) +
         "\nchannels=3\n\n[convolutional]\nfilters=" + std::to_string(filters) +
         "\nsize=1\nstride=1\nactivation=linear\n\n[yolo]\nmask=0,1,2\n"
         "anchors=10,13, 16,30, 33,23\nclasses=80\nnum=3\n";
}

std::string tiny_weights() {
  std::string bytes(20 + 4 * (255 * 3 + 255), '\0');
  bytes[4] = 2;  // version 0.2: a 64-bit count of images seen
  return bytes;
}

#ifdef _WIN32
long resident_kb() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}
#else
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
#endif

struct Guarded {
  int result = 0;
  double seconds = 0;
  long growth_kb = 0;         // highest resident memory during the load, above where it began
  double longest_detect = 0;  // seconds, of the other camera's calls during and after the load
  int detects_after = 0;      // the other camera's calls that finished after the load returned
  std::string output;
};

// Runs load() while another thread detects on camera `other`, sampling memory. Past the time or
// memory bound the process stops with a message: a load that hangs or swallows memory cannot
// be cancelled, and waiting longer would only hang or exhaust the machine.
Guarded run_guarded(LibraryState& state, int other, const std::string& what,
                    const std::function<int()>& load) {
  const long start_kb = resident_kb();
  std::atomic<bool> stop{false};
  std::atomic<bool> loaded{false};
  std::atomic<long> peak_kb{start_kb};
  std::atomic<int> detects_after{0};
  std::atomic<long long> longest_ns{0};
  std::thread detector([&] {
    const cv::Mat frame(64, 64, CV_8UC3, cv::Scalar(90, 120, 150));
    std::vector<DetectionRecord> storage(551);
    std::vector<DetectionRecord*> records;
    for (DetectionRecord& r : storage) records.push_back(&r);
    while (!stop) {
      const auto begin = Clock::now();
      detect(state, frame, other, records.data());
      const long long ns = std::chrono::nanoseconds(Clock::now() - begin).count();
      if (ns > longest_ns) longest_ns = ns;
      if (loaded) ++detects_after;
      if (std::chrono::nanoseconds(ns) > kDetectBound) {
        std::fprintf(stderr, "%s: another camera's detect took %.1f s\n", what.c_str(), ns / 1e9);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ::testing::internal::CaptureStdout();
  const auto begin = Clock::now();
  auto done = std::async(std::launch::async, load);
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    peak_kb = std::max(peak_kb.load(), resident_kb());
    if (Clock::now() - begin > kLoadBound || peak_kb - start_kb > kMemoryBoundKb) {
      std::fprintf(stderr, "%s: updatecam still loading after %.1f s, %ld MB more resident\n",
                   what.c_str(), std::chrono::duration<double>(Clock::now() - begin).count(),
                   (peak_kb - start_kb) / 1024);
      std::abort();
    }
  }
  Guarded g;
  g.result = done.get();
  g.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  peak_kb = std::max(peak_kb.load(), resident_kb());
  loaded = true;
  // The other camera goes on once the load is over.
  const auto after = Clock::now();
  while (detects_after < 3 && Clock::now() - after < kDetectBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  detector.join();
  g.output = ::testing::internal::GetCapturedStdout();
  g.growth_kb = peak_kb - start_kb;
  g.longest_detect = longest_ns / 1e9;
  g.detects_after = detects_after;
  return g;
}

enum class Role { kCfg, kWeights, kFace, kParking };

const char* role_file(Role role) {
  switch (role) {
    case Role::kCfg:
      return "cfg/yolov4.cfg";
    case Role::kWeights:
      return "yolov4.weights";
    case Role::kFace:
      return "models/scrfd_2.5g_bnkps_shape640x640.onnx";
    case Role::kParking:
      return "models/parking_lot.onnx";
  }
  return "";
}

// How the file under test is made in its place.
using MakeFile = std::function<void(const fs::path& path)>;

#ifndef _WIN32
void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
void link_to(const fs::path& target, const fs::path& path) {
  fs::create_symlink(target, path);
}
void make_sparse(const fs::path& path, std::uint64_t bytes) {
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, bytes);
}
#endif

// input [1,3,h,w] -> Identity -> output: an ONNX model whose only fault is its declared input.
std::string onnx_with_input(int64_t h, int64_t w) {
  return testing::onnx_identity_model(testing::fixed_dims({1, 3, h, w}));
}

struct Case {
  const char* what;
  Role role;
  MakeFile make;
  int expected;  // -1, or 1 where the file is fine after all
};

class SpecialModelFilesTest : public testing::LibraryTest {};

TEST_F(SpecialModelFilesTest, EveryFileFailsOrLoadsInBoundedTimeAndMemoryWhileOthersDetect) {
  const auto write = [](std::string bytes) {
    return [bytes](const fs::path& path) { testing::write_file(path, bytes); };
  };
  const auto directory = [](const fs::path& path) { fs::create_directories(path); };
  std::vector<Case> cases;
  for (Role role : {Role::kCfg, Role::kWeights, Role::kFace, Role::kParking}) {
    cases.push_back({"directory", role, directory, -1});
  }
#ifndef _WIN32
  // FIFOs, device files, symbolic links (a privilege on Windows) and sparse files (Windows
  // extends a file with allocated clusters) are POSIX's.
  const auto fifo = [](const fs::path& path) { make_fifo(path); };
  const auto dev_zero = [](const fs::path& path) { link_to("/dev/zero", path); };
  const auto dev_urandom = [](const fs::path& path) { link_to("/dev/urandom", path); };
  const auto dangling = [](const fs::path& path) { link_to(path.string() + ".missing", path); };
  const auto sparse_huge = [](const fs::path& path) { make_sparse(path, std::uint64_t{50} << 30); };
  const auto sparse_3g = [](const fs::path& path) { make_sparse(path, std::uint64_t{3} << 30); };

  for (Role role : {Role::kCfg, Role::kWeights, Role::kFace, Role::kParking}) {
    cases.push_back({"FIFO", role, fifo, -1});
    cases.push_back({"/dev/zero", role, dev_zero, -1});
    cases.push_back({"/dev/urandom", role, dev_urandom, -1});
    cases.push_back({"dangling link", role, dangling, -1});
    // A 50 GiB weights file of zeros has a header and more than enough parameters: darknet
    // reads only what the network needs, so it loads (with zero weights), as quickly.
    cases.push_back({"sparse 50 GiB file", role, sparse_huge, role == Role::kWeights ? 1 : -1});
  }
  cases.push_back({"sparse 3 GiB ONNX file", Role::kFace, sparse_3g, -1});
#endif
  cases.push_back(
      {"cfg of 5 MiB", Role::kCfg, write(tiny_cfg(32, 32) + std::string(5 << 20, '#')), -1});
  cases.push_back({"cfg width=100000", Role::kCfg, write(tiny_cfg(100000, 32)), -1});
  cases.push_back({"cfg 4097 high", Role::kCfg, write(tiny_cfg(32, 4097)), -1});
  // 4096 x 4096 is a permitted input, but 1024 filters of its size are 64 GiB of output.
  cases.push_back(
      {"cfg of 64 GiB of layer outputs", Role::kCfg, write(tiny_cfg(4096, 4096, 1024)), -1});
  cases.push_back({"SCRFD input 8192 x 8192", Role::kFace, write(onnx_with_input(8192, 8192)), -1});
  cases.push_back({"SCRFD input 4097 wide", Role::kFace, write(onnx_with_input(640, 4097)), -1});
  cases.push_back(
      {"YOLOv6 input 8192 x 8192", Role::kParking, write(onnx_with_input(8192, 8192)), -1});
  // A permitted input with more layer buffers than a model may take.
  cases.push_back({"YOLOv6 of 3 GiB of layer buffers", Role::kParking,
                   write(testing::onnx_scaled_chain_model(4096, 4096, 16)), -1});
  cases.push_back({"SCRFD of 3 GiB of layer buffers", Role::kFace,
                   write(testing::onnx_scaled_chain_model(4096, 4096, 16)), -1});
  // The regular files of the set-up, as a check that the harness can tell a load from a refusal.
  cases.push_back({"tiny darknet network", Role::kCfg, write(tiny_cfg(32, 32)), 1});

  testing::install_scripted_detector(state, 2);
  int camera = 10;
  double slowest = 0;
  std::string slowest_case;
  for (const Case& c : cases) {
    ++camera;
    const std::string what = std::string(c.what) + " as " + role_file(c.role);
    testing::TempDir dir;
    testing::write_file(dir.path() / "cfg" / "yolov4.cfg", tiny_cfg(32, 32));
    testing::write_file(dir.path() / "yolov4.weights", tiny_weights());
    fs::create_directories(dir.path() / "models");
    const fs::path target = dir.path() / role_file(c.role);
    fs::remove(target);
    c.make(target);
    testing::ScopedCurrentDir cwd(dir.path());
    const bool darknet = c.role == Role::kCfg || c.role == Role::kWeights;
    const Guarded g = run_guarded(state, 2, what, [&] {
      return updatecam(state, camera, darknet, false, c.role == Role::kFace,
                       c.role == Role::kParking, "models/");
    });
    EXPECT_EQ(g.result, c.expected) << what << "\n" << g.output;
    const std::string announced = darknet ? "init ImgProcessing yolov4.weights\n"
                                          : "model path " + std::string(role_file(c.role)) + "\n";
    EXPECT_EQ(g.output, announced + (c.expected == 1 ? "" : "error updatecam \n")) << what;
    EXPECT_GE(g.detects_after, 3) << what;
    EXPECT_LT(g.growth_kb, kMemoryBoundKb) << what;
    const CameraContext& context = state.registry.at(camera);
    if (c.expected == -1) {
      EXPECT_FALSE(context.objects.loaded || context.faces.loaded || context.parking.loaded)
          << what;
      EXPECT_EQ(context.objects.model, nullptr) << what;
    }
    ASSERT_TRUE(state.registry_lock.try_lock()) << what;
    state.registry_lock.unlock();
    if (g.seconds > slowest) {
      slowest = g.seconds;
      slowest_case = what;
    }
    std::printf("%-40s %-45s %2d in %8.3f ms, +%ld MB, other camera's longest detect %.3f ms\n",
                c.what, role_file(c.role), g.result, g.seconds * 1e3, g.growth_kb / 1024,
                g.longest_detect * 1e3);
  }
  std::printf("slowest: %s, %.3f ms\n", slowest_case.c_str(), slowest * 1e3);
}

}  // namespace
}  // namespace framelens
