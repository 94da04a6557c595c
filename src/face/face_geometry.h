// The arithmetic of face capture: from a detected face box to the crop rectangle that is
// accepted, tracked and cut out, and the process-wide serial that numbers accepted faces.
// Everything here is pure (no frames, no models) apart from the atomic serial counter.
#ifndef FRAMELENS_FACE_FACE_GEOMETRY_H
#define FRAMELENS_FACE_FACE_GEOMETRY_H

#include <atomic>
#include <cstdint>
#include <optional>

#include "components/boxes/bbox.h"
#include "components/boxes/lite_types.h"

namespace framelens {

// What the face detector is asked for.
constexpr float kFaceScoreThreshold = 0.6f;
constexpr float kFaceIouThreshold = 0.45f;
constexpr unsigned int kFaceTopK = 400;

// Widening of a face box into its crop rectangle.
constexpr float kFaceEdgeMargin = 20.0f;      // taken off the left and top edges
constexpr float kFaceWidthIncrease = 40.0f;   // added to the width
constexpr float kFaceHeightIncrease = 50.0f;  // added to the height

// Shrinking of a crop that reaches the right or bottom frame edge.
constexpr unsigned int kFaceShrinkStep = 5;
constexpr int kFaceWidthShrinkSteps = 5;
constexpr int kFaceHeightShrinkSteps = 6;

// Free pixels a reported crop keeps at the right and bottom frame edges.
constexpr unsigned int kFaceReportMargin = 2;

// Score of the boxes handed to the face tracker.
constexpr float kTrackerBoxScore = 0.97f;

// Serials run 0 .. kLastFaceSerial, then start again at 0.
constexpr std::int32_t kLastFaceSerial = 10'000'000;

// The widened rectangle of a detected face (x, y, width, height set, all else zero), or nothing
// when the box is unordered (x1 >= x2 or y1 >= y2) or has a negative edge. The widening is done
// in single precision and truncated toward zero; left and top are clamped to 0 without giving
// up any of the width or height increase. A value that no unsigned 32-bit integer can hold
// (not a number, infinite or too large) also gives nothing: such a crop could never fit a frame.
std::optional<bbox_t> widen_face_box(const Boxf& box);

// Five times, while the crop reaches the right edge (left + width >= frame_width), narrows it by
// 5; then six times likewise for the bottom edge and the height. Unsigned 32-bit arithmetic; a
// crop reaching 25 (or 30) pixels or more past the edge still does so afterwards.
void shrink_to_frame(bbox_t& crop, unsigned int frame_width, unsigned int frame_height);

// The acceptance test on a shrunk crop, on unsigned 32-bit values: left <= W, top <= H,
// width <= W, height <= H, width >= min_width and height >= min_height, the minimums taken as
// unsigned (so a negative one rejects every crop).
bool accept_crop(const bbox_t& crop, unsigned int frame_width, unsigned int frame_height,
                 int min_width, int min_height);

// Steps above in order for one detector record, whose own valid flag must be set: the crop
// rectangle of an accepted face, or nothing.
std::optional<bbox_t> accepted_face_crop(const BoxfWithLandmarksType& face,
                                         unsigned int frame_width, unsigned int frame_height,
                                         int min_width, int min_height);

// Whether an accepted crop is reported: it starts inside the frame and ends more than the report
// margin short of the right and bottom edges (x < W, y < H, x + w < W - 2, y + h < H - 2, in
// unsigned 32-bit arithmetic). A reported crop thus lies inside the frame.
bool within_report_margin(const bbox_t& crop, unsigned int frame_width, unsigned int frame_height);

// The serial that follows `serial`: serial + 1, or 0 once that would pass kLastFaceSerial.
std::int32_t next_face_serial(std::int32_t serial);

// Takes the counter's current value and advances it by next_face_serial, as one atomic step,
// so that cameras capturing at the same time never share a serial and the wrap stays exact.
std::int32_t take_face_serial(std::atomic<std::int32_t>& counter);

}  // namespace framelens

#endif  // FRAMELENS_FACE_FACE_GEOMETRY_H
