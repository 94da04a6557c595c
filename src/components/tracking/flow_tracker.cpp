#include "components/tracking/flow_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "components/tracking/track_bookkeeping.h"

namespace framelens {

namespace {

// A grid point is followed when the flow finds it (status 1) with a patch error within the
// limit, and the flow run backwards from where it landed brings it back to within
// kRoundTripPixels of its start. On an unrelated frame Lucas-Kanade still settles many points
// on some patch that looks alike; the round trip and the agreement test below reject those.
// A box counts as followed only when a majority of its grid points are followed and agree with
// their median shift: within kAgreementPixels, or kAgreementFraction of the box's longer side
// for large boxes, whose points also spread apart as the object grows or shrinks.
constexpr float kRoundTripPixels = 1.0f;
constexpr int kMinAgreeingPoints = kFlowPointsPerBox / 2 + 1;
constexpr float kAgreementPixels = 2.0f;
constexpr float kAgreementFraction = 0.05f;

// Lucas-Kanade iterations stop after kIterations or once a step moves less than this many
// pixels.
constexpr double kFlowEpsilon = 0.01;

// Writes frame as 8-bit grey into grey, reusing grey's memory when the size is unchanged.
void to_grey(const cv::Mat& frame, cv::Mat& grey) {
  if (frame.empty()) {
    grey.release();
    return;
  }
  switch (frame.type()) {
    case CV_8UC1:
      frame.copyTo(grey);
      return;
    case CV_8UC3:
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      return;
    case CV_8UC4:
      cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
      return;
    default:
      throw std::invalid_argument("FlowTracker: frames must be 8-bit grey, BGR or BGRA");
  }
}

void build_pyramid(const cv::Mat& grey, std::vector<cv::Mat>& pyramid) {
  cv::buildOpticalFlowPyramid(
      grey, pyramid, cv::Size(FlowTracker::kWindowSize, FlowTracker::kWindowSize),
      FlowTracker::kPyramidLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, false);
}

}  // namespace

FlowTracker::FlowTracker(int gpu_id) : gpu_id_(gpu_id) {
#ifdef FRAMELENS_FLOW_TRACKER_CUDA
  try {
    use_gpu_ = gpu_id_ >= 0 && cv::cuda::getCudaEnabledDeviceCount() > gpu_id_;
  } catch (const cv::Exception&) {
    use_gpu_ = false;
  }
#endif
}

void FlowTracker::seed(const cv::Mat& frame, std::vector<bbox_t> boxes) {
  to_grey(frame, previous_grey_);
  previous_pyramid_ready_ = false;
  boxes_ = std::move(boxes);
}

std::vector<bbox_t> FlowTracker::advance(const cv::Mat& frame) {
  to_grey(frame, current_grey_);
  const bool same_size = !current_grey_.empty() && current_grey_.size() == previous_grey_.size();
  if (boxes_.empty() || !same_size) {
    keep_current_frame(false);
    return boxes_;
  }
  follow_boxes();
  return boxes_;
}

void FlowTracker::keep_current_frame(bool pyramid_built) {
  cv::swap(previous_grey_, current_grey_);
  if (pyramid_built) std::swap(previous_pyramid_, next_pyramid_);
  previous_pyramid_ready_ = pyramid_built;
}

void FlowTracker::follow_boxes() {
  const cv::Size size = current_grey_.size();
  previous_points_.clear();
  for (const bbox_t& box : boxes_) append_flow_points(box, size, previous_points_);

  bool pyramid_built = false;
#ifdef FRAMELENS_FLOW_TRACKER_CUDA
  if (!use_gpu_ || !compute_flow_gpu()) {
    compute_flow_cpu();
    pyramid_built = true;
  }
#else
  compute_flow_cpu();
  pyramid_built = true;
#endif

  std::size_t kept = 0;
  for (std::size_t b = 0; b < boxes_.size(); ++b) {
    std::array<float, kFlowPointsPerBox> shift_x{};
    std::array<float, kFlowPointsPerBox> shift_y{};
    int followed = 0;
    for (int p = 0; p < kFlowPointsPerBox; ++p) {
      const std::size_t i = b * kFlowPointsPerBox + static_cast<std::size_t>(p);
      if (status_[i] == 0 || !(errors_[i] <= kErrorLimit) || back_status_[i] == 0) continue;
      const cv::Point2f round_trip = back_points_[i] - previous_points_[i];
      if (!(std::abs(round_trip.x) <= kRoundTripPixels &&
            std::abs(round_trip.y) <= kRoundTripPixels)) {
        continue;
      }
      shift_x[followed] = next_points_[i].x - previous_points_[i].x;
      shift_y[followed] = next_points_[i].y - previous_points_[i].y;
      ++followed;
    }
    if (followed < kMinAgreeingPoints) continue;
    // The median works on copies: the agreement test below needs each point's own pair.
    std::array<float, kFlowPointsPerBox> sorted = shift_x;
    const float dx = median_in_place(sorted.data(), sorted.data() + followed);
    sorted = shift_y;
    const float dy = median_in_place(sorted.data(), sorted.data() + followed);
    const float tolerance = std::max(
        kAgreementPixels,
        kAgreementFraction * static_cast<float>(std::max(boxes_[b].width, boxes_[b].height)));
    int agreeing = 0;
    for (int p = 0; p < followed; ++p) {
      if (std::abs(shift_x[p] - dx) <= tolerance && std::abs(shift_y[p] - dy) <= tolerance) {
        ++agreeing;
      }
    }
    if (agreeing < kMinAgreeingPoints) continue;
    if (const auto moved = moved_box_in_frame(boxes_[b], dx, dy, size)) boxes_[kept++] = *moved;
  }
  boxes_.resize(kept);
  keep_current_frame(pyramid_built);
}

void FlowTracker::compute_flow_cpu() {
  if (!previous_pyramid_ready_) build_pyramid(previous_grey_, previous_pyramid_);
  build_pyramid(current_grey_, next_pyramid_);
  const cv::Size window(kWindowSize, kWindowSize);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kIterations,
                                  kFlowEpsilon);
  cv::calcOpticalFlowPyrLK(previous_pyramid_, next_pyramid_, previous_points_, next_points_,
                           status_, errors_, window, kPyramidLevels, criteria);
  cv::calcOpticalFlowPyrLK(next_pyramid_, previous_pyramid_, next_points_, back_points_,
                           back_status_, back_errors_, window, kPyramidLevels, criteria);
}

