// Colours of annotated frames: one per track when a camera tracks, else one per class; faces
// and vehicles have their own, which no track or class takes.
#ifndef FRAMELENS_APP_ANNOTATION_COLOURS_H
#define FRAMELENS_APP_ANNOTATION_COLOURS_H

#include <cstdint>

#include <opencv2/core/types.hpp>

namespace framelens::app {

inline const cv::Scalar kFaceColour(0, 255, 255);     // yellow
inline const cv::Scalar kVehicleColour(255, 160, 0);  // azure
inline const cv::Scalar kOtherKindColour(160, 160, 160);

// The same track always gets the same colour; neighbouring ids get distant hues.
cv::Scalar track_colour(std::uint32_t track);
cv::Scalar class_colour(std::uint32_t class_id);

// Black or white, whichever reads better on a band of that colour.
cv::Scalar text_colour_on(const cv::Scalar& band);

// Hue (OpenCV's 0..180) for a step along the colour circle, kept out of the face and vehicle
// hues.
double spread_hue(double raw_hue);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ANNOTATION_COLOURS_H
