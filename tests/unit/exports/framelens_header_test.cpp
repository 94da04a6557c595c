// The sizes and file names of the public header hold the values the interface documents to
// hosts: everything else takes them from the header, so this is where they are pinned.
#include <cstring>

#include <gtest/gtest.h>

#include "framelens/framelens.h"

namespace framelens {
namespace {

TEST(FramelensHeaderTest, StorageSizesAreTheDocumentedOnes) {
  EXPECT_EQ(kDetectionRecords, 551);
  EXPECT_EQ(kFaceSlots, 9);
  EXPECT_EQ(kSnapshotNameCapacity, 96u);
  EXPECT_EQ(kParkingRecords, 10);
  EXPECT_EQ(kTrackIdsPerClass, 100000000u);
}

TEST(FramelensHeaderTest, ModelFileNamesAreTheDocumentedOnes) {
  EXPECT_STREQ(kDarknetCfgFile, "cfg/yolov4.cfg");
  EXPECT_STREQ(kDarknetWeightsFile, "yolov4.weights");
  EXPECT_STREQ(kFaceModelFile, "scrfd_2.5g_bnkps_shape640x640.onnx");
  EXPECT_STREQ(kParkingModelFile, "parking_lot.onnx");
}

}  // namespace
}  // namespace framelens
