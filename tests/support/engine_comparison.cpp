#include "support/engine_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "testkit/shared_files.h"

namespace framelens::testing {

namespace fs = std::filesystem;

namespace {

void set_engine_variable(const char* value) {
#ifdef _WIN32
  _putenv_s("FRAMELENS_ENGINE", value ? value : "");
#else
  if (value) {
    setenv("FRAMELENS_ENGINE", value, 1);
  } else {
    unsetenv("FRAMELENS_ENGINE");
  }
#endif
}

}  // namespace

ScopedEngine::ScopedEngine(const char* engine) {
  if (const char* old = std::getenv("FRAMELENS_ENGINE")) {
    had_value_ = true;
    previous_ = old;
  }
  set_engine_variable(engine);
}

ScopedEngine::~ScopedEngine() {
  set_engine_variable(had_value_ ? previous_.c_str() : nullptr);
}

OnnxModelPair load_on_both_engines(const std::string& path, const std::string& what, cv::Size input,
                                   const BlobStyle& style) {
  OnnxModelPair pair;
  {
    const ScopedEngine engine(nullptr);
    pair.xnnpack = std::make_unique<OnnxModel>(path, InferenceTarget::cpu(), what, input, style);
  }
  {
    const ScopedEngine engine("opencv");
    pair.opencv = std::make_unique<OnnxModel>(path, InferenceTarget::cpu(), what, input, style);
  }
  return pair;
}

float largest_relative_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != CV_32F || b.type() != CV_32F) {
    return std::numeric_limits<float>::infinity();
  }
  const cv::Mat da = a.isContinuous() ? a : a.clone();
  const cv::Mat db = b.isContinuous() ? b : b.clone();
  const float* pa = da.ptr<float>();
  const float* pb = db.ptr<float>();
  float worst = 0.0f;
  for (std::size_t k = 0; k < da.total(); ++k) {
    worst = std::max(worst, std::fabs(pa[k] - pb[k]) / std::max(1.0f, std::fabs(pb[k])));
  }
  return worst;
}

std::vector<NamedFrame> shared_media_frames(int every, int most) {
  std::vector<NamedFrame> frames;
  const fs::path media = shared_dir() / "media";
  if (!fs::is_directory(media)) return frames;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(media)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string extension = file.extension().string();
    if (extension == ".jpg" || extension == ".png") {
      frames.push_back({file.filename().string(), cv::imread(file.string())});
    } else if (extension == ".avi") {
      cv::VideoCapture clip(file.string());
      cv::Mat frame;
      for (int i = 0; i < most && clip.read(frame); ++i) {
        if (i % every == 0) {
          frames.push_back(
              {file.filename().string() + " frame " + std::to_string(i), frame.clone()});
        }
      }
    }
  }
  return frames;
}

ExportedLibrary::ExportedLibrary()
    : library_(FRAMELENS_LIBRARY_PATH),
      initialize(library_.function<decltype(&::initialize)>("initialize")),
      initcam(library_.function<decltype(&::initcam)>("initcam")),
      updatecam(library_.function<decltype(&::updatecam)>("updatecam")),
      detect(library_.function<decltype(&::detect)>("detect")),
      detect_face(library_.function<decltype(&::detect_face)>("detect_face")),
      detect_parking_lot(library_.function<decltype(&::detect_parking_lot)>("detect_parking_lot")) {
}

bool ExportedLibrary::ready() const {
  return library_.loaded() && initialize && initcam && updatecam && detect && detect_face &&
         detect_parking_lot;
}

}  // namespace framelens::testing
