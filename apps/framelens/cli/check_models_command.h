// `framelens check-models`: checks the model files a run would hand the library, with the
// library's own readers, and prints one line per file.
#ifndef FRAMELENS_APP_CHECK_MODELS_COMMAND_H
#define FRAMELENS_APP_CHECK_MODELS_COMMAND_H

#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "cli/options.h"

namespace framelens::app {

inline constexpr const char kCheckModelsCommand[] = "check-models";

// Adds the subcommand to `app`, with the model options of a run bound to `options`.
CLI::App* add_check_models_command(CLI::App& app, Options& options);

// Checks every file the model options name (paths relative to base_dir), one line each on
// `out`. Returns kExitDone when all are usable, kExitSetupError otherwise or when no model is
// named (said on `err`).
int run_check_models(const Options& options, const std::filesystem::path& base_dir,
                     std::ostream& out, std::ostream& err);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CHECK_MODELS_COMMAND_H
