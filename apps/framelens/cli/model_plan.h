// Which model files a run's options call for: the analyses that need them, and each file from
// its single-file option or else the models folder.
#ifndef FRAMELENS_APP_MODEL_PLAN_H
#define FRAMELENS_APP_MODEL_PLAN_H

#include <filesystem>
#include <string>
#include <vector>

#include "cli/options.h"
#include "client/model_layout.h"

namespace framelens::app {

struct ModelNeeds {
  bool darknet = false;  // some camera detects objects
  bool face = false;     // some camera captures faces
  bool parking = false;  // some camera detects parking lots
};

ModelNeeds model_needs(const Options& options);

// The files the needs call for, from the single-file options or else the models folder.
// Throws SetupError naming the options to use when a needed file has neither.
std::vector<ModelFile> plan_model_files(const Options& options, const ModelNeeds& needs,
                                        const std::filesystem::path& base_dir);

// The files the model options name, whatever the analyses: for each model the single-file option
// when given, else the models folder's file; models given neither way are left out.
std::vector<ModelFile> plan_named_model_files(const Options& options,
                                              const std::filesystem::path& base_dir);

// What a models folder must hold for these needs, for error messages.
std::string models_folder_help(const ModelNeeds& needs);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MODEL_PLAN_H
