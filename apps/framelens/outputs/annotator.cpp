/*
 * Draws a frame's results onto a copy and writes that copy as a JPEG or as the next frame of one
 * AVI file. add() clones the frame, lets draw_results() paint it, then takes the image or the
 * video path chosen at construction. draw_results() works in layers, zones first, then landmarks,
 * boxes and labels, because later strokes cover earlier ones. Vehicles, objects and faces are all
 * reduced to Drawing entries, so that their boxes and labels are handled alike.
 */
#include "outputs/annotator.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/coco_names.h"
#include "client/path_text.h"
#include "outputs/annotation_colours.h"
#include "outputs/label_layout.h"

namespace framelens::app {

namespace fs = std::filesystem;

namespace {

// One box to draw, whatever kind of result it came from; the colour is also that of the band
// behind its text.
struct Drawing {
  cv::Rect box;
  cv::Scalar colour;
  std::string text;
};

// Labels grow with the frame, so that they stay legible on large images.
double label_scale(cv::Size frame_size) {
  // The shorter side decides: 1920x1080 gives 1080 / 900 * 0.55 = 0.66, while a side of 480 gives
  // 0.29 and is raised to 0.4.
  const double scale = std::min(frame_size.width, frame_size.height) / 900.0 * 0.55;
  return std::clamp(scale, 0.4, 1.2);
}

std::string object_label(const ObjectResult& object) {
  // snprintf cuts a longer label to 95 characters and still ends it with a zero. The percentage is
  // rounded down: 987 permille shows as 98%.
  char text[96];
  if (object.track) {
    std::snprintf(text, sizeof text, "%s #%u %d%%", coco_class_name(object.class_id).c_str(),
                  *object.track, object.confidence_permille / 10);
  } else {
    std::snprintf(text, sizeof text, "%s %d%%", coco_class_name(object.class_id).c_str(),
                  object.confidence_permille / 10);
  }
  return text;
}

std::vector<std::vector<cv::Point>> pixel_outline(const Polygon& polygon) {
  std::vector<cv::Point> points;
  for (const cv::Point2d& point : polygon) points.emplace_back(cvRound(point.x), cvRound(point.y));
  // A list holding one outline, the form that fillPoly and polylines take.
  return {points};
}

void draw_zones(cv::Mat& canvas, const std::vector<ZoneView>& zones) {
  // Filled lightly so that the vehicles stay visible, outlined strongly.
  cv::Mat fill = canvas.clone();
  for (const ZoneView& zone : zones) {
    cv::fillPoly(fill, pixel_outline(zone.polygon), zone_colour(zone.state));
  }
  // Outside the zones fill and canvas hold the same pixels, so the blend changes only the zones'
  // insides: a quarter zone colour, three quarters picture.
  cv::addWeighted(fill, 0.25, canvas, 0.75, 0.0, canvas);
  for (const ZoneView& zone : zones) {
    const auto outline = pixel_outline(zone.polygon);
    const cv::Scalar colour = zone_colour(zone.state);
    cv::polylines(canvas, outline, true, colour, 2, cv::LINE_AA);
    // The zone's name on a band at its top-left corner, above it where there is room.
    const cv::Rect box = cv::boundingRect(outline[0]);
    const double scale = label_scale(canvas.size());
    int baseline = 0;
    const cv::Size text = cv::getTextSize(zone.name, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
    const int height = text.height + baseline + 4;
    // Without room above, the band moves inside the zone's box, and to row 0 when the zone starts
    // above the frame.
    const int top = box.y - height >= 0 ? box.y - height : std::max(box.y, 0);
    const cv::Rect band(std::max(box.x, 0), top, text.width + 6, height);
    cv::rectangle(canvas, band, colour, cv::FILLED);
    cv::putText(canvas, zone.name, cv::Point(band.x + 3, band.y + band.height - baseline - 2),
                cv::FONT_HERSHEY_SIMPLEX, scale, text_colour_on(colour), 1, cv::LINE_AA);
  }
}

}  // namespace

cv::Scalar zone_colour(ZoneState state) {
  switch (state) {
    case ZoneState::free:
      return cv::Scalar(0, 200, 0);
    case ZoneState::occupied:
      return cv::Scalar(0, 0, 230);
    case ZoneState::unknown:
      break;
  }
  return cv::Scalar(160, 160, 160);
}

void draw_results(cv::Mat& canvas, const FrameResult& result) {
  // Drawn before anything else, as the blend would tint boxes and labels that were already there.
  if (result.zones) draw_zones(canvas, *result.zones);
  std::vector<Drawing> drawings;
  if (result.vehicles) {
    for (const VehicleResult& vehicle : *result.vehicles) {
      drawings.push_back({vehicle.box, vehicle.kind == 0 ? kVehicleColour : kOtherKindColour,
                          vehicle_kind_name(vehicle.kind)});
    }
  }
  if (result.objects) {
    for (const ObjectResult& object : *result.objects) {
      // A tracked object keeps its colour from frame to frame; others show their class.
      const cv::Scalar colour =
          object.track ? track_colour(*object.track) : class_colour(object.class_id);
      drawings.push_back({object.box, colour, object_label(object)});
    }
  }
  if (result.faces) {
    for (const FaceResult& face : *result.faces) {
      if (!face.crop_box) continue;  // a snapshot that could not be placed in the frame
      if (face.parsed) {
        for (const cv::Point& point : face.parsed->landmarks) {
          // Landmarks are relative to the crop, so its corner is added: (10, 20) in a crop at
          // (300, 100) lands on (310, 120).
          cv::circle(canvas, point + face.crop_box->tl(), 3, cv::Scalar(0, 0, 255), cv::FILLED);
        }
      }
      // Track id 0 stands for no track, and the label then has no number.
      drawings.push_back(
          {*face.crop_box, kFaceColour,
           face.track_id != 0 ? "face #" + std::to_string(face.track_id) : std::string("face")});
    }
  }

  // Every box first, then the labels over them, placed so that they cover each other as
  // little as there is room for.
  const int line = canvas.cols >= 1200 ? 3 : 2;
  for (const Drawing& drawing : drawings) cv::rectangle(canvas, drawing.box, drawing.colour, line);
  const double scale = label_scale(canvas.size());
  const int thickness = scale >= 0.8 ? 2 : 1;
  // requests, baselines and later bands run parallel to drawings: entry i of each belongs to the
  // same box, so no drawing may be skipped in between.
  std::vector<LabelRequest> requests;
  std::vector<int> baselines;
  for (const Drawing& drawing : drawings) {
    int baseline = 0;
    const cv::Size text =
        cv::getTextSize(drawing.text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    // The extra 6 and 4 pixels are the margins around the text; the origin below relies on them.
    requests.push_back({drawing.box, cv::Size(text.width + 6, text.height + baseline + 4)});
    baselines.push_back(baseline);
  }
  const std::vector<cv::Rect> bands = place_labels(requests, canvas.size());
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    cv::rectangle(canvas, bands[i], drawings[i].colour, cv::FILLED);
    // putText wants the left end of the baseline, not a corner: 3 pixels in from the left, and
    // above the bottom by the descent and a margin of 2.
    const cv::Point origin(bands[i].x + 3, bands[i].y + bands[i].height - baselines[i] - 2);
    cv::putText(canvas, drawings[i].text, origin, cv::FONT_HERSHEY_SIMPLEX, scale,
                text_colour_on(drawings[i].colour), thickness, cv::LINE_AA);
  }
}

// A rate that is zero or negative, as from a source that reports none, becomes 10 frames per
// second. The folder is created here, so that an unusable output directory shows before the first
// frame.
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

std::string Annotator::image_name(const FrameResult& result) {
  // Named after the image it shows; a name met again (a looped folder, a.jpg beside a.png)
  // also gets the frame number, so that no image is overwritten.
  const std::string stem = utf8_of(path_from_utf8(result.file).stem());
  std::string name = "camera" + std::to_string(camera_) + "_" + stem + ".jpg";
  // An empty stem skips the insert and goes straight to the numbered name. A second "a" from
  // camera 1 at frame 12 becomes camera1_a_frame000012.jpg.
  if (stem.empty() || !image_names_.insert(name).second) {
    char frame[32];
    std::snprintf(frame, sizeof frame, "frame%06lld", result.frame);
    name = "camera" + std::to_string(camera_) + (stem.empty() ? "" : "_" + stem) + "_" + frame +
           ".jpg";
    image_names_.insert(name);
  }
  return name;
}

// Drawing on a clone leaves the caller's frame as it was.
void Annotator::add(const cv::Mat& frame, const FrameResult& result) {
  cv::Mat canvas = frame.clone();
  draw_results(canvas, result);
  if (!as_video_) {
    const fs::path path = dir_ / path_from_utf8(image_name(result));
    if (!cv::imwrite(narrow_path(path), canvas))
      throw std::runtime_error("cannot write " + path.string());
    ++images_written_;
    return;
  }
  // The writer needs the frame size, which is known only once a frame has arrived. A video run
  // without frames therefore creates no file.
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
  // The writer counts as not open after this, so another add() in video mode would open the same
  // path again.
  writer_.release();
}

}  // namespace framelens::app
