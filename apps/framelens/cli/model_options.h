// The model options, shared by a run and by check-models so that both read the same files.
#ifndef FRAMELENS_APP_MODEL_OPTIONS_H
#define FRAMELENS_APP_MODEL_OPTIONS_H

#include <CLI/CLI.hpp>

#include "cli/options.h"

namespace framelens::app {

// Adds --models, --yolo-cfg, --yolo-weights, --face-model and --parking-model to `app`, bound
// to the model fields of `options`.
void add_model_options(CLI::App& app, Options& options);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MODEL_OPTIONS_H
