// YOLOv6-format COCO detector (ONNX export: "images" in, [1, N, 85] out) on cv::dnn.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_H
#define FRAMELENS_COMPONENTS_YOLOV6_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/boxes/lite_types.h"
#include "components/runtime/inference_target.h"

namespace framelens {

class SharedModelCache;

// Inference behind a YOLOv6; tests hand in scripted ones.
class ObjectDetectorBackend {
 public:
  virtual ~ObjectDetectorBackend() = default;
  virtual void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
                      float iou_threshold, unsigned int topk, unsigned int nms_kind) = 0;
};

class YOLOv6 {
 public:
  // Loads the model and runs it once on a blank input; throws a std::runtime_error naming the
  // file when it is missing, unreadable, or does not take one [1, 3, H, W] float image (the size
  // is read from the file; 640x640 when it is left open) and give one [1, N, 5 + classes]
  // output. The network runs on `target` inside OpenCV's own thread pool; the detector starts no
  // threads of its own, which is what num_threads 1 asks for (other values are taken the same
  // way).
  //
  // With a cache, the loaded network is shared with every other YOLOv6 built from the same file
  // through it; it goes when the last of them is destroyed. Without one, the detector loads a
  // network of its own.
  YOLOv6(const std::string& onnx_path, unsigned int num_threads = 1,
         InferenceTarget target = InferenceTarget::cpu(), SharedModelCache* cache = nullptr);
  explicit YOLOv6(std::unique_ptr<ObjectDetectorBackend> backend);
  ~YOLOv6();
  YOLOv6(const YOLOv6&) = delete;
  YOLOv6& operator=(const YOLOv6&) = delete;

  // Appends the detections left after suppression, by score descending, in frame pixels clamped
  // to the frame, each `valid` with `label` its class index (COCO for the parking model). The
  // frame is letterboxed centrally with grey 114; a row's score is its objectness times its best
  // class score and must be above score_threshold. nms_kind chooses the suppression:
  //   0  hard, across classes: a box overlapping a better box of any class by more than
  //      iou_threshold is dropped;
  //   1  blending, across classes: each kept box absorbs the boxes overlapping it by more than
  //      iou_threshold and takes their score-weighted mean edges, keeping its own score and class;
  //   2  hard, within each class: only boxes of one class suppress each other, so overlapping
  //      boxes of different classes (a car and a person) both survive.
  // Other kinds and frames that are not 8-bit grey, BGR or BGRA raise std::invalid_argument.
  // At most topk are returned. On a loaded model, calls from several threads at once are safe:
  // each leases a network instance with its own buffers.
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold = 0.25f,
              float iou_threshold = 0.45f, unsigned int topk = 100, unsigned int nms_kind = 0);

 private:
  std::unique_ptr<ObjectDetectorBackend> backend_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_H
