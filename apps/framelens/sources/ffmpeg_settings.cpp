#include "sources/ffmpeg_settings.h"

#include <cstdlib>

namespace framelens::app {

namespace {

void set_variable(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

void apply_ffmpeg_settings(bool verbose, const std::string& rtsp_transport) {
  // AV_LOG_QUIET; OpenCV's own default shows FFmpeg's errors.
  if (!verbose && std::getenv("OPENCV_FFMPEG_LOGLEVEL") == nullptr) {
    set_variable("OPENCV_FFMPEG_LOGLEVEL", "-8");
  }
  if (rtsp_transport.empty()) return;
  const char* options = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
  std::string value = options != nullptr && *options != '\0' ? std::string(options) + "|" : "";
  set_variable("OPENCV_FFMPEG_CAPTURE_OPTIONS", value + "rtsp_transport;" + rtsp_transport);
}

}  // namespace framelens::app
