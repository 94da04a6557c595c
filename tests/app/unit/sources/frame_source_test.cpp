// Opening and reading the kinds of sources, and the reasons a source cannot be opened.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "client/setup_error.h"
#include "sources/frame_source.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::TempDir;

TEST(FrameSource, VideoFileFramesCarryIndexAndFileTime) {
  TempDir dir;
  const fs::path video = testing::write_video(dir.path() / "clip.avi", 12, 96, 64, 12.0);
  auto source = open_source(video.string());
  EXPECT_EQ(source->kind(), SourceKind::video_file);
  EXPECT_FALSE(source->is_live());
  EXPECT_EQ(source->frame_count(), 12);
  EXPECT_DOUBLE_EQ(source->fps(), 12.0);
  Frame frame;
  ASSERT_TRUE(source->read(frame));
  EXPECT_EQ(frame.index, 0);
  EXPECT_EQ(frame.image.size(), cv::Size(96, 64));
  EXPECT_EQ(frame.image.type(), CV_8UC3);
  ASSERT_TRUE(frame.timestamp_ms);
  EXPECT_DOUBLE_EQ(*frame.timestamp_ms, 0.0);
  EXPECT_TRUE(source->skip());
  EXPECT_EQ(source->next_index(), 2);
  ASSERT_TRUE(source->read(frame));
  EXPECT_EQ(frame.index, 2);
  EXPECT_NEAR(*frame.timestamp_ms, 2000.0 / 12.0, 1e-9);
  int rest = 0;
  while (source->read(frame)) ++rest;
  EXPECT_EQ(rest, 9);
  EXPECT_FALSE(source->skip());
}

TEST(FrameSource, SingleImageIsOneFrameWithoutTime) {
  TempDir dir;
  const fs::path image = dir.path() / "still.png";
  cv::Mat gray(30, 40, CV_8UC1, cv::Scalar(77));
  ASSERT_TRUE(cv::imwrite(image.string(), gray));
  auto source = open_source(image.string());
  EXPECT_EQ(source->kind(), SourceKind::image);
  EXPECT_EQ(source->frame_count(), 1);
  Frame frame;
  ASSERT_TRUE(source->read(frame));
  EXPECT_EQ(frame.image.type(), CV_8UC3);  // grey files come as BGR
  EXPECT_EQ(frame.image.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_FALSE(frame.timestamp_ms);
  EXPECT_EQ(frame.file, "still.png");  // a single image is named as a folder's images are
  EXPECT_NE(frame.wall_time, WallClock::time_point{});
  EXPECT_FALSE(source->read(frame));
}

TEST(FrameSource, FolderGivesItsImagesInNameOrder) {
  TempDir dir;
  for (const char* name : {"b.jpg", "a.png", "c.bmp"}) {
    ASSERT_TRUE(cv::imwrite((dir.path() / name).string(), testing::textured_frame(20, 10, 0)));
  }
  framelens::testing::write_file(dir.path() / "notes.txt", "not an image");
  auto source = open_source(dir.path().string());
  EXPECT_EQ(source->kind(), SourceKind::image_folder);
  EXPECT_EQ(source->frame_count(), 3);
  Frame frame;
  std::vector<std::string> files;
  while (source->read(frame)) {
    EXPECT_EQ(frame.index, static_cast<long long>(files.size()));
    files.push_back(frame.file);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"a.png", "b.jpg", "c.bmp"}));
}

TEST(FrameSource, ToBgr8BringsEveryLayoutToThreeChannels) {
  EXPECT_EQ(to_bgr8(cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4))).at<cv::Vec3b>(0, 0),
            cv::Vec3b(1, 2, 3));
  EXPECT_EQ(to_bgr8(cv::Mat(2, 2, CV_16UC3, cv::Scalar::all(65535))).at<cv::Vec3b>(1, 1),
            cv::Vec3b(255, 255, 255));
}

void expect_open_error(const std::string& source_text, const std::string& message) {
  try {
    open_source(source_text);
    ADD_FAILURE() << source_text << " opened";
  } catch (const SetupError& error) {
    EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
  }
}

TEST(FrameSource, UnreadableSourcesSayWhy) {
  TempDir dir;
  expect_open_error((dir.path() / "missing.avi").string(), "no such file or folder");
  framelens::testing::write_file(dir.path() / "text.avi", "this is not a video");
  expect_open_error((dir.path() / "text.avi").string(), "cannot open video");
  framelens::testing::write_file(dir.path() / "broken.jpg", "\xff\xd8 broken");
  expect_open_error((dir.path() / "broken.jpg").string(), "broken.jpg");
  fs::create_directories(dir.path() / "empty");
  expect_open_error((dir.path() / "empty").string(), "holds no image");
}

TEST(FrameSource, DisplayedSourceHidesCredentials) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
      {"http://user@cam.local/video.mjpg", "http://***@cam.local/video.mjpg"},
      {"rtsp://a:b@c@host/x", "rtsp://***@host/x"},  // the last @ ends the user part
      {"http://host/path?mail=a@b.c", "http://host/path?mail=a@b.c"},  // not in the authority
      {"rtsp://cam.local/live", "rtsp://cam.local/live"},
      {"videos/a@b.avi", "videos/a@b.avi"},
      {"0", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayed_source(c.given), c.shown) << c.given;
}

}  // namespace
}  // namespace framelens::app
