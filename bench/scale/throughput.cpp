// Throughput of N cameras, each calling as fast as it can, against N bare cv::dnn streams (each
// thread its own network, a forward on a ready input blob) on the same cores, over a fixed
// window: every stream runs for the whole window and the calls that end inside it are counted,
// the warm-up comes before it. The library and the bare streams alternate within each round
// (which goes first changes from one count to the next and from round to round), and the ratio
// of each round is kept: the median with its range is reported, with the fewest and most calls
// of one camera (and of one bare stream) in a window, and the resident memory each camera
// beyond the first adds to the library's process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "components/runtime/instance_pool.h"
#include "components/runtime/shared_model_cache.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "detect/detect.h"
#include "face/detect_face.h"
#include "scale/harness.h"
#include "testkit/call_buffers.h"
#include "testkit/face_snapshots.h"

namespace framelens::bench {
namespace {

struct ThroughputOptions {
  std::string model = "yolo-fastest";
  std::string cameras = "1,2,4,8,14";
  double window = 4.0;
  int warmup = 5;
  int rounds = 3;
};

// One side of the comparison for a count of streams: what to load and what one frame is.
struct Side {
  std::function<void(int most)> load;
  std::function<void()> unload;
  std::function<void(int stream)> call;
};

// The fewest and most calls of one stream in any window.
struct Spread {
  double fewest = -1;
  double most = 0;
  void add(const WindowRun& run) {
    fewest = fewest < 0 ? run.fewest() : std::min(fewest, run.fewest());
    most = std::max(most, run.most());
  }
  std::string text() const { return fixed(fewest, 0) + "-" + fixed(most, 0); }
};

struct Measured {
  std::vector<double> library_fps, bare_fps, ratios;
  Spread library_calls, bare_calls;
  double mb_per_camera = -1;  // resident memory each camera beyond the first count adds
};

void throughput(const CommonOptions& common, const ThroughputOptions& options) {
  Results results(common.results);
  std::vector<int> cameras = parse_list(options.cameras);
  std::sort(cameras.begin(), cameras.end());
  cameras.erase(std::unique(cameras.begin(), cameras.end()), cameras.end());
  const int most = cameras.back();
  const bool faces = options.model == "scrfd";
  const bool big = options.model == "yolov4";  // one side loaded at a time, to fit in memory
  std::string name;
  std::uintmax_t model_bytes = 0;

  std::unique_ptr<DarknetFiles> darknet;
  std::filesystem::path scrfd_model;
  cv::Mat frame;
  if (faces) {
    scrfd_model = required_shared_file(kScrfdModel);
    name = "SCRFD 2.5g";
    frame = faces_frame();
    model_bytes = identify_model_files({scrfd_model.string()}).bytes;
  } else {
    darknet = std::make_unique<DarknetFiles>(darknet_files(options.model, common));
    name = darknet->name;
    frame = frame_1280x720("media/dog.jpg");
    model_bytes = identify_model_files({darknet->cfg.string(), darknet->weights.string()}).bytes;
  }
  results.line("capacity\t" + options.model + "\t" +
               std::to_string(default_pool_capacity(model_bytes)));

  std::unique_ptr<Library> library;
  std::vector<testing::DetectionRecords> records(static_cast<std::size_t>(most));
  std::vector<testing::SnapshotSlotBuffers> slots;
  if (faces) {
    slots.reserve(static_cast<std::size_t>(most));  // the buffers' pointers must not move
    for (int c = 0; c < most; ++c) slots.emplace_back(kFaceSlots, 1 << 20);
  }
  Side library_side;
  int cameras_loaded = 0;
  library_side.load = [&](int count) {
    if (!library) {
      library = std::make_unique<Library>(darknet.get());
      cameras_loaded = 0;
    }
    for (; cameras_loaded < count; ++cameras_loaded) {
      library->load(cameras_loaded + 1, !faces, faces, false);
    }
  };
  library_side.unload = [&] { library.reset(); };
  library_side.call = [&](int s) {
    if (faces) {
      testing::SnapshotSlotBuffers& mine = slots[static_cast<std::size_t>(s)];
      detect_face(library->state, frame, s + 1, 0, 0, false, mine.texts(), mine.names(),
                  mine.track_ids());
    } else {
      detect(library->state, frame, s + 1, records[static_cast<std::size_t>(s)].data());
    }
  };
  std::vector<BareNet> bare;
  Side bare_side;
  bare_side.load = [&](int count) {
    while (static_cast<int>(bare.size()) < count) {
      bare.push_back(faces ? bare_onnx(scrfd_model, cv::Size(640, 640), scrfd_blob_style(), frame)
                           : bare_darknet(*darknet, frame));
    }
  };
  bare_side.unload = [&] { bare.clear(); };
  bare_side.call = [&](int s) { bare[static_cast<std::size_t>(s)].forward(); };

  std::map<int, Measured> measured;
  if (!big) {
    // Memory first: the library's resident memory once n cameras are loaded and have called at
    // once, in short windows one after the other (so that no instance is released between).
    double first_mb = 0;
    for (int n : cameras) {
      library_side.load(n);
      run_window(n, 1, 0.5, library_side.call);
      const double resident = resident_mb();
      if (n == cameras.front()) first_mb = resident;
      if (n > cameras.front()) {
        measured[n].mb_per_camera = (resident - first_mb) / (n - cameras.front());
      }
    }
  }
  // Between rounds the pool's instances beyond the next count's cameras are released: a pause of
  // the pool's idle time lets that happen in the next warm-up rather than inside a window.
  const auto settle = PoolIdling().release_after + std::chrono::milliseconds(500);
  for (int round = 0; round < options.rounds; ++round) {
    if (round > 0 && !big) std::this_thread::sleep_for(settle);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      const int n = cameras[i];
      Measured& m = measured[n];
      double library_fps = 0, bare_fps = 0;
      const bool library_first = (round + static_cast<int>(i)) % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool on_library = (turn == 0) == library_first;
        Side& side = on_library ? library_side : bare_side;
        if (big) (on_library ? bare_side : library_side).unload();
        side.load(most);
        const WindowRun run = run_window(n, options.warmup, options.window, side.call);
        (on_library ? library_fps : bare_fps) = run.fps;
        (on_library ? m.library_calls : m.bare_calls).add(run);
      }
      m.library_fps.push_back(library_fps);
      m.bare_fps.push_back(bare_fps);
      m.ratios.push_back(bare_fps > 0 ? library_fps / bare_fps : 0.0);
    }
  }

