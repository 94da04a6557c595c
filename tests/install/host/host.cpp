// Prints the objects framelens finds in one image. Run it in the folder holding
// cfg/yolov4.cfg and yolov4.weights: host IMAGE
#include <cstdio>
#include <vector>

#include <framelens/framelens.h>
#include <framelens/version.h>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  const cv::Mat image = argc == 2 ? cv::imread(argv[1]) : cv::Mat();
  if (image.empty() || initcam(1, true) != 1 || updatecam(1, true, false, false, false, "") != 1)
    return 1;
  std::vector<DetectionRecord> records(framelens::kDetectionRecords);  // the most detect writes
  std::vector<DetectionRecord*> slots;
  for (DetectionRecord& record : records) slots.push_back(&record);
  const int count = detect(image, 1, slots.data());
  std::printf("framelens %s: %d objects\n", FRAMELENS_VERSION_STRING, count);
  for (int i = 0; i < count; ++i) {
    const DetectionRecord& r = records[i];
    std::printf("class %u, %d per mille, %ux%u at %u,%u\n", r.class_id, r.confidence, r.width,
                r.height, r.x, r.y);
  }
  return 0;
}
