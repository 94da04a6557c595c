// The pool capacity at the component level: N cameras with their own Detector objects on one
// pool of C instances, against N bare streams, over a fixed window; for choosing the capacity.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "components/darknet/detector.h"
#include "components/runtime/shared_model_cache.h"
#include "scale/harness.h"

namespace framelens::bench {
namespace {

struct SweepOptions {
  std::string model = "yolo-fastest";
  std::string cameras = "1,2,4,8";
  std::string capacities = "1,2,4,8";
  double window = 3.0;
  int warmup = 5;
};

std::string describe(const WindowRun& run) {
  return "fps=" + fixed(run.fps, 1) + "\tp50=" + fixed(percentile(run.latencies, 50.0), 1) +
         "\tp99=" + fixed(percentile(run.latencies, 99.0), 1) +
         "\tcalls=" + fixed(run.fewest(), 0) + "-" + fixed(run.most(), 0);
}

void sweep(const CommonOptions& common, const SweepOptions& options) {
  Results results(common.results);
  const DarknetFiles files = darknet_files(options.model, common);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const std::string threads = "\tcv_threads=" + std::to_string(cv::getNumThreads());
  for (int n : parse_list(options.cameras)) {
    std::vector<BareNet> bare;
    for (int k = 0; k < n; ++k) bare.push_back(bare_darknet(files, frame));
    const WindowRun reference = run_window(n, options.warmup, options.window, [&](int s) {
      bare[static_cast<std::size_t>(s)].forward();
    });
    bare.clear();
    results.line("sweep\t" + options.model + threads + "\tcameras=" + std::to_string(n) +
                 "\tbare\t" + describe(reference));
    for (int capacity : parse_list(options.capacities)) {
      if (capacity > n) continue;
      SharedModelCache cache(static_cast<std::size_t>(capacity));
      std::vector<std::unique_ptr<Detector>> detectors;
      for (int c = 0; c < n; ++c) {
        detectors.push_back(std::make_unique<Detector>(files.cfg.string(), files.weights.string(),
                                                       0, 1, InferenceTarget::cpu(), &cache));
      }
      const WindowRun run = run_window(n, options.warmup, options.window, [&](int s) {
        detectors[static_cast<std::size_t>(s)]->detect(frame, 0.25f);
      });
      results.line("sweep\t" + options.model + threads + "\tcameras=" + std::to_string(n) +
                   "\tcapacity=" + std::to_string(capacity) + "\t" + describe(run) +
                   "\tratio=" + fixed(reference.fps > 0 ? run.fps / reference.fps : 0.0, 3));
    }
  }
}

}  // namespace

void add_sweep(CLI::App& app, const CommonOptions& common) {
  auto* command = app.add_subcommand("sweep", "N cameras on pools of fixed capacities");
  auto options = std::make_shared<SweepOptions>();
  command->add_option("--model", options->model, "yolo-fastest or yolov4")->capture_default_str();
  command->add_option("--cameras", options->cameras, "camera counts")->capture_default_str();
  command->add_option("--capacity", options->capacities, "pool capacities")->capture_default_str();
  command->add_option("--window", options->window, "seconds counted per run")
      ->capture_default_str();
  command->add_option("--warmup", options->warmup, "calls per stream before the window")
      ->capture_default_str();
  command->callback([&common, options] { sweep(common, *options); });
}

}  // namespace framelens::bench
