// How long the lookup of another camera takes while cameras detect: the registry must not be
// held for the length of a detection.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "detect/detect.h"
#include "registry/configuration.h"
#include "scale/harness.h"
#include "testkit/call_buffers.h"

namespace framelens::bench {
namespace {

void lock(const CommonOptions& common, double seconds, int cameras) {
  Results results(common.results);
  constexpr int kOthers = 32, kFirstOther = 1000;
  const DarknetFiles xl = darknet_files("yolo-fastest", common);
  Library library(&xl);
  for (int c = 1; c <= cameras; ++c) library.load(c, true, false, false);
  for (int c = 0; c < kOthers; ++c) initcam(library.state, kFirstOther + c, true);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");

  const auto lookups = [&](double for_seconds) {
    std::vector<double> us;
    const Clock::time_point start = Clock::now();
    for (int i = 0; ms_since(start) < for_seconds * 1000.0; ++i) {
      const Clock::time_point t = Clock::now();
      CameraContext& context = lookup_camera(library.state, kFirstOther + i % kOthers);
      us.push_back(ms_since(t) * 1000.0);
      if (context.objects.loaded) throw std::logic_error("an other camera has a detector");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return us;
  };
  const std::vector<double> idle = lookups(seconds / 3);

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> detect_ms(static_cast<std::size_t>(cameras));
  std::vector<std::thread> threads;
  for (int c = 0; c < cameras; ++c) {
    threads.emplace_back([&, c] {
      testing::DetectionRecords records;
      while (!stop) {
        const Clock::time_point t = Clock::now();
        detect(library.state, frame, c + 1, records.data());
        detect_ms[static_cast<std::size_t>(c)].push_back(ms_since(t));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all cameras under way
  const std::vector<double> busy = lookups(seconds);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all_detect;
  for (const auto& d : detect_ms) all_detect.insert(all_detect.end(), d.begin(), d.end());
  const double detection_us = median(all_detect) * 1000.0;
  const double p99 = percentile(busy, 99.0);
  const double worst = percentile(busy, 100.0);
  results.row("e1",
              "lookup of another camera while " + std::to_string(cameras) +
                  " cameras detect: p99 (max " + fixed(worst, 0) + " us, idle p99 " +
                  fixed(percentile(idle, 99.0), 1) + " us, " + std::to_string(busy.size()) +
                  " lookups)",
              fixed(p99, 1) + " us", "one detection " + fixed(detection_us / 1000.0, 1) + " ms",
              p99 / detection_us, "<= 0.05", p99 <= 0.05 * detection_us, 5);
}

}  // namespace

void add_lock(CLI::App& app, const CommonOptions& common) {
  auto* command =
      app.add_subcommand("lock", "lookup latency of other cameras while cameras detect");
  auto seconds = std::make_shared<double>(6.0);
  auto cameras = std::make_shared<int>(8);
  command->add_option("--seconds", *seconds, "time of the lookups")->capture_default_str();
  command->add_option("--cameras", *cameras, "cameras detecting meanwhile")->capture_default_str();
  command->callback([&common, seconds, cameras] { lock(common, *seconds, *cameras); });
}

}  // namespace framelens::bench
