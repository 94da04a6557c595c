// The network input made from grey, BGR and BGRA frames, against OpenCV's own blobFromImage.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_input.h"
#include "components/darknet/detector.h"
#include "support/threads_parallel.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

cv::Mat random_frame(int rows, int cols, int type) {
  cv::Mat frame(rows, cols, type);
  cv::randu(frame, 0, 256);
  return frame;
}

double max_difference(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.type(), b.type());
  return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF);
}

TEST(DetectorInputTest, BgrFrameGivesWhatBlobFromImageGives) {
  DarknetInput input({320, 192});
  const cv::Mat frame = random_frame(720, 1280, CV_8UC3);
  const cv::Mat expected =
      cv::dnn::blobFromImage(frame, 1 / 255.0, {320, 192}, cv::Scalar(), true, false);
  const cv::Mat& blob = input.prepare(frame);
  EXPECT_EQ(blob.size[0], 1);
  EXPECT_EQ(blob.size[1], 3);
  EXPECT_EQ(blob.size[2], 192);
  EXPECT_EQ(blob.size[3], 320);
  EXPECT_LT(max_difference(blob, expected), 1e-6);
}

TEST(DetectorInputTest, FrameSizesOfAllKindsGiveWhatBlobFromImageGives) {
  // Shrinking in both directions, by whole and by odd factors, growing, and sizes without a
  // common divisor with the network's; rows cut into bands (1280x720, 1920x1080, 1280x960 and
  // 640x640 to 320x320) or resized in one call.
  const cv::Size frames[] = {{1920, 1080}, {1280, 720}, {1280, 960}, {768, 576}, {640, 640},
                             {577, 333},   {200, 150},  {1000, 101}, {333, 1280}};
  for (const cv::Size net : {cv::Size(320, 320), cv::Size(608, 608), cv::Size(416, 256)}) {
    DarknetInput input(net);
    for (const cv::Size size : frames) {
      const cv::Mat frame = random_frame(size.height, size.width, CV_8UC3);
      EXPECT_LT(max_difference(input.prepare(frame),
                               cv::dnn::blobFromImage(frame, 1 / 255.0, net, cv::Scalar(), true)),
                1e-6)
          << size << " to " << net;
    }
  }
}

TEST(DetectorInputTest, RedComesFirstAndValuesAreScaledToOne) {
  DarknetInput input({4, 2});
  const cv::Mat frame(2, 4, CV_8UC3, cv::Scalar(255, 51, 0));  // B, G, R
  const cv::Mat& blob = input.prepare(frame);
  const float* planes = blob.ptr<float>();
  EXPECT_FLOAT_EQ(planes[0], 0.0f);         // red
  EXPECT_FLOAT_EQ(planes[8], 51 / 255.0f);  // green
  EXPECT_FLOAT_EQ(planes[16], 1.0f);        // blue
}

TEST(DetectorInputTest, GreyAndBgraFramesGiveTheBlobOfTheirBgrForm) {
  DarknetInput input({320, 320});
  const cv::Mat grey = random_frame(480, 640, CV_8UC1);
  cv::Mat grey_bgr;
  cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
  const cv::Mat from_grey = input.prepare(grey).clone();
  EXPECT_LT(max_difference(from_grey, cv::dnn::blobFromImage(grey_bgr, 1 / 255.0, {320, 320},
                                                             cv::Scalar(), true, false)),
            1e-6);

  const cv::Mat bgr = random_frame(300, 500, CV_8UC3);
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = static_cast<uchar>(p[0] ^ 0x5a); });
  const cv::Mat from_bgra = input.prepare(bgra).clone();
  EXPECT_EQ(max_difference(from_bgra, input.prepare(bgr)), 0.0);
}

TEST(DetectorInputTest, FrameOfTheNetworkSizeAndViewsIntoLargerFrames) {
  DarknetInput input({64, 48});
  const cv::Mat exact = random_frame(48, 64, CV_8UC3);
  EXPECT_LT(max_difference(input.prepare(exact),
                           cv::dnn::blobFromImage(exact, 1 / 255.0, {64, 48}, cv::Scalar(), true)),
            1e-6);
  const cv::Mat big = random_frame(200, 300, CV_8UC3);
  const cv::Mat view = big(cv::Rect(17, 9, 150, 101));  // not continuous
  ASSERT_FALSE(view.isContinuous());
  EXPECT_LT(
      max_difference(input.prepare(view),
                     cv::dnn::blobFromImage(view.clone(), 1 / 255.0, {64, 48}, cv::Scalar(), true)),
      1e-6);
}

