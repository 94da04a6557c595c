// How good a face snapshot is as the one picture of its track, computed from the snapshot alone:
// its size, its sharpness and how squarely the face looks at the camera.
#ifndef FRAMELENS_APP_FACE_QUALITY_H
#define FRAMELENS_APP_FACE_QUALITY_H

#include <opencv2/core/mat.hpp>

#include "client/face_snapshots.h"

namespace framelens::app {

// Each term lies in [0, 1]; score is their product, so a snapshot must be good in all three
// ways to win (a large sharp face seen from the side loses to a smaller frontal one).
//  - size: sqrt(width x height) / 160, capped at 1 (a crop of 160 x 160 pixels or more is big
//    enough for recognition).
//  - sharpness: v / (v + 200), v the variance of the Laplacian of the grey snapshot scaled to
//    128 x 128 (one scale for all, so that a small face blown up does not look sharp).
//  - frontal: level x centred. level falls from 1 for a level eye line to 0 at 45 degrees of
//    roll; centred is 1 when the nose lies midway between the eyes along the eye line and 0
//    when it lies at or beyond one eye (a face turned away). Eyes in the wrong order or on
//    one point give 0.
struct FaceQuality {
  double size = 0.0;
  double sharpness = 0.0;
  double frontal = 0.0;
  double score = 0.0;
};

// landmarks: left eye, right eye, nose, relative to the snapshot (as the name carries them).
FaceQuality face_quality(const cv::Mat& snapshot, const SnapshotName& name);

// The terms on their own, for callers that have them apart.
double size_term(int width, int height);
double sharpness_term(const cv::Mat& snapshot);
double frontal_term(const std::array<cv::Point, 3>& landmarks);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_FACE_QUALITY_H
