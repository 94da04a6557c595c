// The frames every detector takes: non-empty 2-D 8-bit grey, BGR or BGRA images.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "components/runtime/frame_check.h"

namespace framelens {
namespace {

TEST(FrameCheckTest, TakesEightBitGreyBgrAndBgra) {
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    EXPECT_NO_THROW(check_detector_frame(cv::Mat(5, 5, type, cv::Scalar::all(0)), "test"))
        << cv::typeToString(type);
  }
}

TEST(FrameCheckTest, RefusesFramesOfOtherKindsNamingTheCaller) {
  for (const int type :
       {CV_8UC2, CV_16UC1, CV_16UC3, CV_32FC1, CV_32FC3, CV_8SC3, CV_16SC1, CV_64FC1}) {
    try {
      check_detector_frame(cv::Mat(32, 32, type, cv::Scalar::all(0)), "letterbox");
      ADD_FAILURE() << cv::typeToString(type) << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("8-bit grey, BGR or BGRA"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).rfind("letterbox: ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(check_detector_frame(cv::Mat(), "test"), std::invalid_argument);
  const int sizes[] = {4, 4, 4};
  EXPECT_THROW(check_detector_frame(cv::Mat(3, sizes, CV_8UC3), "test"), std::invalid_argument);
}

}  // namespace
}  // namespace framelens
