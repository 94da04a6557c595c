// The model files' checks, and their layout under the fixed names.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/model_layout.h"
#include "support/program_runner.h"
#include "testkit/platform.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::TempDir;
using framelens::testing::write_file;

// Checks the model files a user names and the temporary folder that offers them under fixed names.
// check_model_files returns one message per unusable file, with its path and reason.
// ModelWorkspace then makes the files readable under their fixed names for as long as the object
// lives, and its folder is gone afterwards while the user's own files remain.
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
  // Four files go in and the good one yields no message, so the problems keep the order of the
  // other three: missing, empty, folder.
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
  // A user with all file rights can read the file even without permissions, so the expected
  // problem could not occur.
  if (framelens::testing::running_with_all_file_rights()) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_file(dir.path() / "locked.weights", "weights");
  fs::permissions(dir.path() / "locked.weights", fs::perms::none);
  const auto problems = check_model_files(
      {{"yolov4.weights", dir.path() / "locked.weights", "--yolo-weights", "--objects"}});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("cannot be read"), std::string::npos);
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
  // Declared outside the block so that the path is still known once the workspace has been
  // destroyed.
  fs::path workspace_dir;
  {
    const ModelWorkspace workspace(files);
    workspace_dir = workspace.dir();
    EXPECT_TRUE(workspace_dir.is_absolute());
    EXPECT_EQ(testing::read_text(workspace_dir / "cfg" / "yolov4.cfg"), "[net]");
    EXPECT_EQ(testing::read_text(workspace_dir / "yolov4.weights"), "weights");
    ASSERT_FALSE(workspace.model_folder().empty());
    // The file name is appended to the folder as plain text, as two lines below, so without the
    // final '/' the two names would run together.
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