TEST(DetectorInputTest, BlobIsKeptAcrossCalls) {
  DarknetInput input({320, 320});
  const cv::Mat a = random_frame(720, 1280, CV_8UC3);
  const cv::Mat b = random_frame(720, 1280, CV_8UC3);
  const float* first = input.prepare(a).ptr<float>();
  const float* second = input.prepare(b).ptr<float>();
  EXPECT_EQ(first, second);
  EXPECT_LT(max_difference(input.prepare(b),
                           cv::dnn::blobFromImage(b, 1 / 255.0, {320, 320}, cv::Scalar(), true)),
            1e-6);
}

// The channels-last input holds the planar blob's floats, pixel by pixel, for every byte value
// in every channel and widths around the vector width (no full vector, one, and tails).
TEST(DetectorInputTest, ChannelsLastHoldsTheBlobsFloatsForEveryByteAndWidth) {
  for (const int width : {1, 15, 16, 17, 33, 47, 320}) {
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
      const int height = 7;
      cv::Mat frame(height, width, type);
      unsigned char* bytes = frame.ptr<unsigned char>();
      for (std::size_t i = 0; i < frame.total() * frame.elemSize(); ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 256) % 256);
      }
      DarknetInput input({width, height});
      const cv::Mat blob = input.prepare(frame).clone();
      std::vector<float> last(static_cast<std::size_t>(width) * height * 3 + 16, -1.0f);
      input.prepare_channels_last(frame, last.data());
      const std::size_t plane = static_cast<std::size_t>(width) * height;
      for (std::size_t p = 0; p < plane; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
          ASSERT_EQ(last[p * 3 + c], blob.ptr<float>()[c * plane + p])
              << "width " << width << " type " << type << " pixel " << p << " channel " << c;
        }
      }
      for (std::size_t i = plane * 3; i < last.size(); ++i) ASSERT_EQ(last[i], -1.0f) << width;
    }
  }
  // Every byte value, as the table of v / 255 in double rounded to float gives it.
  cv::Mat all(1, 256, CV_8UC3);
  for (int v = 0; v < 256; ++v) all.at<cv::Vec3b>(0, v) = cv::Vec3b(v, 255 - v, v ^ 0x5a);
  DarknetInput input({256, 1});
  std::vector<float> last(256 * 3);
  input.prepare_channels_last(all, last.data());
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(last[static_cast<std::size_t>(v) * 3 + 2], static_cast<float>(v / 255.0)) << v;
    EXPECT_EQ(last[static_cast<std::size_t>(v) * 3 + 1], static_cast<float>((255 - v) / 255.0));
    EXPECT_EQ(last[static_cast<std::size_t>(v) * 3], static_cast<float>((v ^ 0x5a) / 255.0));
  }
}

TEST(DetectorInputTest, AnEmptyNetworkSizeIsRefused) {
  EXPECT_THROW(DarknetInput({0, 32}), std::invalid_argument);
}

TEST(DetectorInputTest, DetectorRefusesOtherKindsBeforeItsBackendAndEmptyFramesWithItsText) {
  auto backend = std::make_unique<testing::ScriptedDetectorBackend>();
  testing::ScriptedDetectorBackend& scripted = *backend;
  Detector detector(std::move(backend));
  EXPECT_THROW(detector.detect(cv::Mat(10, 10, CV_32FC1, cv::Scalar(0)), 0.25f),
               std::invalid_argument);
  try {
    detector.detect(cv::Mat(), 0.25f);
    ADD_FAILURE() << "no error for an empty frame";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Image is empty");
  }
  EXPECT_TRUE(scripted.script.calls.empty());
  scripted.script.fallback = {testing::make_box(1, 2, 3, 4, 5)};
  const auto boxes = detector.detect(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), 0.3f);
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_EQ(scripted.script.calls.size(), 1u);
  EXPECT_FLOAT_EQ(scripted.script.calls[0].score_threshold, 0.3f);
}

TEST(DetectorInputTest, ChannelsLastInputHoldsThePlanarBlobsValuesPixelByPixel) {
  const cv::Size net(33, 17);  // odd sides
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(33, 17), cv::Size(20, 9)}) {
      const cv::Mat frame = random_frame(size.height, size.width, type);
      DarknetInput planar(net);
      DarknetInput channels_last(net);
      const cv::Mat& blob = planar.prepare(frame);
      std::vector<float> out(static_cast<std::size_t>(net.area()) * 3, -1.0f);
      channels_last.prepare_channels_last(frame, out.data());
      for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < net.height; ++y) {
          for (int x = 0; x < net.width; ++x) {
            const int at[] = {0, c, y, x};
            ASSERT_EQ(out[(static_cast<std::size_t>(y) * net.width + x) * 3 + c],
                      blob.at<float>(at))
                << "type " << type << " from " << size << " channel " << c << " at " << x << ","
                << y;
          }
        }
      }
    }
  }
}

