// Which model files the analyses need, their checks, and their layout under the fixed names.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model_layout.h"
#include "setup_error.h"
#include "support/program_runner.h"
#include "testkit/platform.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::TempDir;
using framelens::testing::write_file;

Options options_for(bool objects, bool faces, bool parking) {
  Options options;
  CameraSpec camera;
  camera.analyses.objects = objects;
  camera.analyses.faces = faces;
  camera.analyses.parking = parking;
  options.cameras.push_back(camera);
  return options;
}

TEST(ModelLayout, NeedsFollowTheAnalysesOfEveryCamera) {
  Options options = options_for(false, true, false);
  CameraSpec second;
  second.id = 2;
  second.analyses.parking = true;
  options.cameras.push_back(second);
  const ModelNeeds needs = model_needs(options);
  EXPECT_FALSE(needs.darknet);
  EXPECT_TRUE(needs.face);
  EXPECT_TRUE(needs.parking);
}

TEST(ModelLayout, FilesComeFromTheModelsFolderUnderTheirFixedNames) {
  Options options = options_for(true, true, true);
  options.models_dir = "models";
  const auto files = plan_model_files(options, model_needs(options), "/work/run");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].layout_name, "cfg/yolov4.cfg");
  EXPECT_EQ(files[0].path, fs::path("/work/run/models/cfg/yolov4.cfg"));
  EXPECT_EQ(files[1].path, fs::path("/work/run/models/yolov4.weights"));
  EXPECT_EQ(files[2].path, fs::path("/work/run/models/scrfd_2.5g_bnkps_shape640x640.onnx"));
  EXPECT_EQ(files[3].path, fs::path("/work/run/models/parking_lot.onnx"));
  EXPECT_EQ(files[3].given_by, "--models");
  EXPECT_EQ(files[3].needed_for, "--parking");
}

TEST(ModelLayout, SingleFilesReplaceTheFolderAndMayHaveAnyName) {
  Options options = options_for(true, false, true);
  options.models_dir = "/models";
  options.yolo_weights = "tiny.weights";
  options.parking_model = "/abs/yolov6n.onnx";
  const auto files = plan_model_files(options, model_needs(options), "/work/run");
  ASSERT_EQ(files.size(), 3u);  // no face model: no camera captures faces
  EXPECT_EQ(files[0].path, fs::path("/models/cfg/yolov4.cfg"));
  EXPECT_EQ(files[1].path, fs::path("/work/run/tiny.weights"));
  EXPECT_EQ(files[1].layout_name, "yolov4.weights");
  EXPECT_EQ(files[1].given_by, "--yolo-weights");
  EXPECT_EQ(files[2].path, fs::path("/abs/yolov6n.onnx"));
  EXPECT_EQ(files[2].layout_name, "parking_lot.onnx");
}

TEST(ModelLayout, ANeededFileWithoutFolderOrOptionIsASetupError) {
  Options options = options_for(false, true, false);
  try {
    plan_model_files(options, model_needs(options), "/work");
    FAIL() << "no error";
  } catch (const SetupError& error) {
    EXPECT_NE(std::string(error.what()).find("--face-model"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("--models"), std::string::npos);
  }
}

TEST(ModelLayout, ChecksReportMissingEmptyAndNonFilesByPath) {
  TempDir dir;
  write_file(dir.path() / "good.onnx", "onnx");
  write_file(dir.path() / "empty.onnx", "");
  fs::create_directories(dir.path() / "folder.onnx");
  const std::vector<ModelFile> files = {
      {"parking_lot.onnx", dir.path() / "good.onnx", "--parking-model", "--parking"},
      {"parking_lot.onnx", dir.path() / "missing.onnx", "--parking-model", "--parking"},
      {"parking_lot.onnx", dir.path() / "empty.onnx", "--parking-model", "--parking"},
      {"parking_lot.onnx", dir.path() / "folder.onnx", "--parking-model", "--parking"}};
  const auto problems = check_model_files(files);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find((dir.path() / "missing.onnx").string() + " (--parking-model, "
                                                                      "for --parking) is missing"),
            std::string::npos)
      << problems[0];
  EXPECT_NE(problems[1].find("empty.onnx"), std::string::npos);
  EXPECT_NE(problems[1].find("is empty"), std::string::npos);
  EXPECT_NE(problems[2].find("is not a regular file"), std::string::npos);
}

TEST(ModelLayout, AnUnreadableFileIsReported) {
  if (framelens::testing::running_with_all_file_rights()) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_file(dir.path() / "locked.weights", "weights");
  fs::permissions(dir.path() / "locked.weights", fs::perms::none);
  const auto problems = check_model_files(
      {{"yolov4.weights", dir.path() / "locked.weights", "--yolo-weights", "--objects"}});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("cannot be read"), std::string::npos);
}

TEST(ModelLayout, HelpSaysWhatTheFolderMustHold) {
  const std::string help = models_folder_help(ModelNeeds{true, false, true});
  EXPECT_NE(help.find("cfg/yolov4.cfg and yolov4.weights for --objects"), std::string::npos);
  EXPECT_NE(help.find("parking_lot.onnx for --parking"), std::string::npos);
  EXPECT_EQ(help.find("scrfd"), std::string::npos);
}

TEST(ModelLayout, WorkspaceHoldsEachFileUnderItsFixedNameAndGoesAway) {
  TempDir dir;
  write_file(dir.path() / "any.cfg", "[net]");
  write_file(dir.path() / "any.weights", "weights");
  write_file(dir.path() / "face.onnx", "face");
  const std::vector<ModelFile> files = {
      {"cfg/yolov4.cfg", dir.path() / "any.cfg", "--yolo-cfg", "--objects"},
      {"yolov4.weights", dir.path() / "any.weights", "--yolo-weights", "--objects"},
      {"scrfd_2.5g_bnkps_shape640x640.onnx", dir.path() / "face.onnx", "--face-model", "--faces"}};
  fs::path workspace_dir;
  {
    const ModelWorkspace workspace(files);
    workspace_dir = workspace.dir();
    EXPECT_TRUE(workspace_dir.is_absolute());
    EXPECT_EQ(testing::read_text(workspace_dir / "cfg" / "yolov4.cfg"), "[net]");
    EXPECT_EQ(testing::read_text(workspace_dir / "yolov4.weights"), "weights");
    ASSERT_FALSE(workspace.model_folder().empty());
    EXPECT_EQ(workspace.model_folder().back(), '/');
    EXPECT_EQ(testing::read_text(workspace.model_folder() + "scrfd_2.5g_bnkps_shape640x640.onnx"),
              "face");
    {
      // The darknet files are found relative to the current directory.
      const ScopedWorkingDir cwd(workspace_dir);
      EXPECT_EQ(testing::read_text("cfg/yolov4.cfg"), "[net]");
    }
  }
  EXPECT_FALSE(fs::exists(workspace_dir));
  EXPECT_TRUE(fs::exists(dir.path() / "any.cfg"));  // the user's files stay
}

}  // namespace
}  // namespace framelens::app
