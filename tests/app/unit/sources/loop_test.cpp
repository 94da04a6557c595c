// Looping file sources: the --loop option, indices and times counting on across passes, and the
// program reading a short video past its end up to the frame limit.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cli/options.h"
#include "sources/frame_source.h"
#include "support/command_line.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

using testing::parse;

namespace fs = std::filesystem;
using framelens::testing::TempDir;

// A source of a fixed number of blank frames, of any kind, counting how often it was made.
class CountedSource final : public FrameSource {
 public:
  // A count of 0 gives a source that is at its end from the start, as the empty-pass test needs.
  CountedSource(SourceKind kind, long long frames) : kind_(kind), frames_(frames) {}
  bool read(Frame& frame) override {
    // The end is permanent: next_ stays at frames_, so another pass needs a new object, and that
    // makes every reopening countable.
    if (next_ >= frames_) return false;
    frame.image = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0));
    frame.index = next_++;
    // Callers reuse one Frame for many reads, so a time left from an earlier read has to be
    // cleared.
    frame.timestamp_ms.reset();
    return true;
  }
  // The right-hand side is there for its increment; next_ starts at 0, so the comparison holds
  // after it. At the end the && stops first and next_ does not move.
  bool skip() override { return next_ < frames_ && ++next_ > 0; }
  long long next_index() const override { return next_; }
  SourceKind kind() const override { return kind_; }
  long long frame_count() const override { return frames_; }

 private:
  SourceKind kind_;
  long long frames_;
  long long next_ = 0;
};

TEST(LoopOption, IsOffUnlessGiven) {
  const ParsedCommandLine plain = parse({"--objects", "video.avi"});
  // Stops here on a parse error, since the next line dereferences the optional options.
  ASSERT_TRUE(plain.options) << plain.err_text;
  EXPECT_FALSE(plain.options->loop);

  const ParsedCommandLine looped = parse({"--objects", "--loop", "--max-frames", "50", "v.avi"});
  ASSERT_TRUE(looped.options) << looped.err_text;
  EXPECT_TRUE(looped.options->loop);
  EXPECT_EQ(looped.options->max_frames, 50);
  EXPECT_EQ(looped.options->cameras.at(0).source, "v.avi");  // the flag takes no value
}

TEST(LoopOption, IsInTheHelp) {
  const ParsedCommandLine help = parse({"--help"});
  EXPECT_EQ(help.exit_code, kExitDone);
  EXPECT_NE(help.out_text.find("--loop"), std::string::npos);
  EXPECT_NE(help.out_text.find("--max-frames"), std::string::npos);
}

TEST(LoopSource, FolderOfThreeImagesReadSevenTimesCountsOn) {
  TempDir dir;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    ASSERT_TRUE(cv::imwrite((dir.path() / name).string(), testing::textured_frame(20, 10, 0)));
  }
  const std::string source_text = dir.path().string();
  // Starts at 1 for the opening made outside the lambda, which itself counts only reopenings.
  int opened = 1;
  auto source = loop_source(open_source(source_text), [&] {
    ++opened;
    return open_source(source_text);
  });
  EXPECT_EQ(source->kind(), SourceKind::image_folder);
  EXPECT_EQ(source->frame_count(), -1);  // endless
  std::vector<long long> indices;
  std::vector<std::string> files;
  Frame frame;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(source->read(frame)) << "read " << i;
    indices.push_back(frame.index);
    files.push_back(frame.file);
    EXPECT_FALSE(frame.timestamp_ms);
    EXPECT_EQ(frame.image.size(), cv::Size(20, 10));
  }
  EXPECT_EQ(indices, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6}));
  // The file names start over with each pass while the indices above do not, which shows that the
  // folder really was read again.
  EXPECT_EQ(files, (std::vector<std::string>{"a.png", "b.png", "c.png", "a.png", "b.png", "c.png",
                                             "a.png"}));
  // Seven reads over three images take passes 0-2, 3-5 and 6: the first opening and two
  // reopenings.
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(source->next_index(), 7);
}