#ifdef FRAMELENS_FLOW_TRACKER_CUDA
namespace {

void download_flow(const cv::cuda::GpuMat& gpu_points, const cv::cuda::GpuMat& gpu_status,
                   const cv::cuda::GpuMat& gpu_errors, cv::Mat& host_points, cv::Mat& host_status,
                   cv::Mat& host_errors, std::vector<cv::Point2f>& points,
                   std::vector<unsigned char>& status, std::vector<float>& errors) {
  gpu_points.download(host_points);
  gpu_status.download(host_status);
  gpu_errors.download(host_errors);
  const int count = host_points.cols;
  points.resize(count);
  status.resize(count);
  errors.resize(count);
  for (int i = 0; i < count; ++i) {
    points[i] = host_points.at<cv::Point2f>(0, i);
    status[i] = host_status.at<unsigned char>(0, i);
    errors[i] = host_errors.at<float>(0, i);
  }
}

}  // namespace

// Returns false (and the CPU path runs) when the device refuses the work.
bool FlowTracker::compute_flow_gpu() {
  try {
    cv::cuda::setDevice(gpu_id_);
    if (!gpu_flow_) {
      gpu_flow_ = cv::cuda::SparsePyrLKOpticalFlow::create(cv::Size(kWindowSize, kWindowSize),
                                                           kPyramidLevels, kIterations);
    }
    gpu_previous_.upload(previous_grey_);
    gpu_current_.upload(current_grey_);
    const cv::Mat points(1, static_cast<int>(previous_points_.size()), CV_32FC2,
                         previous_points_.data());
    gpu_previous_points_.upload(points);
    gpu_flow_->calc(gpu_previous_, gpu_current_, gpu_previous_points_, gpu_next_points_,
                    gpu_status_, gpu_errors_);
    download_flow(gpu_next_points_, gpu_status_, gpu_errors_, host_points_, host_status_,
                  host_errors_, next_points_, status_, errors_);
    gpu_flow_->calc(gpu_current_, gpu_previous_, gpu_next_points_, gpu_back_points_, gpu_status_,
                    gpu_errors_);
    download_flow(gpu_back_points_, gpu_status_, gpu_errors_, host_points_, host_status_,
                  host_errors_, back_points_, back_status_, back_errors_);
  } catch (const cv::Exception&) {
    return false;
  }
  return true;
}
#endif

}  // namespace framelens
