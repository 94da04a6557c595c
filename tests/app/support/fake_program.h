// Whole runs of the program against the stand-in library, in a fresh folder per test.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_FAKE_PROGRAM_H
#define FRAMELENS_TESTS_APP_SUPPORT_FAKE_PROGRAM_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app::testing {

class FakeProgramTest : public ::testing::Test {
 protected:
  FakeProgramTest() {
    write_fake_models(models());
    std::filesystem::create_directories(dir.path() / "media");
  }
  std::filesystem::path models() const { return dir.path() / "models"; }
  std::filesystem::path out() const { return dir.path() / "out"; }
  std::filesystem::path media(const std::string& name) const { return dir.path() / "media" / name; }

  // The program with the stand-in library, the models folder and the output folder.
  ProgramRun run_fake(std::vector<std::string> args,
                      const std::map<std::string, std::string>& env = {}) {
    const std::vector<std::string> common = {"--library",       FAKE_LIBRARY_PATH, "--models",
                                             models().string(), "--out",           out().string()};
    args.insert(args.begin(), common.begin(), common.end());
    return run_program(args, dir.path(), env);
  }

  nlohmann::json summary() const {
    return nlohmann::json::parse(read_text(out() / "summary.json"));
  }

  framelens::testing::TempDir dir;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_FAKE_PROGRAM_H
