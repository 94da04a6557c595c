// Loading and unloading the shared library repeatedly, with cameras and models each time.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framelens/framelens.h"
#include "stress/host_fixture.h"
#include "testkit/platform.h"

namespace framelens::testing {
namespace {

struct Library {
  explicit Library(const char* path)
      : library(path),
        initcam_fn(library.function<decltype(&::initcam)>("initcam")),
        updatecam_fn(library.function<decltype(&::updatecam)>("updatecam")),
        detect_fn(library.function<decltype(&::detect)>("detect")) {}
  SharedLibrary library;
  decltype(&::initcam) initcam_fn;
  decltype(&::updatecam) updatecam_fn;
  decltype(&::detect) detect_fn;
};

bool library_mapped() {
  return framelens::testing::library_mapped(
      std::filesystem::path(FRAMELENS_LIBRARY_PATH).filename().string());
}

// One load: cameras created, a detector loaded, used and released, then the unload.
void cycle(const std::string& folder, const cv::Mat& frame, bool keep_onnx_models) {
  Library library(FRAMELENS_LIBRARY_PATH);
  ASSERT_TRUE(library.library.loaded()) << library.library.error();
  ASSERT_TRUE(library.initcam_fn && library.updatecam_fn && library.detect_fn);
  DetectionRecord records[kDetectionRecords];
  DetectionRecord* pointers[kDetectionRecords];
  for (int i = 0; i < kDetectionRecords; ++i) pointers[i] = &records[i];
  for (int camera : {1, 2, -5}) {
    ASSERT_EQ(library.updatecam_fn(camera, camera == 1, true, keep_onnx_models && camera == 2,
                                   keep_onnx_models && camera == 2, folder.c_str()),
              1);
  }
  EXPECT_GE(library.detect_fn(frame, 1, pointers), 0);
  EXPECT_EQ(library.initcam_fn(1, false), 1);
}

TEST(UnloadTest, HundredLoadsLeaveNothingButTheKeptModels) {
  // The system's process figures: resident memory (the working set on Windows), loaded modules.
  if (resident_kib() < 0) GTEST_SKIP() << "needs the process's resident memory from the system";
  ModelLayout layout;
  if (layout.path().empty()) GTEST_SKIP() << "needs " << layout.missing;
  const std::vector<cv::Mat> frames = sample_frames(320);
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(library_mapped()) << "the test must load the library itself";
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(layout.path());
  const std::string folder = layout.model_folder();

  // Warm-up: first loads map OpenCV's own state and caches.
  for (int i = 0; i < 5; ++i) cycle(folder, frames[0], false);
  const long before = resident_kib();
  for (int i = 0; i < 100; ++i) {
    cycle(folder, frames[i % frames.size()], false);
    ASSERT_FALSE(library_mapped()) << "still mapped after unload " << i;
  }
  const long growth = resident_kib() - before;
  std::printf("unload: 100 load/unload cycles with released detectors: resident memory %+ld KiB\n",
              growth);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep freed memory and shadow pages: the figure says nothing there.
  (void)growth;
#else
  EXPECT_LT(growth, 16 * 1024);
#endif

  // With the ONNX models loaded, they stay behind by design; unloading must still be clean.
  for (int i = 0; i < 10; ++i) {
    cycle(folder, frames[0], true);
    ASSERT_FALSE(library_mapped());
  }
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace framelens::testing
