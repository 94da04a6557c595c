// Whole runs of the framelens program: against the stand-in library for the results, and with
// the real library for everything decided before the first frame.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "support/fake_program.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using testing::run_program;

using ProgramTest = testing::FakeProgramTest;

TEST_F(ProgramTest, HelpListsExamplesAndExitCodes) {
  const auto run = run_program({"--help"}, dir.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Examples:"), std::string::npos);
  EXPECT_NE(run.out.find("2  a usage or setup error"), std::string::npos);
}

TEST_F(ProgramTest, BadArgumentExitsWithTheUsageCodeBeforeAnything) {
  const auto run =
      run_program({"--objects", "--every", "zero", "v.avi", "--out", "out"}, dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("framelens: --every"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(ProgramTest, MissingLibraryIsNamedWithTheSetupCode) {
  const auto run = run_program({"--library", "lib/none.so", "--objects", "v.avi"}, dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find((dir.path() / "lib/none.so").string()), std::string::npos) << run.err;
}

TEST_F(ProgramTest, MissingFunctionIsNamedWithTheSetupCode) {
  const auto run =
      run_program({"--library", FAKE_INCOMPLETE_LIBRARY_PATH, "--objects", "v.avi"}, dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("lacks the function detect_parking_lot"), std::string::npos) << run.err;
}

TEST_F(ProgramTest, FindsTheRealLibraryNextToItselfAndChecksModelsFirst) {
  // No --library: the library beside the program is loaded, then the missing models stop it.
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const auto run = run_program(
      {"--models", "nowhere", "--objects", "--faces", "--out", "out", media("clip.avi").string()},
      dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.find("cannot load"), std::string::npos) << run.err;
  const fs::path nowhere = dir.path() / "nowhere";
  EXPECT_NE(run.err.find((nowhere / "cfg/yolov4.cfg").string() + " (--models, for --objects) is "
                                                                 "missing"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find((nowhere / "scrfd_2.5g_bnkps_shape640x640.onnx").string()),
            std::string::npos);
  EXPECT_NE(run.err.find("must hold cfg/yolov4.cfg and yolov4.weights for --objects"),
            std::string::npos);
  EXPECT_NE(run.err.find("does not exist"), std::string::npos);
  EXPECT_TRUE(run.out.empty());  // no model was loaded, so the library printed nothing
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "results.jsonl"));
}

TEST_F(ProgramTest, MissingModelFileIsNamedBeforeAnyFrame) {
  fs::remove(models() / "parking_lot.onnx");
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const auto run = run_fake({"--objects", "--parking", media("clip.avi").string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find((models() / "parking_lot.onnx").string() + " (--models, for --parking) "
                                                                    "is missing"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
}

TEST_F(ProgramTest, UnreadableSourceIsNamedBeforeAnyFrame) {
  const auto run = run_fake({"--objects", "--camera", "3=" + media("missing.avi").string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("camera 3: no such file or folder: " + media("missing.avi").string()),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
}

TEST_F(ProgramTest, ModelsTheLibraryCannotLoadAreASetupError) {
  testing::write_fake_models(models(), "reject");
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const auto run = run_fake({"--objects", media("clip.avi").string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("updatecam returned -1"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("error updatecam "), std::string::npos);
  // The program's own check of the files says what is wrong with them.
  EXPECT_NE(run.err.find("the model check says:\n  " + (models() / "cfg/yolov4.cfg").string() +
                         " (darknet cfg): darknet cfg line 1: expected key=value, got reject"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
}

TEST_F(ProgramTest, VideoRunWritesOneLinePerFrameWithEveryResult) {
  const int frames = 6;
  testing::write_video(media("clip.avi"), frames, 160, 120, 12.0);
  const auto run = run_fake({"--track", "--track-faces", "--parking", "--annotate", "--snapshots",
                             "all", media("clip.avi").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The library's own lines stay on standard output, apart from the results.
  EXPECT_NE(run.out.find("init ImgProcessing yolov4.weights"), std::string::npos);
  EXPECT_NE(run.out.find("model path "), std::string::npos);
  EXPECT_EQ(testing::read_text(out() / "results.jsonl").find("ImgProcessing"), std::string::npos);

  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const nlohmann::json& line = lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(line["camera"], 1);
    EXPECT_EQ(line["frame"], i);
    EXPECT_NEAR(line["timestamp_ms"].get<double>(), i * 1000.0 / 12.0, 1e-6);
    EXPECT_EQ(line["width"], 160);
    ASSERT_EQ(line["objects"].size(), 2u);
    EXPECT_EQ(line["objects"][0]["class"], "person");
    EXPECT_EQ(line["objects"][0]["track_id"], 1);
    EXPECT_EQ(line["objects"][0]["box"]["x"], 40);
    EXPECT_DOUBLE_EQ(line["objects"][0]["confidence"].get<double>(), 0.875);
    EXPECT_EQ(line["objects"][1]["class"], "knife");
    EXPECT_EQ(line["objects"][1]["track_id"], 2);  // class 43: the packed id wrapped
    ASSERT_EQ(line["vehicles"].size(), 2u);
    EXPECT_EQ(line["vehicles"][0]["kind_name"], "vehicle");
    EXPECT_EQ(line["vehicles"][1]["kind"], 3);
    EXPECT_TRUE(line["times_ms"].contains("detect_parking_lot"));
    // Tracked faces are reported from the second call on.
    ASSERT_EQ(line["faces"].size(), i == 0 ? 0u : 1u);
    if (i == 0) continue;
    const nlohmann::json& face = line["faces"][0];
    EXPECT_EQ(face["track_id"], 7);
    EXPECT_EQ(face["name"], "10-12-30-12-20-25_40-40");
    EXPECT_EQ(face["size"]["width"], 40);
    // The snapshot, a crop at (20, 15), is found in the frame again.
    EXPECT_EQ(face["crop_box"],
              (nlohmann::json{{"x", 20}, {"y", 15}, {"width", 40}, {"height", 40}}));
    EXPECT_EQ(face["landmarks_in_frame"][0], (nlohmann::json{{"x", 30}, {"y", 27}}));
    const fs::path snapshot = out() / face["snapshot"].get<std::string>();
    const cv::Mat image = cv::imread(snapshot.string());
    ASSERT_FALSE(image.empty()) << snapshot;
    EXPECT_EQ(image.size(), cv::Size(40, 40));
    EXPECT_EQ(fs::file_size(snapshot), face["jpeg_bytes"].get<std::size_t>());
  }
  cv::VideoCapture annotated((out() / "annotated" / "camera1.avi").string());
  ASSERT_TRUE(annotated.isOpened());
  int annotated_frames = 0;
  cv::Mat frame;
  while (annotated.read(frame)) ++annotated_frames;
  EXPECT_EQ(annotated_frames, frames);

  const nlohmann::json summary = nlohmann::json::parse(testing::read_text(out() / "summary.json"));
  EXPECT_EQ(summary["cameras"][0]["frames_analysed"], frames);
  EXPECT_EQ(summary["cameras"][0]["object_tracks"], 2);
  EXPECT_EQ(summary["cameras"][0]["face_tracks"], 1);
  EXPECT_NE(run.err.find("framelens summary"), std::string::npos);
  EXPECT_NE(run.err.find("p95 ms"), std::string::npos);
}

TEST_F(ProgramTest, CamerasRunIndependently) {
  testing::write_video(media("a.avi"), 9, 96, 64, 10.0);
  testing::write_video(media("b.avi"), 4, 128, 96, 10.0);
  const auto run =
      run_fake({"--camera", "1=" + media("a.avi").string(), "--camera",
                "2=" + media("b.avi").string(), "--objects=1", "--track=2", "--faces=2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<int, std::vector<nlohmann::json>> by_camera;
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    by_camera[line["camera"].get<int>()].push_back(line);
  }
  ASSERT_EQ(by_camera[1].size(), 9u);
  ASSERT_EQ(by_camera[2].size(), 4u);
  for (const nlohmann::json& line : by_camera[1]) {
    EXPECT_EQ(line["width"], 96);
    EXPECT_FALSE(line["objects"][0].contains("track_id"));  // camera 1 does not track
    EXPECT_FALSE(line.contains("faces"));
  }
  for (std::size_t i = 0; i < by_camera[2].size(); ++i) {
    EXPECT_EQ(by_camera[2][i]["frame"], i);
    EXPECT_EQ(by_camera[2][i]["objects"][0]["track_id"], 1);
    EXPECT_EQ(by_camera[2][i]["faces"].size(), 1u);  // untracked faces from the first frame
    EXPECT_EQ(by_camera[2][i]["faces"][0]["track_id"], 0);
  }
}

TEST_F(ProgramTest, EveryAndMaxFramesChooseTheFrames) {
  testing::write_video(media("clip.avi"), 10, 64, 48, 10.0);
  const auto run =
      run_fake({"--objects", "--every", "3", "--max-frames", "3", media("clip.avi").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<long long> frames;
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    frames.push_back(line["frame"]);
  }
  EXPECT_EQ(frames, (std::vector<long long>{0, 3, 6}));
}

TEST_F(ProgramTest, ImageFolderGivesAnnotatedImages) {
  fs::create_directories(media("photos"));
  for (const char* name : {"one.jpg", "two.png"}) {
    cv::imwrite((media("photos") / name).string(), testing::textured_frame(120, 90, 2));
  }
  const auto run = run_fake({"--objects", "--parking", "--annotate", media("photos").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["file"], "one.jpg");
  EXPECT_FALSE(lines[0].contains("timestamp_ms"));
  EXPECT_EQ(lines[1]["file"], "two.png");
  for (const char* name : {"camera1_one.jpg", "camera1_two.jpg"}) {  // named after the images
    const cv::Mat image = cv::imread((out() / "annotated" / name).string());
    ASSERT_FALSE(image.empty()) << name;
    EXPECT_EQ(image.size(), cv::Size(120, 90));
  }
}

TEST_F(ProgramTest, FailingLibraryCallIsAnAnalysisError) {
  testing::write_video(media("clip.avi"), 4, 64, 48, 10.0);
  const auto run = run_fake({"--objects", "--faces", media("clip.avi").string()},
                            {{"FAKE_FRAMELENS_FAIL", "detect_face"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("camera 1, frame 0: detect_face failed: scripted failure"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(read_results(out() / "results.jsonl").empty());
  EXPECT_NE(run.err.find("framelens summary"), std::string::npos);
}

TEST_F(ProgramTest, RealtimeDropsFramesAnalysisCannotKeepUpWith) {
  // 24 frames at 24 fps take one second; each analysis takes 100 ms, so most frames are late.
  testing::write_video(media("clip.avi"), 24, 64, 48, 24.0);
  const auto run = run_fake({"--objects", "--realtime", media("clip.avi").string()},
                            {{"FAKE_FRAMELENS_DELAY_MS", "100"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(testing::read_text(out() / "summary.json"));
  const nlohmann::json& camera = summary["cameras"][0];
  EXPECT_EQ(camera["frames_read"], 24);
  EXPECT_GT(camera["frames_dropped"].get<int>(), 0);
  EXPECT_EQ(camera["frames_analysed"].get<int>() + camera["frames_dropped"].get<int>(), 24);
  const auto lines = read_results(out() / "results.jsonl");
  EXPECT_EQ(lines.size(), camera["frames_analysed"].get<std::size_t>());
}

}  // namespace
}  // namespace framelens::app
