#include "annotator.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "coco_names.h"
#include "path_text.h"

namespace framelens::app {

namespace fs = std::filesystem;

namespace {

// A steady, well separated colour per class.
cv::Scalar class_colour(std::uint32_t class_id) {
  const double hue = std::fmod(static_cast<double>(class_id) * 47.0, 180.0);
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 220, 255));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return cv::Scalar(c[0], c[1], c[2]);
}

// A label on a filled band above the box (inside it when the box touches the top).
void draw_label(cv::Mat& canvas, const cv::Rect& box, const std::string& text,
                const cv::Scalar& colour) {
  const double scale = 0.45;
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  int top = box.y - size.height - baseline - 2;
  if (top < 0) top = box.y;
  const cv::Rect band(box.x, top, size.width + 4, size.height + baseline + 2);
  cv::rectangle(canvas, band, colour, cv::FILLED);
  cv::putText(canvas, text, cv::Point(box.x + 2, top + size.height + 1), cv::FONT_HERSHEY_SIMPLEX,
              scale, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
}

}  // namespace

void draw_results(cv::Mat& canvas, const FrameResult& result) {
  if (result.vehicles) {
    for (const VehicleResult& vehicle : *result.vehicles) {
      const cv::Scalar colour =
          vehicle.kind == 0 ? cv::Scalar(255, 160, 0) : cv::Scalar(160, 160, 160);
      cv::rectangle(canvas, vehicle.box, colour, 2);
      draw_label(canvas, vehicle.box, vehicle_kind_name(vehicle.kind), colour);
    }
  }
  if (result.objects) {
    for (const ObjectResult& object : *result.objects) {
      const cv::Scalar colour = class_colour(object.class_id);
      cv::rectangle(canvas, object.box, colour, 2);
      char text[96];
      if (object.track) {
        std::snprintf(text, sizeof text, "%s #%u %d%%", coco_class_name(object.class_id).c_str(),
                      *object.track, object.confidence_permille / 10);
      } else {
        std::snprintf(text, sizeof text, "%s %d%%", coco_class_name(object.class_id).c_str(),
                      object.confidence_permille / 10);
      }
      draw_label(canvas, object.box, text, colour);
    }
  }
  if (result.faces) {
    const cv::Scalar colour(0, 255, 255);
    for (const FaceResult& face : *result.faces) {
      if (!face.crop_box) continue;  // a snapshot that could not be placed in the frame
      cv::rectangle(canvas, *face.crop_box, colour, 2);
      if (face.parsed) {
        for (const cv::Point& point : face.parsed->landmarks) {
          cv::circle(canvas, point + face.crop_box->tl(), 3, cv::Scalar(0, 0, 255), cv::FILLED);
        }
      }
      const std::string text =
          face.track_id != 0 ? "face #" + std::to_string(face.track_id) : std::string("face");
      draw_label(canvas, *face.crop_box, text, colour);
    }
  }
}

Annotator::Annotator(const fs::path& out_dir, int camera, bool as_video, double fps)
    : dir_(out_dir / kAnnotatedDirName),
      camera_(camera),
      as_video_(as_video),
      fps_(fps > 0.0 ? fps : 10.0) {
  std::error_code error;
  fs::create_directories(dir_, error);
  if (error) throw std::runtime_error("cannot create " + dir_.string() + ": " + error.message());
}

fs::path Annotator::output_path() const {
  return as_video_ ? dir_ / ("camera" + std::to_string(camera_) + ".avi") : dir_;
}

void Annotator::add(const cv::Mat& frame, const FrameResult& result) {
  cv::Mat canvas = frame.clone();
  draw_results(canvas, result);
  if (!as_video_) {
    char name[64];
    std::snprintf(name, sizeof name, "camera%d_frame%06lld.jpg", camera_, result.frame);
    const fs::path path = dir_ / name;
    if (!cv::imwrite(narrow_path(path), canvas))
      throw std::runtime_error("cannot write " + path.string());
    return;
  }
  if (!writer_.isOpened()) {
    video_size_ = canvas.size();
    writer_.open(narrow_path(output_path()), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps_,
                 video_size_, true);
    if (!writer_.isOpened()) {
      throw std::runtime_error("cannot write " + output_path().string());
    }
  }
  // A video has one frame size; frames of another size are scaled to it.
  if (canvas.size() != video_size_) {
    cv::Mat resized;
    cv::resize(canvas, resized, video_size_);
    canvas = resized;
  }
  writer_.write(canvas);
}

void Annotator::close() {
  writer_.release();
}

}  // namespace framelens::app