TEST(DetectorInputTest, BandsConvertedOnTheirThreadsGiveTheValuesOfOneResize) {
  // Shrinks that are cut into bands on many threads (each band's rows then converted on its
  // own thread) and ones done in one call, at one thread and at several.
  const int threads_before = cv::getNumThreads();
  for (const int threads : {1, 4, 15}) {
    cv::setNumThreads(threads);
    for (const cv::Size frame_size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
      for (const cv::Size net : {cv::Size(320, 320), cv::Size(608, 608), cv::Size(416, 256)}) {
        const cv::Mat frame = random_frame(frame_size.height, frame_size.width, CV_8UC3);
        // The reference: one resize call over the whole frame, each byte then v / 255.
        cv::Mat resized;
        cv::resize(frame, resized, net, 0, 0, cv::INTER_LINEAR);
        DarknetInput input(net);
        std::vector<float> out(static_cast<std::size_t>(net.area()) * 3, -1.0f);
        input.prepare_channels_last(frame, out.data());
        std::size_t differing = 0;
        for (int y = 0; y < net.height; ++y) {
          for (int x = 0; x < net.width; ++x) {
            const cv::Vec3b bgr = resized.at<cv::Vec3b>(y, x);
            const float* rgb = &out[(static_cast<std::size_t>(y) * net.width + x) * 3];
            for (int c = 0; c < 3; ++c) {
              if (rgb[c] != static_cast<float>(bgr[2 - c] / 255.0)) ++differing;
            }
          }
        }
        EXPECT_EQ(differing, 0u) << frame_size << " to " << net << " at " << threads << " threads";
      }
    }
  }
  cv::setNumThreads(threads_before);
}

// The channels-last input as one cv::resize call and the division of each byte by 255 make it.
std::vector<float> one_call_input(const cv::Mat& frame, cv::Size net) {
  cv::Mat resized = frame;
  if (frame.size() != net) cv::resize(frame, resized, net, 0, 0, cv::INTER_LINEAR);
  std::vector<float> floats;
  for (int y = 0; y < net.height; ++y) {
    for (int x = 0; x < net.width; ++x) {
      const unsigned char* p = resized.ptr<unsigned char>(y) + x * resized.channels();
      for (int c = 0; c < 3; ++c) {
        const int channel = resized.channels() == 1 ? 0 : 2 - c;
        floats.push_back(static_cast<float>(p[channel] / 255.0));
      }
    }
  }
  return floats;
}

// The input made on another pool's threads, in any order of its tasks, is the input one resize
// call makes, byte for byte: shrinks cut into bands (1280x720, 1920x1080), one that may not be
// (an odd size), a frame of the network's size, grey, BGR and BGRA, on one thread and on several.
TEST(DetectorInputTest, InputSplitOverAnotherPoolIsTheSameBytes) {
  for (const std::size_t threads : {1u, 2u, 5u}) {
    for (const cv::Size net : {cv::Size(320, 320), cv::Size(608, 608)}) {
      for (const cv::Size frame_size :
           {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(1001, 563), net}) {
        for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
          const cv::Mat frame = random_frame(frame_size.height, frame_size.width, type);
          const std::size_t floats = static_cast<std::size_t>(net.area()) * 3;
          const std::vector<float> expected = one_call_input(frame, net);
          DarknetInput input(net);
          for (int call = 0; call < 3; ++call) {  // the kept resized frame reused
            // The last call's tasks run backwards: no band may depend on another's order.
            const testing::ThreadsParallel parallel(static_cast<int>(threads), call == 2);
            std::vector<float> out(floats + 16, -2.0f);
            input.prepare_channels_last(frame, out.data(), parallel, threads);
            ASSERT_EQ(std::memcmp(out.data(), expected.data(), floats * sizeof(float)), 0)
                << frame_size << " type " << type << " to " << net << " on " << threads
                << " threads, call " << call;
            for (std::size_t i = floats; i < out.size(); ++i) ASSERT_EQ(out[i], -2.0f);
            ASSERT_TRUE(parallel.each_task_ran_once());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace framelens
