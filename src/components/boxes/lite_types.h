// Result records of the face and parking-lot models. A new record is all zero, empty, false.
#ifndef FRAMELENS_COMPONENTS_LITE_TYPES_H
#define FRAMELENS_COMPONENTS_LITE_TYPES_H

#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens {

template <typename T1, typename T2>
struct BoundingBoxType {
  T1 x1 = 0;  // left edge, frame pixels
  T1 y1 = 0;  // top edge
  T1 x2 = 0;  // right edge
  T1 y2 = 0;  // bottom edge
  T2 score = 0;
  const char* label_text = nullptr;  // not used by the library
  unsigned int label = 0;            // class index (COCO for the parking model)
  bool valid = false;                // the record holds a result
};

using Boxf = BoundingBoxType<float, float>;

struct LandmarksType {
  std::vector<cv::Point2f> points;  // frame pixels
  bool valid = false;
};

struct BoxfWithLandmarksType {
  Boxf box;
  LandmarksType landmarks;
  bool valid = false;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_LITE_TYPES_H
