// Annotated output: each analysed frame with its objects, faces and vehicles drawn, written as a
// video for video sources, streams and devices, and as images for image sources.
#ifndef FRAMELENS_APP_ANNOTATOR_H
#define FRAMELENS_APP_ANNOTATOR_H

#include <filesystem>
#include <set>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include "frames/frame_result.h"

namespace framelens::app {

inline constexpr const char kAnnotatedDirName[] = "annotated";

// Green for a free zone, red for a taken one, grey while unknown (BGR).
cv::Scalar zone_colour(ZoneState state);

// Draws the results onto canvas (a copy of the frame): object boxes with class name, track id
// and confidence, face crops with their landmarks and track id, vehicle boxes with their kind.
// Colours follow the track when the camera tracks, else the class; faces and vehicles keep
// their own. Labels stay inside the frame and keep off each other where there is room.
void draw_results(cv::Mat& canvas, const FrameResult& result);

class Annotator {
 public:
  // as_video: one .avi per camera, else one .jpg per analysed frame, named after its image file
  // (camera<ID>_<file name>.jpg). fps: the video's rate.
  Annotator(const std::filesystem::path& out_dir, int camera, bool as_video, double fps);

  // Throws std::runtime_error when the output cannot be written.
  void add(const cv::Mat& frame, const FrameResult& result);
  void close();

  // The video file, or the folder of images.
  std::filesystem::path output_path() const;
  bool as_video() const { return as_video_; }
  long long images_written() const { return images_written_; }

 private:
  std::string image_name(const FrameResult& result);

  std::filesystem::path dir_;
  int camera_;
  bool as_video_;
  double fps_;
  cv::Size video_size_;
  cv::VideoWriter writer_;
  std::set<std::string> image_names_;
  long long images_written_ = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ANNOTATOR_H
