// The darknet-style detection record shared by the detector, the trackers and the pipelines.
#ifndef FRAMELENS_COMPONENTS_BBOX_H
#define FRAMELENS_COMPONENTS_BBOX_H

namespace framelens {

struct bbox_t {
  unsigned int x = 0;       // left edge, frame pixels
  unsigned int y = 0;       // top edge, frame pixels
  unsigned int width = 0;   // frame pixels
  unsigned int height = 0;  // frame pixels
  float score = 0.0f;       // confidence, 0..1
  unsigned int class_id = 0;
  unsigned int track_id = 0;  // 0 until a tracker assigns one
  unsigned int serial = 0;    // caller's own number for the box, carried through the trackers
  float extra[3] = {0.0f, 0.0f, 0.0f};  // carried along, never interpreted
};

static_assert(sizeof(bbox_t) == 44, "bbox_t is eleven 32-bit fields");

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_BBOX_H
