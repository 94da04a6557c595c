// Which model files the analyses need, from the single-file options or the models folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/model_plan.h"
#include "client/setup_error.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;

// Checks the way from the analyses of the cameras to a list of model files. This helper makes
// options with one camera; model_needs gathers what the cameras use, and plan_model_files turns
// those needs into paths, taking a single-file option before the models folder and resolving
// relative paths against the folder passed last. Each planned file keeps its fixed layout name,
// the option it came from and the analysis that needs it, and a needed file with no origin is
// reported as a SetupError.
Options options_for(bool objects, bool faces, bool parking) {
  Options options;
  CameraSpec camera;
  camera.analyses.objects = objects;
  camera.analyses.faces = faces;
  camera.analyses.parking = parking;
  options.cameras.push_back(camera);
  return options;
}

TEST(ModelPlan, NeedsFollowTheAnalysesOfEveryCamera) {
  // The first camera wants only faces and the second only parking. Needs looking at one camera
  // alone would miss one of them, and with no objects anywhere the Darknet files must not be asked
  // for.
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

TEST(ModelPlan, FilesComeFromTheModelsFolderUnderTheirFixedNames) {
  Options options = options_for(true, true, true);
  options.models_dir = "models";
  // The relative folder "models" is resolved against /work/run. Object detection takes two files,
  // a network description and its weights, so three analyses give four files, in the order checked
  // below.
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

TEST(ModelPlan, SingleFilesReplaceTheFolderAndMayHaveAnyName) {
  Options options = options_for(true, false, true);
  // Three origins are mixed: the description file has no option of its own here and comes from
  // /models, the relative tiny.weights is resolved against /work/run, and the absolute parking
  // path stays as it is. The layout name stays yolov4.weights whatever the given file is called.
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

TEST(ModelPlan, ANeededFileWithoutFolderOrOptionIsASetupError) {
  Options options = options_for(false, true, false);
  try {
    plan_model_files(options, model_needs(options), "/work");
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
    // the handler below does not take it for the expected error.
    FAIL() << "no error";
  } catch (const SetupError& error) {
    // The message must name both ways out: the option for the single file and the one for the
    // whole folder.
    EXPECT_NE(std::string(error.what()).find("--face-model"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("--models"), std::string::npos);
  }
}

TEST(ModelPlan, HelpSaysWhatTheFolderMustHold) {
  // The first flag brings the two files for --objects and the last the one for --parking. The
  // false between them must keep the face model's file name out of the text.
  const std::string help = models_folder_help(ModelNeeds{true, false, true});
  EXPECT_NE(help.find("cfg/yolov4.cfg and yolov4.weights for --objects"), std::string::npos);
  EXPECT_NE(help.find("parking_lot.onnx for --parking"), std::string::npos);
  EXPECT_EQ(help.find("scrfd"), std::string::npos);
}

}  // namespace
}  // namespace framelens::app
