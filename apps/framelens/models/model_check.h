// Checking model files with the library's own readers before (or after) the library is asked to
// load them: the darknet cfg plan and the weights size it calls for, and the ONNX graph signature
// against the SCRFD and YOLOv6 output contracts. Nothing is run through the inference backend, so
// the check is quick and says what is wrong with a file rather than only that loading failed.
#ifndef FRAMELENS_APP_MODEL_CHECK_H
#define FRAMELENS_APP_MODEL_CHECK_H

#include <string>
#include <vector>

#include "client/model_layout.h"

namespace framelens::app {

// The verdict on one file: a line that names the file and its role, and then either "OK" with
// the network's input size and classes, or what the role expects and what the file holds.
struct ModelCheck {
  std::string line;
  bool usable = false;
};

// One check per file, in order. A weights file is checked against the darknet cfg among `files`
// (the one the library would pair it with); without a usable cfg it is reported as unchecked.
std::vector<ModelCheck> check_models(const std::vector<ModelFile>& files);

// True when every check found its file usable.
bool all_usable(const std::vector<ModelCheck>& checks);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MODEL_CHECK_H
