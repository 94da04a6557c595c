#include "components/runtime/inference_target.h"

#include <opencv2/core/cuda.hpp>
#include <opencv2/dnn.hpp>

namespace framelens {

InferenceTarget InferenceTarget::cpu() {
  return {cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_CPU};
}

InferenceTarget InferenceTarget::best_available() {
  // Returns 0 without CUDA support and -1 when the driver is missing.
  if (cv::cuda::getCudaEnabledDeviceCount() > 0) {
    return {cv::dnn::DNN_BACKEND_CUDA, cv::dnn::DNN_TARGET_CUDA};
  }
  return cpu();
}

}  // namespace framelens
