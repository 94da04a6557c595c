// Turning the rows of darknet [yolo] outputs, as cv::dnn gives them, into detections.
#ifndef FRAMELENS_COMPONENTS_YOLO_DECODE_H
#define FRAMELENS_COMPONENTS_YOLO_DECODE_H

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "components/boxes/bbox.h"
#include "components/boxes/nms.h"

namespace framelens {

// Overlap above which a box of the same class with a lower score is dropped.
constexpr float kDarknetNmsIou = 0.45f;

// Boxes that passed the score test, in frame pixels (not yet clamped to the frame), with their
// best class and its score. Kept by the caller across frames so that its storage is reused.
struct YoloCandidates {
  std::vector<cv::Rect2f> boxes;
  std::vector<float> scores;
  std::vector<int> class_ids;

  void clear() {
    boxes.clear();
    scores.clear();
    class_ids.clear();
  }
  std::size_t size() const { return boxes.size(); }
};

// Appends the candidates of one [yolo] output to `candidates`. `rows` is a 2-D CV_32F matrix,
// one row per anchor and cell: cx, cy, w, h relative to the network input (0..1), objectness,
// then one score per class already multiplied by the objectness. A row is kept when its best
// class score exceeds threshold (the first class wins a tie); since no class score exceeds the
// objectness, rows whose objectness does not exceed threshold are skipped without reading their
// class scores. Boxes are scaled to frame_size. Throws std::invalid_argument for a matrix of
// another type or shape.
//
// The rows are read in `chunks` parts on OpenCV's threads, joined in row order, so the
// candidates are the same for every count; 0 takes yolo_decode_chunks of the rows and
// cv::getNumThreads() (YOLOv4's 76 x 76 head at 608 keeps 15 threads busy; the heads of a
// 320 network stay on the calling thread).
void collect_yolo_candidates(const cv::Mat& rows, float threshold, cv::Size frame_size,
                             YoloCandidates& candidates, int chunks = 0);

// Rows of one output read by one thread at least: fewer and the start of the threads costs
// more than the reading.
constexpr int kYoloRowsPerChunk = 1024;

// How many chunks collect_yolo_candidates reads `rows` rows in with `threads` threads: at
// least one, at most threads, none smaller than kYoloRowsPerChunk rows.
int yolo_decode_chunks(int rows, int threads);

// Non-maximum suppression within each class (IoU above iou_threshold), then each kept box
// clamped to the frame and truncated to whole pixels; score is the class score, class_id the
// class, track_id 0. Best score first. Boxes that lie wholly outside the frame are dropped.
// `jobs`, when given, suppresses the classes each on its own on its threads (the same boxes).
std::vector<bbox_t> select_detections(const YoloCandidates& candidates, cv::Size frame_size,
                                      float iou_threshold = kDarknetNmsIou,
                                      const ParallelJobs& jobs = ParallelJobs());

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLO_DECODE_H
