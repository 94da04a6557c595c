#include "cli/model_options.h"

namespace framelens::app {

void add_model_options(CLI::App& app, Options& options) {
  const char* models_group = "Models";
  app.add_option("--models", options.models_dir,
                 "Folder holding the models under their fixed names (below)")
      ->type_name("DIR")
      ->group(models_group);
  app.add_option("--yolo-cfg", options.yolo_cfg, "Darknet network description for objects")
      ->type_name("FILE")
      ->group(models_group);
  app.add_option("--yolo-weights", options.yolo_weights, "Darknet weights for objects")
      ->type_name("FILE")
      ->group(models_group);
  app.add_option("--face-model", options.face_model, "SCRFD ONNX face model")
      ->type_name("FILE")
      ->group(models_group);
  app.add_option("--parking-model", options.parking_model, "YOLOv6 ONNX parking-lot model")
      ->type_name("FILE")
      ->group(models_group);
}

}  // namespace framelens::app
