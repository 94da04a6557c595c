// The YOLO object detector of a camera: darknet cfg + weights run on cv::dnn, plus track ids
// drawn from the detector's own history of recent frames.
#ifndef FRAMELENS_COMPONENTS_DETECTOR_H
#define FRAMELENS_COMPONENTS_DETECTOR_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/boxes/bbox.h"
#include "components/runtime/inference_target.h"

namespace framelens {

class SharedModelCache;

// Inference behind a Detector. Production code uses the cv::dnn darknet backend; tests hand
// in scripted ones. frame is non-empty, 8-bit, with 1, 3 or 4 channels.
class DetectorBackend {
 public:
  virtual ~DetectorBackend() = default;
  virtual std::vector<bbox_t> detect(const cv::Mat& frame, float threshold) = 0;
};

class Detector {
 public:
  // Loads the network; throws a std::exception-derived error when the files are missing,
  // empty or not a valid darknet network. With a cache, the loaded network is shared with every
  // other detector built from the same files through it (each detector keeps its own track
  // history); the network goes when the last of them is destroyed. Without one, the detector
  // loads a network of its own.
  Detector(const std::string& cfg_path, const std::string& weights_path, int gpu_id = 0,
           int batch_size = 1, InferenceTarget target = InferenceTarget::cpu(),
           SharedModelCache* cache = nullptr);
  explicit Detector(std::unique_ptr<DetectorBackend> backend);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Boxes whose best class score exceeds threshold, in frame pixels. An empty frame raises
  // std::runtime_error("Image is empty"). On a loaded network, safe to call from several threads
  // at once, also on detectors sharing the network: each call leases an instance of its own.
  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold = 0.2f);

  // Gives each box a track id from this detector's history of the last frames_story frames:
  // the id of the nearest box of the same class (centre distance below max_dist) in the most
  // recent frame that has one, else a new id. change_history appends this frame to the history.
  // The history is this detector's own and unguarded: one call at a time.
  std::vector<bbox_t> tracking_id(std::vector<bbox_t> boxes, bool change_history = true,
                                  int frames_story = 5, int max_dist = 40);

 private:
  std::unique_ptr<DetectorBackend> backend_;
  std::deque<std::vector<bbox_t>> history_;
  unsigned int next_track_id_ = 1;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DETECTOR_H
