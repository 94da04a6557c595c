// Duplicate suppression on real detections: the detector's boxes on the sample photos, and the
// network's every candidate above a low threshold (crowds of thousands), keep exactly what the
// pair-by-pair walk keeps, in the detector's order and in others.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/detector.h"
#include "components/darknet/yolo_decode.h"
#include "detect/overlap.h"
#include "support/duplicate_walk.h"
#include "support/shared_files.h"

namespace framelens {
namespace {

// Every candidate of the network above threshold, as detections: no suppression within a class
// (no IoU exceeds 1), so thousands of real boxes of many classes overlap.
std::vector<bbox_t> raw_candidates(cv::dnn::Net& net, cv::Size input, const cv::Mat& frame,
                                   float threshold) {
  net.setInput(cv::dnn::blobFromImage(frame, 1 / 255.0, input, {}, true, false));
  std::vector<cv::Mat> outputs;
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  YoloCandidates candidates;
  for (const cv::Mat& rows : outputs) {
    collect_yolo_candidates(rows, threshold, frame.size(), candidates);
  }
  return select_detections(candidates, frame.size(), 1.0f);
}

TEST(OverlapModelTest, RealDetectionsKeepWhatThePairwiseWalkKeeps) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  const char* kMedia[] = {"media/dog.jpg", "media/faces_group_26.jpg",
                          "media/street_parked_cars_visdrone.jpg",
                          "media/parking_cctv_qengineering.jpg", "media/worlds-largest-selfie.jpg"};
  Detector detector(cfg.string(), weights.string());
  cv::dnn::Net net = cv::dnn::readNetFromDarknet(cfg.string(), weights.string());
  const DarknetNetwork plan = read_darknet_cfg(cfg.string());
  const cv::Size input(plan.width, plan.height);
  // Per photo: the detector's boxes at two thresholds, and the network's every candidate at two;
  // then every photo's candidates in one list, as one crowd of a few hundred boxes.
  std::vector<std::vector<bbox_t>> lists;
  std::vector<bbox_t> all_photos;
  for (const char* media : kMedia) {
    const std::filesystem::path path = testing::shared_file(media);
    if (path.empty()) continue;
    const cv::Mat frame = cv::imread(path.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(frame.empty()) << media;
    lists.push_back(detector.detect(frame, 0.25f));
    lists.push_back(detector.detect(frame, 0.002f));
    lists.push_back(raw_candidates(net, input, frame, 0.05f));
    lists.push_back(raw_candidates(net, input, frame, 1e-5f));
    all_photos.insert(all_photos.end(), lists.back().begin(), lists.back().end());
  }
  if (lists.empty()) GTEST_SKIP() << "none of the sample photos in " << testing::shared_dir();
  lists.push_back(all_photos);
  EXPECT_GT(all_photos.size(), 200u) << "too few candidates to reach the spatial index";

  std::mt19937 rng(7);
  std::size_t dropped = 0;
  for (std::size_t list = 0; list < lists.size(); ++list) {
    std::vector<bbox_t>& boxes = lists[list];
    for (int order = 0; order < 3; ++order) {
      if (order == 1) std::reverse(boxes.begin(), boxes.end());
      if (order == 2) std::shuffle(boxes.begin(), boxes.end(), rng);
      const std::vector<bbox_t> expected = testing::walk_pair_by_pair(boxes);
      EXPECT_TRUE(testing::same_boxes(suppress_duplicates(boxes), expected))
          << "list " << list << ", order " << order << ", " << boxes.size() << " boxes";
      dropped += boxes.size() - expected.size();
    }
  }
  EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace framelens
