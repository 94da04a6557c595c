// Which cv::dnn backend and target the networks run on, chosen once when the library loads.
#ifndef FRAMELENS_COMPONENTS_INFERENCE_TARGET_H
#define FRAMELENS_COMPONENTS_INFERENCE_TARGET_H

namespace framelens {

struct InferenceTarget {
  int backend;  // cv::dnn::Backend
  int target;   // cv::dnn::Target

  static InferenceTarget cpu();
  // CUDA when OpenCV was built with it and a device is present, else the CPU.
  static InferenceTarget best_available();
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_INFERENCE_TARGET_H
