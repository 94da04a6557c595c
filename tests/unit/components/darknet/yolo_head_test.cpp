// The channels-last [yolo] transform against cv::dnn's own [yolo] layer on the same head map.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "components/darknet/yolo_head.h"

namespace framelens {
namespace {

struct HeadCase {
  const char* name;
  int width;  // of the head map; the network input is twice as large
  int height;
  int classes;
  std::vector<int> mask;
  std::string extra;  // further [yolo] options
  float scale_x_y;
  float thresh;
  float nms;
};

const std::vector<float> kAnchors = {10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319};

// A network whose head map is the input itself, sampled every other pixel by an identity 1x1
// convolution of stride 2, so that the [yolo] layer sees chosen values.
cv::Mat opencv_head(const HeadCase& c, const cv::Mat& input) {
  const int channels = static_cast<int>(c.mask.size()) * (5 + c.classes);
  std::string mask;
  for (int m : c.mask) mask += (mask.empty() ? "" : ",") + std::to_string(m);
  std::string anchors;
  for (float a : kAnchors) anchors += (anchors.empty() ? "" : ",") + std::to_string(int(a));
  const std::string cfg =
      "[net]\nwidth=" + std::to_string(2 * c.width) + "\nheight=" + std::to_string(2 * c.height) +
      "\nchannels=" + std::to_string(channels) +
      "\n[convolutional]\nfilters=" + std::to_string(channels) +
      "\nsize=1\nstride=2\nactivation=linear\n[yolo]\nmask=" + mask + "\nanchors=" + anchors +
      "\nclasses=" + std::to_string(c.classes) + "\nnum=6\n" + c.extra;
  std::vector<char> weights(20 + 4 * (channels + channels * channels), 0);
  const int header[3] = {0, 2, 5};
  std::memcpy(weights.data(), header, sizeof header);
  float* values = reinterpret_cast<float*>(weights.data() + 20) + channels;  // after the biases
  for (int o = 0; o < channels; ++o) values[o * channels + o] = 1.0f;
  cv::dnn::Net net =
      cv::dnn::readNetFromDarknet(cfg.data(), cfg.size(), weights.data(), weights.size());
  net.setInput(input);
  return net.forward().clone();
}

TEST(YoloHeadTest, RowsMatchOpenCvsYoloLayer) {
  const HeadCase cases[] = {
      // cv::dnn 4.6 suppresses inside a head only when the cfg names nms_threshold.
      {"three anchors, defaults", 13, 11, 80, {0, 1, 2}, "", 1.0f, 0.2f, 0.0f},
      {"scale_x_y, odd sides",
       7,
       9,
       3,
       {3, 4, 5},
       "scale_x_y=1.05\nnms_threshold=0.4\n",
       1.05f,
       0.2f,
       0.4f},
      {"one anchor, own thresholds",
       5,
       4,
       2,
       {4},
       "thresh=0.3\nnms_threshold=0.6\n",
       1.0f,
       0.3f,
       0.6f},
      {"suppression off", 6, 6, 4, {1, 2, 3}, "nms_threshold=0\n", 1.0f, 0.2f, 0.0f},
  };
  for (const HeadCase& c : cases) {
    const int anchors = static_cast<int>(c.mask.size());
    const int channels = anchors * (5 + c.classes);
    const int shape[] = {1, channels, 2 * c.height, 2 * c.width};
    cv::Mat input(4, shape, CV_32F);
    cv::RNG rng(7);
    rng.fill(input, cv::RNG::UNIFORM, -3.0, 3.0);
    const cv::Mat expected = opencv_head(c, input);
    ASSERT_EQ(expected.rows, c.width * c.height * anchors) << c.name;
    ASSERT_EQ(expected.cols, 5 + c.classes) << c.name;

    // The head map in channels-last order: input pixel (2y, 2x).
    std::vector<float> rows(static_cast<std::size_t>(c.height) * c.width * channels);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int k = 0; k < channels; ++k) {
          const int at[] = {0, k, 2 * y, 2 * x};
          rows[(static_cast<std::size_t>(y) * c.width + x) * channels + k] = input.at<float>(at);
        }
      }
    }
    YoloHeadParams params;
    params.classes = c.classes;
    for (int m : c.mask) {
      params.anchors.push_back(kAnchors[2 * m]);
      params.anchors.push_back(kAnchors[2 * m + 1]);
    }
    params.scale_x_y = c.scale_x_y;
    params.thresh = c.thresh;
    params.nms_threshold = c.nms;
    params.net_width = 2 * c.width;
    params.net_height = 2 * c.height;
    YoloHeadScratch scratch;
    transform_yolo_head(rows.data(), c.height, c.width, params, scratch);

    int suppressed = 0;
    int scores = 0;
    for (int r = 0; r < expected.rows; ++r) {
      for (int k = 0; k < expected.cols; ++k) {
        const float want = expected.at<float>(r, k);
        const float got = rows[static_cast<std::size_t>(r) * expected.cols + k];
        ASSERT_NEAR(got, want, 2e-6f * (1.0f + std::fabs(want)))
            << c.name << ": row " << r << " value " << k;
        if (k >= 5 && want > 0.0f) ++scores;
        if (k >= 5 && want == 0.0f && expected.at<float>(r, 4) * 0.999f > c.thresh) ++suppressed;
      }
    }
    // The inputs are such that scores pass the threshold and (with suppression) some are zeroed
    // inside the head, so both rules are exercised.
    EXPECT_GT(scores, 0) << c.name;
    if (c.nms > 0.0f) {
      EXPECT_GT(suppressed, 0) << c.name;
    }
  }
}

TEST(YoloHeadTest, RefusesAHeadWithoutClassesOrAnchors) {
  std::vector<float> rows(6, 0.0f);
  YoloHeadScratch scratch;
  YoloHeadParams params;
  params.net_width = params.net_height = 1;
  params.anchors = {1, 1};
  EXPECT_THROW(transform_yolo_head(rows.data(), 1, 1, params, scratch), std::invalid_argument);
  params.classes = 1;
  params.anchors.clear();
  EXPECT_THROW(transform_yolo_head(rows.data(), 1, 1, params, scratch), std::invalid_argument);
}

}  // namespace
}  // namespace framelens
