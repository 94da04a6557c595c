#include "client/face_snapshots.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <opencv2/imgproc.hpp>

namespace framelens::app {

std::size_t jpeg_size_bound(int width, int height) {
  const auto units = [](int pixels) {
    return static_cast<std::size_t>(std::max(pixels, 1) + 15) / 16;
  };
  // 2 x (4 luma + 2 chroma blocks) x 207.5 bytes per 16 x 16 unit.
  constexpr std::size_t kBytesPerUnit = 2 * 6 * 2075 / 10;
  constexpr std::size_t kHeaderBytes = 4096;
  return units(width) * units(height) * kBytesPerUnit + kHeaderBytes;
}

std::size_t snapshot_text_capacity(int frame_width, int frame_height) {
  const std::size_t jpeg = jpeg_size_bound(frame_width, frame_height);
  return 4 * ((jpeg + 2) / 3) + 1;
}

FaceSlots::FaceSlots() {
  for (std::size_t j = 0; j < names_.size(); ++j) name_pointers_[j] = names_[j].data();
}

void FaceSlots::ensure_capacity(int frame_width, int frame_height) {
  const std::size_t needed = snapshot_text_capacity(frame_width, frame_height);
  if (needed <= text_capacity_) return;
  for (std::size_t j = 0; j < texts_.size(); ++j) {
    // Default-initialised: large blocks come straight from the system and stay untouched.
    texts_[j].reset(new char[needed]);
    texts_[j][0] = '\0';
    text_pointers_[j] = texts_[j].get();
  }
  text_capacity_ = needed;
}

void FaceSlots::clear() {
  for (std::size_t j = 0; j < texts_.size(); ++j) {
    if (texts_[j]) texts_[j][0] = '\0';
    names_[j][0] = '\0';
    track_ids_[j] = 0;
  }
}

std::string_view FaceSlots::text(int slot) const {
  const char* text = texts_[static_cast<std::size_t>(slot)].get();
  if (text == nullptr) return {};
  const void* end = std::memchr(text, '\0', text_capacity_);
  return {text, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text)
                               : text_capacity_};
}

std::string_view FaceSlots::name(int slot) const {
  const auto& name = names_[static_cast<std::size_t>(slot)];
  const void* end = std::memchr(name.data(), '\0', name.size());
  return {name.data(), end != nullptr
                           ? static_cast<std::size_t>(static_cast<const char*>(end) - name.data())
                           : name.size()};
}

std::string snapshot_file_name(int camera, long long frame, int slot, std::string_view name) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "camera%d_frame%06lld_slot%d_", camera, frame, slot);
  return std::string(prefix) + std::string(name) + ".jpg";
}

namespace {

// Position of the least squared difference of templ inside image (templ must fit).
cv::Point best_match(const cv::Mat& image, const cv::Mat& templ, double* score = nullptr) {
  cv::Mat result;
  cv::matchTemplate(image, templ, result, cv::TM_SQDIFF);
  double min_value = 0.0;
  cv::Point min_location;
  cv::minMaxLoc(result, &min_value, nullptr, &min_location, nullptr);
  if (score != nullptr) *score = min_value;
  return min_location;
}

}  // namespace

namespace {

cv::Mat gray_of(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat gray;
  cv::cvtColor(image, gray, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return gray;
}

}  // namespace

std::optional<cv::Rect> locate_crop(const cv::Mat& frame_image, const cv::Mat& crop_image) {
  if (frame_image.empty() || crop_image.empty() || frame_image.depth() != CV_8U ||
      crop_image.depth() != CV_8U || crop_image.cols > frame_image.cols ||
      crop_image.rows > frame_image.rows) {
    return std::nullopt;
  }
  // Compared on brightness: JPEG at quality 100 keeps it within a level or two, while the
  // halved colour resolution changes sharp colour edges by much more.
  const cv::Mat frame = gray_of(frame_image);
  const cv::Mat crop = gray_of(crop_image);
  // Reduce so that the crop's shorter side keeps about 16 pixels: cheap and still distinctive.
  const int factor = std::max(1, std::min(crop.cols, crop.rows) / 16);
  cv::Rect window(0, 0, frame.cols, frame.rows);
  if (factor > 1) {
    cv::Mat small_frame;
    cv::Mat small_crop;
    cv::resize(frame, small_frame, cv::Size(frame.cols / factor, frame.rows / factor), 0, 0,
               cv::INTER_AREA);
    cv::resize(crop, small_crop, cv::Size(crop.cols / factor, crop.rows / factor), 0, 0,
               cv::INTER_AREA);
    const cv::Point estimate = best_match(small_frame, small_crop) * factor;
    // Refine at full scale around the estimate.
    const int reach = 2 * factor;
    window = cv::Rect(estimate.x - reach, estimate.y - reach, crop.cols + 2 * reach,
                      crop.rows + 2 * reach) &
             cv::Rect(0, 0, frame.cols, frame.rows);
    if (window.width < crop.cols || window.height < crop.rows) return std::nullopt;
  }
  double squared_difference = 0.0;
  const cv::Point found = best_match(frame(window), crop, &squared_difference) + window.tl();
  constexpr double kMaxRmsDifference = 6.0;
  if (squared_difference >
      kMaxRmsDifference * kMaxRmsDifference * static_cast<double>(crop.total())) {
    return std::nullopt;
  }
  return cv::Rect(found.x, found.y, crop.cols, crop.rows);
}

}  // namespace framelens::app
