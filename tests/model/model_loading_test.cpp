// Real models load through updatecam under their fixed names; broken files fail cleanly.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framelens/framelens.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

std::string read_prefix(const fs::path& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

class ModelLoadingTest : public testing::LibraryTest {
 protected:
  int update(int id, bool det, bool face, bool park, const std::string& folder) {
    return captured_updatecam(id, det, false, face, park, folder.c_str());
  }
};

TEST_F(ModelLoadingTest, LoadsAllThreeModelsFromTheirFixedNames) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(face, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  FRAMELENS_REQUIRE_SHARED_FILE(parking, "models/yolox_nano_yolov6io_416.onnx");
  testing::TempDir dir;
  testing::lay_out_models(dir.path(), {cfg, weights, face, parking}, "models");
  testing::ScopedCurrentDir cwd(dir.path());

  EXPECT_EQ(update(1, true, true, true, "models/"), 1);
  EXPECT_EQ(output,
            "init ImgProcessing yolov4.weights\n"
            "model path models/scrfd_2.5g_bnkps_shape640x640.onnx\n"
            "model path models/parking_lot.onnx\n");
  const CameraContext& c = state.registry.at(1);
  EXPECT_TRUE(c.objects.loaded && c.objects.model != nullptr);
  EXPECT_TRUE(c.faces.loaded && c.faces.model != nullptr);
  EXPECT_TRUE(c.parking.loaded && c.parking.model != nullptr);
}

TEST_F(ModelLoadingTest, BrokenDarknetFilesFailCleanly) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  const std::string full = read_prefix(weights, fs::file_size(weights));
  const std::string cfg_text = read_prefix(cfg, fs::file_size(cfg));
  struct Case {
    const char* what;
    std::string cfg;
    std::string weights;
  };
  const Case cases[] = {
      {"truncated weights", cfg_text, full.substr(0, full.size() / 2)},
      {"weights header only", cfg_text, full.substr(0, 20)},
      {"empty weights", cfg_text, ""},
      {"empty cfg", "", full},
      {"cfg with an unknown layer", cfg_text + "\n[no_such_layer]\nsize=3\n", full},
  };
  int id = 0;
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / kDarknetCfgFile, c.cfg);
    testing::write_file(dir.path() / kDarknetWeightsFile, c.weights);
    testing::ScopedCurrentDir cwd(dir.path());
    EXPECT_EQ(update(++id, true, false, false, ""), -1) << c.what;
    EXPECT_EQ(output, "init ImgProcessing yolov4.weights\nerror updatecam \n") << c.what;
    EXPECT_FALSE(state.registry.at(id).objects.loaded) << c.what;
  }
}

TEST_F(ModelLoadingTest, BrokenOnnxFilesFailCleanly) {
  FRAMELENS_REQUIRE_SHARED_FILE(face, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  const std::string full = read_prefix(face, fs::file_size(face));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"garbage", std::string(4096, '\x5a')},
      {"truncated", full.substr(0, full.size() / 3)},
  };
  int id = 100;
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / kFaceModelFile, c.bytes);
    testing::write_file(dir.path() / kParkingModelFile, c.bytes);
    const std::string folder = dir.path().string() + "/";
    EXPECT_EQ(update(++id, false, true, false, folder), -1) << c.what;
    EXPECT_EQ(update(id, false, false, true, folder), -1) << c.what;
    EXPECT_FALSE(state.registry.at(id).faces.loaded) << c.what;
    EXPECT_FALSE(state.registry.at(id).parking.loaded) << c.what;
  }
}

}  // namespace
}  // namespace framelens