  const char key_prefix = faces ? 'f' : (big ? 'c' : 'b');
  for (const auto& [n, m] : measured) {
    const double ratio = median(m.ratios);
    const double lowest = *std::min_element(m.ratios.begin(), m.ratios.end());
    const double highest = *std::max_element(m.ratios.begin(), m.ratios.end());
    const std::string key = std::string(1, key_prefix) + (n < 10 ? "0" : "") + std::to_string(n);
    std::string figure = "throughput, " + std::to_string(n) + " camera" + (n == 1 ? "" : "s") +
                         ", " + name + " (ratio " + fixed(lowest, 2) + "-" + fixed(highest, 2) +
                         " over " + std::to_string(m.ratios.size()) +
                         " rounds; calls per camera in " + fixed(options.window, 1) +
                         " s: " + m.library_calls.text() + ", per bare stream " +
                         m.bare_calls.text();
    if (m.mb_per_camera >= 0) {
      figure += "; +" + fixed(m.mb_per_camera, 1) + " MB resident per camera beyond " +
                std::to_string(cameras.front());
    }
    figure += ")";
    results.row(key, figure, fixed(median(m.library_fps), 1) + " fps",
                std::to_string(n) + " bare stream" + (n == 1 ? "" : "s") + " " +
                    fixed(median(m.bare_fps), 1) + " fps",
                ratio, ">= 0.97", ratio >= 0.97);
    // plot: model, cameras, library fps, bare fps, ratio and its range, calls per camera and per
    // bare stream (fewest, most), resident MB per extra camera (-1: not measured).
    results.line("plot\t" + options.model + "\t" + std::to_string(n) + "\t" +
                 fixed(median(m.library_fps), 2) + "\t" + fixed(median(m.bare_fps), 2) + "\t" +
                 fixed(ratio, 3) + "\t" + fixed(lowest, 3) + "\t" + fixed(highest, 3) + "\t" +
                 fixed(m.library_calls.fewest, 1) + "\t" + fixed(m.library_calls.most, 1) + "\t" +
                 fixed(m.bare_calls.fewest, 1) + "\t" + fixed(m.bare_calls.most, 1) + "\t" +
                 fixed(m.mb_per_camera, 1));
  }
}

}  // namespace

void add_throughput(CLI::App& app, const CommonOptions& common) {
  auto* command = app.add_subcommand(
      "throughput", "N cameras against N bare streams over a fixed window, rounds alternating");
  auto options = std::make_shared<ThroughputOptions>();
  command->add_option("--model", options->model, "yolo-fastest, scrfd or yolov4")
      ->check(CLI::IsMember({"yolo-fastest", "scrfd", "yolov4"}))
      ->capture_default_str();
  command->add_option("--cameras", options->cameras, "camera counts, comma-separated")
      ->capture_default_str();
  command->add_option("--window", options->window, "seconds counted per run")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--warmup", options->warmup, "calls per stream before the window")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--rounds", options->rounds, "rounds of every count on both sides")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->callback([&common, options] { throughput(common, *options); });
}

}  // namespace framelens::bench
