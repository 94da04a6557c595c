// The frames every detector takes. Each detector checks a frame once, where its call comes in,
// before a network instance is leased; the input stages after it rely on that check.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_FRAME_CHECK_H
#define FRAMELENS_COMPONENTS_RUNTIME_FRAME_CHECK_H

#include <string>

#include <opencv2/core/mat.hpp>

namespace framelens {

// Throws std::invalid_argument unless the frame is a non-empty 2-D 8-bit grey, BGR or BGRA
// image (1, 3 or 4 channels); `who` names the caller in the message.
void check_detector_frame(const cv::Mat& frame, const std::string& who);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_FRAME_CHECK_H