TEST(LoopSource, VideoTimesGoOnFromThePassBefore) {
  TempDir dir;
  // Four frames at 10 fps are 100 ms apart, so one pass lasts 400 ms.
  const fs::path video = testing::write_video(dir.path() / "clip.avi", 4, 64, 48, 10.0);
  auto source =
      loop_source(open_source(video.string()), [&] { return open_source(video.string()); });
  EXPECT_DOUBLE_EQ(source->fps(), 10.0);
  EXPECT_FALSE(source->is_live());
  Frame frame;
  for (long long i = 0; i < 10; ++i) {
    ASSERT_TRUE(source->read(frame)) << "read " << i;
    EXPECT_EQ(frame.index, i);
    ASSERT_TRUE(frame.timestamp_ms);
    // Read 4 is the first frame of the second pass and must be at 400 ms. Adding only the last
    // frame's time, 300 ms, would give two frames the same time.
    EXPECT_NEAR(*frame.timestamp_ms, 100.0 * static_cast<double>(i), 1e-6);
  }
}

TEST(LoopSource, SkipsCrossTheEndOfAPassToo) {
  int opened = 1;
  auto source = loop_source(std::make_unique<CountedSource>(SourceKind::video_file, 3), [&] {
    ++opened;
    return std::make_unique<CountedSource>(SourceKind::video_file, 3);
  });
  EXPECT_TRUE(source->skip());
  EXPECT_TRUE(source->skip());
  EXPECT_TRUE(source->skip());
  EXPECT_EQ(source->next_index(), 3);
  EXPECT_TRUE(source->skip());  // first frame of the second pass
  EXPECT_EQ(opened, 2);
  Frame frame;
  ASSERT_TRUE(source->read(frame));
  // The second pass's own index is 1 here; the 3 frames of the first pass are added to it, skipped
  // or not.
  EXPECT_EQ(frame.index, 4);
  EXPECT_EQ(source->next_index(), 5);
}

// If reopening went on until a frame turned up, a source that had become empty would keep a single
// read from ever returning.
TEST(LoopSource, APassWithoutFramesEndsTheSource) {
  int opened = 1;
  auto source = loop_source(std::make_unique<CountedSource>(SourceKind::image_folder, 2), [&] {
    ++opened;
    return std::make_unique<CountedSource>(SourceKind::image_folder, 0);
  });
  Frame frame;
  EXPECT_TRUE(source->read(frame));
  EXPECT_TRUE(source->read(frame));
  EXPECT_FALSE(source->read(frame));  // reopened once, found empty
  EXPECT_EQ(opened, 2);
  EXPECT_FALSE(source->read(frame));
  EXPECT_FALSE(source->skip());
  EXPECT_EQ(opened, 2);  // an empty pass is not reopened again and again
}

TEST(LoopSource, LiveSourcesAreLeftAsTheyAre) {
  for (const SourceKind kind : {SourceKind::device, SourceKind::stream}) {
    auto live = std::make_unique<CountedSource>(kind, 2);
    // Taken before the move, which leaves live null; it serves only to compare identity.
    const FrameSource* before = live.get();
    bool reopened = false;
    auto source = loop_source(std::move(live), [&] {
      reopened = true;
      return std::unique_ptr<FrameSource>();
    });
    // The same object comes back without a wrapper, so its end stays an end and the loop below
    // stops after two reads.
    EXPECT_EQ(source.get(), before);
    Frame frame;
    while (source->read(frame)) {
    }
    EXPECT_FALSE(reopened);
  }
}

TEST(LoopProgram, ShortVideoIsReadPastItsEndUpToTheFrameLimit) {
  TempDir dir;
  testing::write_fake_models(dir.path() / "models");
  const fs::path video = testing::write_video(dir.path() / "clip.avi", 3, 64, 48, 10.0);
  const auto run = testing::run_program(
      {"--library", FAKE_LIBRARY_PATH, "--models", (dir.path() / "models").string(), "--out",
       (dir.path() / "out").string(), "--objects", "--every", "2", "--loop", "--max-frames", "4",
       video.string()},
      dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("looped"), std::string::npos) << run.err;
  std::vector<long long> frames;
  for (const nlohmann::json& line : testing::read_results(dir.path() / "out" / "results.jsonl")) {
    frames.push_back(line["frame"]);
  }
  // The limit of 4 counts analysed frames, not frames read: reaching index 6 takes 7 reads over
  // the 3-frame video. The step of 2 also runs on across passes; starting it afresh at each one
  // would give 0, 2, 3, 5.
  EXPECT_EQ(frames, (std::vector<long long>{0, 2, 4, 6}));
}

}  // namespace
}  // namespace framelens::app
