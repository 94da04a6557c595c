// What the tests that run a network on both engines share: the environment's engine choice for
// a scope, an ONNX model loaded once on each engine, the largest difference of two outputs, the
// frames of the shared media, and the shared library loaded the way a host loads it.
#ifndef FRAMELENS_TESTS_SUPPORT_ENGINE_COMPARISON_H
#define FRAMELENS_TESTS_SUPPORT_ENGINE_COMPARISON_H

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/onnx/onnx_model.h"
#include "framelens/framelens.h"
#include "testkit/platform.h"

namespace framelens::testing {

// FRAMELENS_ENGINE set to `engine` (nullptr: removed) for the scope, as it was restored after.
// Windows has no setenv; an empty value removes the variable there.
class ScopedEngine {
 public:
  explicit ScopedEngine(const char* engine);
  ~ScopedEngine();
  ScopedEngine(const ScopedEngine&) = delete;
  ScopedEngine& operator=(const ScopedEngine&) = delete;

 private:
  bool had_value_ = false;
  std::string previous_;
};

// One ONNX file loaded on the XNNPACK engine and, with FRAMELENS_ENGINE=opencv, on cv::dnn.
struct OnnxModelPair {
  std::unique_ptr<OnnxModel> xnnpack;
  std::unique_ptr<OnnxModel> opencv;
};
OnnxModelPair load_on_both_engines(const std::string& path, const std::string& what, cv::Size input,
                                   const BlobStyle& style);

// The largest |a - b| over the values of two float outputs of one shape, divided by |b| where
// that passes 1. Outputs of different shapes give infinity.
float largest_relative_difference(const cv::Mat& a, const cv::Mat& b);

// A frame of the shared media, named after its file (and its number in a clip).
struct NamedFrame {
  std::string name;
  cv::Mat image;
};

// Every picture (.jpg, .png) of the shared media folder and, of each clip (.avi) OpenCV can
// read, every `every`-th of its first `most` frames, in the order of the names; nothing when
// the folder is absent.
std::vector<NamedFrame> shared_media_frames(int every, int most = INT_MAX);

// The library's six functions from the shared library, loaded as a host loads it.
class ExportedLibrary {
 public:
  ExportedLibrary();
  bool ready() const;
  const std::string& error() const { return library_.error(); }

 private:
  SharedLibrary library_;

 public:
  decltype(&::initialize) initialize;
  decltype(&::initcam) initcam;
  decltype(&::updatecam) updatecam;
  decltype(&::detect) detect;
  decltype(&::detect_face) detect_face;
  decltype(&::detect_parking_lot) detect_parking_lot;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_ENGINE_COMPARISON_H
