#include "components/darknet/darknet_backend.h"

#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "components/runtime/network_limits.h"
#include "components/runtime/planned_memory.h"
#include "components/xnnpack/parallel_tasks.h"
#include "components/xnnpack/shared_weights.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {

namespace {

// The files a backend checked, kept open for the pool's first instance so that they are read
// once; later instances (the pool growing) open the files afresh.
class FirstFiles {
 public:
  explicit FirstFiles(DarknetFiles files) : files_(std::move(files)) {}

  DarknetFiles take_or_open(const std::vector<std::string>& paths) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (files_) {
        DarknetFiles files = std::move(*files_);
        files_.reset();
        return files;
      }
    }
    return open_darknet_files(paths[0], paths[1]);
  }
  void drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<DarknetFiles> files_;
};

cv::dnn::Net read_darknet_net(const DarknetFiles& files) {
  const std::vector<unsigned char> weights = files.weights->read_prefix(files.weights_needed);
  return cv::dnn::readNetFromDarknet(files.cfg_text.data(), files.cfg_text.size(),
                                     reinterpret_cast<const char*>(weights.data()), weights.size());
}

}  // namespace

DarknetFiles open_darknet_files(const std::string& cfg_path, const std::string& weights_path) {
  DarknetFiles files;
  files.cfg_path = cfg_path;
  files.plan = read_darknet_cfg(cfg_path, files.cfg_text);
  if (files.plan.detection_layers == 0) {
    throw std::runtime_error(cfg_path + ": darknet cfg has no [yolo] layer");
  }
  try {
    check_darknet_limits(files.plan);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(cfg_path + ": " + error.what());
  }
  files.weights = std::make_unique<ModelFile>(
      weights_path, std::numeric_limits<std::uint64_t>::max(), "darknet weights " + weights_path);
  files.weights_needed = check_darknet_weights_file(files.plan, *files.weights, weights_path);
  files.lowering = lower_darknet_network(split_darknet_sections(files.cfg_text), files.plan);
  return files;
}

DarknetInstance::DarknetInstance(const DarknetFiles& files, InferenceTarget target, bool on_xnnpack,
                                 nhwc::SharedWeights* shared_weights)
    : input_(cv::Size(files.plan.width, files.plan.height)) {
  if (on_xnnpack) {
    // A network the engine's operators still refuse (the lowering maps only what they take, so
    // this is a fault of the engine, not of the files) runs on cv::dnn rather than not at all.
    try {
      engine_ = std::make_unique<DarknetEngineNet>(files, shared_weights);
      return;
    } catch (const std::runtime_error&) {
      engine_.reset();
    }
  }
  net_ = read_darknet_net(files);
  const std::string& cfg_path = files.cfg_path;
  if (net_.empty()) throw std::runtime_error("darknet network is empty: " + cfg_path);
  net_.setPreferableBackend(target.backend);
  net_.setPreferableTarget(target.target);
  // cv::dnn's own shape inference: a network whose layers it cannot shape would fail at its
  // first detect, so it fails here instead. The plan already bounded the memory.
  check_planned_activations(net_, {1, files.plan.channels, files.plan.height, files.plan.width},
                            std::numeric_limits<std::uint64_t>::max(), "darknet cfg " + cfg_path);

  const std::vector<int> ids = net_.getUnconnectedOutLayers();
  const std::vector<std::string> names = net_.getUnconnectedOutLayersNames();
  bool any_detection = false;
  for (std::size_t i = 0; i < ids.size() && i < names.size(); ++i) {
    output_names_.push_back(names[i]);
    // OpenCV builds both [yolo] and [region] layers as its "Region" layer.
    const bool detection = net_.getLayer(ids[i])->type == "Region";
    output_is_detection_.push_back(detection);
    any_detection = any_detection || detection;
  }
  if (!any_detection) {
    throw std::runtime_error(cfg_path + ": no output of the network is a [yolo] layer");
  }
}

std::vector<bbox_t> DarknetInstance::detect(const cv::Mat& frame, float threshold) {
  candidates_.clear();
  if (engine_) {
    std::vector<bbox_t> detections;
    // Decoded and suppressed on the forward's threads while it holds them: with many
    // candidates the classes are suppressed in parallel.
    engine_->run(input_, frame, [&](const nhwc::HostOp::Parallel& parallel, std::size_t threads) {
      for (std::size_t i = 0; i < engine_->heads(); ++i) {
        collect_yolo_candidates(engine_->head_rows(i), threshold, frame.size(), candidates_);
      }
      ParallelJobs jobs;
      if (threads > 1) {
        jobs = [&parallel](std::size_t count, const std::function<void(std::size_t)>& job) {
          nhwc::run_tasks(parallel, count, job);
        };
      }
      detections = select_detections(candidates_, frame.size(), kDarknetNmsIou, jobs);
    });
    return detections;
  }
  net_.setInput(input_.prepare(frame));
  net_.forward(outputs_, output_names_);
  for (std::size_t i = 0; i < outputs_.size() && i < output_is_detection_.size(); ++i) {
    if (output_is_detection_[i]) {
      collect_yolo_candidates(outputs_[i], threshold, frame.size(), candidates_);
    }
  }
  return select_detections(candidates_, frame.size(), kDarknetNmsIou);
}

DarknetBackend::DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                               InferenceTarget target, SharedModelCache* cache) {
  DarknetFiles checked = open_darknet_files(cfg_path, weights_path);
  const InferenceTarget cpu = InferenceTarget::cpu();
  engine_ = choose_darknet_engine(checked.lowering,
                                  target.backend == cpu.backend && target.target == cpu.target);
  const bool on_xnnpack = engine_.xnnpack;
  // The first instance (when no pool of these files is live) is built from the same open files.
  auto first = std::make_shared<FirstFiles>(std::move(checked));
  // The instances of the pool hold their Winograd weights once (shared_weights.h).
  auto weights = std::make_shared<nhwc::SharedWeights>();
  pool_ = model_pool<DarknetInstance>(
      cache, {cfg_path, weights_path}, model_variant(target) + (on_xnnpack ? "\nxnnpack" : ""),
      [first, target, on_xnnpack, weights](const std::vector<std::string>& paths) {
        const DarknetFiles files = first->take_or_open(paths);
        return std::make_unique<DarknetInstance>(files, target, on_xnnpack, weights.get());
      });
  first->drop();  // a live pool was shared: the weights were not needed
}

std::vector<bbox_t> DarknetBackend::detect(const cv::Mat& frame, float threshold) {
  InstancePool<DarknetInstance>::Lease instance = pool_->acquire();
  const nhwc::CallInProgress call;  // once the instance is taken: a caller in line needs no core
  return instance->detect(frame, threshold);
}

}  // namespace framelens
