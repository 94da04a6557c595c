#include "cli/check_models_command.h"

#include "cli/model_options.h"
#include "cli/model_plan.h"
#include "client/model_layout.h"
#include "models/model_check.h"

namespace framelens::app {

CLI::App* add_check_models_command(CLI::App& app, Options& options) {
  CLI::App* command = app.add_subcommand(
      kCheckModelsCommand,
      "Check model files with the library's readers and print one line per file (exit code 0: "
      "all usable)");
  command->footer(
      "Every file the options name is checked without loading a network: a darknet cfg's layer\n"
      "plan and the weights size it calls for, an ONNX model's input and outputs against the\n"
      "SCRFD (face) and YOLOv6 (parking) contracts. --models DIR names cfg/yolov4.cfg,\n"
      "yolov4.weights, scrfd_2.5g_bnkps_shape640x640.onnx and parking_lot.onnx in DIR; the\n"
      "single-file options replace the folder's files.\n\n"
      "Examples:\n"
      "  framelens check-models --models models\n"
      "  framelens check-models --yolo-cfg yolov4-tiny.cfg --yolo-weights yolov4-tiny.weights\n"
      "  framelens check-models --face-model scrfd_2.5g_bnkps_shape640x640.onnx");
  add_model_options(*command, options);
  return command;
}

int run_check_models(const Options& options, const std::filesystem::path& base_dir,
                     std::ostream& out, std::ostream& err) {
  const std::vector<ModelFile> files = plan_named_model_files(options, base_dir);
  if (files.empty()) {
    err << "framelens: " << kCheckModelsCommand
        << " needs --models DIR or a model file (--yolo-cfg, --yolo-weights, --face-model, "
           "--parking-model)\n";
    return kExitSetupError;
  }
  const std::vector<ModelCheck> checks = check_models(files);
  for (const ModelCheck& check : checks) out << check.line << "\n";
  out << std::flush;
  return all_usable(checks) ? kExitDone : kExitSetupError;
}

}  // namespace framelens::app
