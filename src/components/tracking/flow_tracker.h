// Follows boxes from one frame to the next with sparse pyramidal Lucas-Kanade optical flow.
#ifndef FRAMELENS_COMPONENTS_FLOW_TRACKER_H
#define FRAMELENS_COMPONENTS_FLOW_TRACKER_H

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/opencv_modules.hpp>

#include "components/boxes/bbox.h"

// The GPU path exists only where OpenCV was built with its CUDA optical flow module.
#if defined(HAVE_OPENCV_CUDAOPTFLOW) && __has_include(<opencv2/cudaoptflow.hpp>)
#define FRAMELENS_FLOW_TRACKER_CUDA 1
#include <opencv2/core/cuda.hpp>
#include <opencv2/cudaoptflow.hpp>
#endif

namespace framelens {

// Each kept box is followed through a 3 x 3 grid of points inside it, with the flow checked by a
// round trip back onto the kept frame; the box moves by the median shift of its followed points
// and is clipped to the frame. A box is dropped when most of its points are lost (flow status 0,
// patch error over kErrorLimit, no round trip) or disagree on the shift. Frames are 8-bit grey,
// BGR or BGRA (others raise std::invalid_argument); an empty frame counts as a frame of another
// size. Pyramids and point buffers are kept across calls.
class FlowTracker {
 public:
  static constexpr int kWindowSize = 15;
  static constexpr int kPyramidLevels = 3;
  static constexpr int kIterations = 8000;
  static constexpr float kErrorLimit = 60.0f;

  explicit FlowTracker(int gpu_id = 0);

  // Copies would share the pixel buffers (cv::Mat copies are shallow); moving is fine.
  FlowTracker(const FlowTracker&) = delete;
  FlowTracker& operator=(const FlowTracker&) = delete;
  FlowTracker(FlowTracker&&) = default;
  FlowTracker& operator=(FlowTracker&&) = default;

  // Keeps the boxes and the frame (in grey) as the start of the next advance().
  void seed(const cv::Mat& frame, std::vector<bbox_t> boxes);

  // The kept boxes followed onto frame, each moved by the shift of its centre; a box whose flow
  // fails is dropped until the next seed(). Never seeded: empty. Kept frame of another size:
  // the kept boxes unmoved. frame then becomes the kept frame.
  std::vector<bbox_t> advance(const cv::Mat& frame);

 private:
  // Runs the flow from the kept frame onto current_grey_ and moves or drops each kept box.
  void follow_boxes();
  // Fills next_points_, status_ and errors_ for previous_points_, and the back_* vectors for
  // next_points_ followed back onto the kept frame.
  void compute_flow_cpu();
  // Makes current_grey_ the kept frame; its pyramid is kept too when it was built.
  void keep_current_frame(bool pyramid_built);

  [[maybe_unused]] int gpu_id_;  // read only where the CUDA flow is compiled in
  cv::Mat previous_grey_;
  std::vector<bbox_t> boxes_;

  // Buffers kept across calls so that a steady stream of frames reuses its memory.
  cv::Mat current_grey_;
  std::vector<cv::Mat> previous_pyramid_;
  std::vector<cv::Mat> next_pyramid_;
  bool previous_pyramid_ready_ = false;
  std::vector<cv::Point2f> previous_points_;
  std::vector<cv::Point2f> next_points_;
  std::vector<unsigned char> status_;
  std::vector<float> errors_;
  std::vector<cv::Point2f> back_points_;  // next_points_ followed back onto the kept frame
  std::vector<unsigned char> back_status_;
  std::vector<float> back_errors_;

#ifdef FRAMELENS_FLOW_TRACKER_CUDA
  bool compute_flow_gpu();
  bool use_gpu_ = false;
  cv::Ptr<cv::cuda::SparsePyrLKOpticalFlow> gpu_flow_;
  cv::cuda::GpuMat gpu_previous_;
  cv::cuda::GpuMat gpu_current_;
  cv::cuda::GpuMat gpu_previous_points_;
  cv::cuda::GpuMat gpu_next_points_;
  cv::cuda::GpuMat gpu_back_points_;
  cv::cuda::GpuMat gpu_status_;
  cv::cuda::GpuMat gpu_errors_;
  cv::Mat host_points_;
  cv::Mat host_status_;
  cv::Mat host_errors_;
#endif
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_FLOW_TRACKER_H
