// Resident memory: one loaded yolov4 instance on its own (memory-instance), and many cameras
// sharing one network after all of them called at once (memory).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "components/darknet/darknet_backend.h"
#include "detect/detect.h"
#include "scale/harness.h"
#include "testkit/call_buffers.h"

namespace framelens::bench {
namespace {

constexpr double kCameraAllowanceMb = 20.0;  // resident memory a camera may add beyond the pool

void memory_instance(const CommonOptions& common, const std::string& model) {
  Results results(common.results);
  const DarknetFiles files = darknet_files(model, common);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const double before = resident_mb();
  DarknetBackend instance(files.cfg.string(), files.weights.string(), InferenceTarget::cpu());
  instance.detect(frame, 0.25f);
  results.line("instance\t" + fixed(resident_mb() - before, 1));
}

void memory(const CommonOptions& common, const std::string& model, int cameras,
            double instance_mb) {
  Results results(common.results);
  if (instance_mb <= 0) throw std::runtime_error("memory needs --instance-mb (memory-instance)");
  const DarknetFiles files = darknet_files(model, common);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const double before = resident_mb();
  Library library(&files);
  for (int c = 1; c <= cameras; ++c) library.load(c, true, false, false);
  std::vector<testing::DetectionRecords> records(static_cast<std::size_t>(cameras));
  // Every camera detects once, all at the same time: the pool grows as far as it may.
  run_once_each(cameras, [&](int s) {
    detect(library.state, frame, s + 1, records[static_cast<std::size_t>(s)].data());
  });
  const double used = resident_mb() - before;
  const std::size_t instances = library.state.model_cache.live_instances();
  const double allowed =
      static_cast<double>(instances) * instance_mb + kCameraAllowanceMb * cameras;
  results.row("d1", "resident memory, " + std::to_string(cameras) + " cameras on " + files.name,
              fixed(used, 0) + " MB",
              std::to_string(instances) + " instance" + (instances == 1 ? "" : "s") + " x " +
                  fixed(instance_mb, 0) + " MB + " + std::to_string(cameras) +
                  " x 20 MB = " + fixed(allowed, 0) + " MB",
              used / allowed, "<= 1.00", used <= allowed);
  const double unshared = static_cast<double>(cameras) * instance_mb;
  results.info("d2", "the same cameras without sharing (one network each)",
               fixed(unshared, 0) + " MB (estimate)", "shared: " + fixed(used, 0) + " MB",
               used / unshared);
}

}  // namespace

void add_memory(CLI::App& app, const CommonOptions& common) {
  auto model = std::make_shared<std::string>("yolov4");
  auto* instance = app.add_subcommand("memory-instance", "resident memory of one instance");
  instance->add_option("--model", *model, "yolo-fastest or yolov4")->capture_default_str();
  instance->callback([&common, model] { memory_instance(common, *model); });

  auto* many = app.add_subcommand("memory", "resident memory of many cameras on one network");
  auto cameras = std::make_shared<int>(16);
  auto instance_mb = std::make_shared<double>(0.0);
  many->add_option("--model", *model, "yolo-fastest or yolov4")->capture_default_str();
  many->add_option("--cameras", *cameras, "cameras on the network")->capture_default_str();
  many->add_option("--instance-mb", *instance_mb, "one instance's memory (memory-instance)")
      ->required();
  many->callback(
      [&common, model, cameras, instance_mb] { memory(common, *model, *cameras, *instance_mb); });
}

}  // namespace framelens::bench
