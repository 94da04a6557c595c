#include "models/model_check.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/darknet_lowering.h"
#include "components/onnx/onnx_engine_choice.h"
#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_shape.h"
#include "components/runtime/engine_choice.h"
#include "components/runtime/network_limits.h"
#include "components/runtime/planned_memory.h"
#include "components/scrfd/scrfd_decode.h"
#include "components/yolov6/yolov6_decode.h"

namespace framelens::app {

namespace fs = std::filesystem;

namespace {

// The input size the library assumes when an ONNX file leaves it open (both detectors).
constexpr int kOpenInputSize = 640;
// A protocol-buffer message, and so an ONNX model, holds at most 2 GiB.
constexpr std::uintmax_t kLargestOnnxBytes = std::uintmax_t{2} << 30;
// Far beyond any real network description; guards against reading a large wrong file as text.
constexpr std::uintmax_t kLargestCfgBytes = std::uintmax_t{16} << 20;
// The parking model's vehicle kinds are COCO classes: 4 box values, objectness, 80 scores.
constexpr int kCocoClasses = 80;
constexpr int kCocoColumns = kYolov6BoxColumns + kCocoClasses;

enum class Role { kDarknetCfg, kDarknetWeights, kFace, kParking };

Role role_of(const ModelFile& file) {
  if (file.layout_name == kDarknetCfgFile) return Role::kDarknetCfg;
  if (file.layout_name == kDarknetWeightsFile) return Role::kDarknetWeights;
  if (file.layout_name == kFaceModelFile) return Role::kFace;
  return Role::kParking;
}

const char* role_name(Role role) {
  switch (role) {
    case Role::kDarknetCfg:
      return "darknet cfg";
    case Role::kDarknetWeights:
      return "darknet weights";
    case Role::kFace:
      return "face model";
    case Role::kParking:
      return "parking model";
  }
  return "model";
}

// What a file in this role must be, for the messages about files that are not.
const char* role_expectation(Role role) {
  switch (role) {
    case Role::kDarknetCfg:
      return "a darknet network description (.cfg) with [yolo] layers";
    case Role::kDarknetWeights:
      return "the darknet .weights file of its cfg";
    case Role::kFace:
      return "an SCRFD ONNX model with five landmarks";
    case Role::kParking:
      return "a YOLOv6 ONNX model with a [1, N, 85] output";
  }
  return "a model file";
}

std::string prefix_of(const ModelFile& file, Role role) {
  return file.path.string() + " (" + role_name(role) + ")";
}

std::string dims_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return text + "]";
}

// "output [1, 3549, 85]" or "outputs [1, 2, 80, 80], [1, 8, 80, 80], ..."; "no outputs".
std::string outputs_text(const std::vector<OnnxValueInfo>& outputs) {
  if (outputs.empty()) return "no outputs";
  std::string text = outputs.size() == 1 ? "output " : "outputs ";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) text += ", ";
    text += outputs[i].has_shape ? dims_text(outputs[i].dims) : std::string("[no shape]");
  }
  return text;
}

std::string size_text(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The output shapes when the file declares every dimension (and each fits an int).
std::optional<std::vector<std::vector<int>>> fixed_shapes(
    const std::vector<OnnxValueInfo>& outputs) {
  std::vector<std::vector<int>> shapes;
  for (const OnnxValueInfo& output : outputs) {
    if (!output.is_tensor || !output.has_shape) return std::nullopt;
    std::vector<int> shape;
    for (int64_t d : output.dims) {
      if (d <= 0 || d > INT_MAX) return std::nullopt;
      shape.push_back(static_cast<int>(d));
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// Describes what is at `path` when it cannot be a model file: missing, a directory, not a
// regular file or empty. Empty text when it is a non-empty regular file.
std::string file_problem(const fs::path& path, std::uintmax_t& size) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) return "is missing";
  if (fs::is_directory(status)) return "is a directory";
  if (!fs::is_regular_file(status)) return "is not a regular file";
  size = fs::file_size(path, error);
  if (error) return "cannot be read (" + error.message() + ")";
  if (size == 0) return "is empty";
  return "";
}

bool read_bytes(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Classes of the network's detection layers, as their classes= options give them (darknet's
// default of 20 where a layer leaves it out); empty when the layers disagree.
std::optional<int> darknet_classes(const std::vector<DarknetSection>& sections) {
  std::set<std::string> values;
  for (const DarknetSection& section : sections) {
    if (section.type != "yolo" && section.type != "region") continue;
    std::string value = "20";
    for (const auto& option : section.options) {
      if (option.first == "classes") {
        value = option.second;
        break;
      }
    }
    values.insert(value);
  }
  if (values.size() != 1) return std::nullopt;
  try {
    return std::stoi(*values.begin());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The size of the weights file a network reads in full: the header darknet writes today
// (version 0.2 and later: 20 bytes) and every parameter.
std::uint64_t weights_file_bytes(const DarknetNetwork& network) {
  return darknet_weights_header_bytes(0, 2) + 4 * network.parameter_floats;
}

// Which engine the library runs a darknet network on, and why, by the library's own rule:
// XNNPACK when it is built in and wanted and every layer maps, else OpenCV.
std::string darknet_engine_text(const std::vector<DarknetSection>& sections,
                                const DarknetNetwork& network) {
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  const bool built_in = true;
#else
  const bool built_in = false;
#endif
  if (opencv_engine_forced()) return "runs on OpenCV (FRAMELENS_ENGINE=opencv)";
  if (!built_in) return "runs on OpenCV (the library is built without XNNPACK)";
  const DarknetLowering lowering = lower_darknet_network(sections, network);
  if (!lowering.mapped()) return "runs on OpenCV (" + lowering.refusal + ")";
  return "runs on XNNPACK (every layer maps onto XNNPACK)";
}

struct CfgVerdict {
  ModelCheck check;
  std::optional<DarknetNetwork> network;  // set when the cfg is usable
};

CfgVerdict check_cfg(const ModelFile& file) {
  const Role role = Role::kDarknetCfg;
  const std::string prefix = prefix_of(file, role);
  CfgVerdict verdict;
  std::uintmax_t size = 0;
  const std::string problem = file_problem(file.path, size);
  if (!problem.empty()) {
    verdict.check.line = prefix + ": " + problem + ", but it must be " + role_expectation(role);
    return verdict;
  }
  if (size > kLargestCfgBytes) {
    verdict.check.line = prefix + ": is " + std::to_string(size) +
                         " bytes, far more than a network description, but it must be " +
                         role_expectation(role);
    return verdict;
  }
  std::string text;
  if (!read_bytes(file.path, text)) {
    verdict.check.line = prefix + ": cannot be read";
    return verdict;
  }
  try {
    const std::vector<DarknetSection> sections = split_darknet_sections(text);
    DarknetNetwork network = plan_darknet_network(sections);
    // The limits the library loads a network within, by the same code.
    check_darknet_limits(network);
    if (network.detection_layers == 0) {
      verdict.check.line =
          prefix + ": has no [yolo] or [region] layer, but it must be " + role_expectation(role);
      return verdict;
    }
    const std::optional<int> classes = darknet_classes(sections);
    verdict.check.line =
        prefix + ": OK: darknet network, input " + size_text({network.width, network.height}) +
        ", " + (classes ? std::to_string(*classes) : std::string("differing")) + " classes, " +
        std::to_string(network.detection_layers) + " detection layers, needs a weights file of " +
        std::to_string(weights_file_bytes(network)) + " bytes; " +
        darknet_engine_text(sections, network);
    verdict.check.usable = true;
    verdict.network = std::move(network);
  } catch (const std::runtime_error& error) {
    verdict.check.line = prefix + ": " + error.what();
  }
  return verdict;
}

ModelCheck check_weights(const ModelFile& file, const ModelFile* cfg_file,
                         const std::optional<DarknetNetwork>& network) {
  const Role role = Role::kDarknetWeights;
  const std::string prefix = prefix_of(file, role);
  ModelCheck check;
  std::uintmax_t size = 0;
  const std::string problem = file_problem(file.path, size);
  if (!problem.empty()) {
    check.line = prefix + ": " + problem + ", but it must be " + role_expectation(role);
    return check;
  }
  if (cfg_file == nullptr) {
    check.line = prefix +
                 ": not checked: a weights file is checked against its cfg (give "
                 "--yolo-cfg or --models)";
    return check;
  }
  if (!network) {
    check.line = prefix + ": not checked: its cfg " + cfg_file->path.string() + " is not usable";
    return check;
  }
  std::ifstream in(file.path, std::ios::binary);
  std::string header(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 12)), '\0');
  if (!in || !in.read(header.data(), static_cast<std::streamsize>(header.size()))) {
    check.line = prefix + ": cannot be read";
    return check;
  }
  try {
    const std::uint64_t needed = check_darknet_weights(*network, header, size);
    // The library would read the first `needed` bytes and ignore the rest; a longer file is
    // the weights of another network, whose detections would be noise.
    if (size != needed) {
      check.line = prefix + ": has " + std::to_string(size) + " bytes, but its cfg needs exactly " +
                   std::to_string(needed) + ": these are the weights of another network";
      return check;
    }
  } catch (const std::runtime_error& error) {
    check.line = prefix + ": " + error.what();
    return check;
  }
  check.line = prefix + ": OK: " + std::to_string(size) + " bytes, all the parameters of its cfg";
  check.usable = true;
  return check;
}

// An example of the three SCRFD tensors at stride 8 for this input, for messages.
std::string scrfd_example(cv::Size input) {
  const int64_t rows = (input.height + 7) / 8;
  const int64_t columns = (input.width + 7) / 8;
  const std::string grid = std::to_string(rows) + ", " + std::to_string(columns);
  const std::string cells = std::to_string(rows * columns * 2);
  return "[1, 2, " + grid + "], [1, 8, " + grid + "] and [1, 20, " + grid + "] maps, or [" + cells +
         ", 1], [" + cells + ", 4] and [" + cells + ", 10] rows, at stride 8 for " +
         size_text(input);
}

// What outputs whose sizes are left open still tell of an SCRFD model.
struct OpenScrfdLayout {
  int strides = 0;
  int anchors = 0;  // 0 when rows leave it open
};

// The values per anchor are the channels of NCHW maps or the columns of rows: A, 4A and 10A
// (maps, A anchors per cell) or 1, 4 and 10 (rows), once per stride.
std::optional<OpenScrfdLayout> open_scrfd_layout(const std::vector<OnnxValueInfo>& outputs) {
  std::map<int64_t, int> count_of_values;
  bool maps = false;
  for (const OnnxValueInfo& output : outputs) {
    if (!output.is_tensor || !output.has_shape) return std::nullopt;
    const std::vector<int64_t>& d = output.dims;
    if (d.size() == 4) {
      maps = true;
      if (d[1] <= 0) return std::nullopt;
      ++count_of_values[d[1]];
    } else if (d.size() == 2 || d.size() == 3) {
      if (d.back() <= 0) return std::nullopt;
      ++count_of_values[d.back()];
    } else {
      return std::nullopt;
    }
  }
  if (count_of_values.size() != 3) return std::nullopt;
  const int64_t anchors = count_of_values.begin()->first;
  const int strides = count_of_values.begin()->second;
  for (const int64_t values : {anchors, 4 * anchors, 10 * anchors}) {
    const auto found = count_of_values.find(values);
    if (found == count_of_values.end() || found->second != strides) return std::nullopt;
  }
  if (!maps && anchors != 1) return std::nullopt;
  return OpenScrfdLayout{strides, maps ? static_cast<int>(anchors) : 0};
}

ModelCheck check_face_outputs(const std::string& prefix, const OnnxGraphSignature& signature,
                              cv::Size input) {
  ModelCheck check;
  const std::string expected =
      "an SCRFD model with five landmarks has score, box and landmark outputs per stride, e.g. " +
      scrfd_example(input);
  const auto shapes = fixed_shapes(signature.outputs);
  if (!shapes) {
    // Exports with open sizes are shaped only when run; the values per anchor still show
    // whether score, box and landmark tensors are there.
    const std::optional<OpenScrfdLayout> layout = open_scrfd_layout(signature.outputs);
    if (!layout) {
      check.line = prefix + ": " + outputs_text(signature.outputs) + " but " + expected;
      return check;
    }
    check.line = prefix + ": OK: SCRFD face model, input " + size_text(input) +
                 ", 1 class (face) with 5 landmarks, " + std::to_string(layout->strides) +
                 " strides" +
                 (layout->anchors > 0 ? ", " + std::to_string(layout->anchors) + " anchors per cell"
                                      : std::string()) +
                 "; the file leaves its grid sizes open, so the library checks them as it loads it";
    check.usable = true;
    return check;
  }
  try {
    const std::vector<ScrfdLevel> levels = plan_scrfd_levels(*shapes, input);
    std::string strides;
    for (const ScrfdLevel& level : levels) {
      strides += (strides.empty() ? "" : ", ") + std::to_string(level.stride);
    }
    check.line = prefix + ": OK: SCRFD face model, input " + size_text(input) +
                 ", 1 class (face) with 5 landmarks, strides " + strides + ", " +
                 std::to_string(levels.front().anchors) + " anchors per cell";
    check.usable = true;
  } catch (const std::runtime_error& error) {
    // The reader's reason without its own list of the shapes: "SCRFD outputs ...: why".
    const std::string reason = error.what();
    const std::size_t colon = reason.find(": ");
    check.line = prefix + ": " + outputs_text(signature.outputs) + " but " + expected + " (" +
                 (colon == std::string::npos ? reason : reason.substr(colon + 2)) + ")";
  }
  return check;
}

bool looks_end_to_end(const OnnxGraphSignature& signature) {
  for (const OnnxValueInfo& output : signature.outputs) {
    if (output.name == "num_dets" || output.name == "det_boxes" ||
        (output.has_shape && output.dims.size() == 2 && output.dims.back() == 7)) {
      return true;
    }
  }
  return false;
}

ModelCheck check_parking_outputs(const std::string& prefix, const OnnxGraphSignature& signature,
                                 cv::Size input) {
  ModelCheck check;
  const std::string expected = "a YOLOv6 model has one output [1, N, " +
                               std::to_string(kCocoColumns) + "] (box, objectness and " +
                               std::to_string(kCocoClasses) + " COCO class scores per row)";
  const std::string hint = looks_end_to_end(signature)
                               ? "; this looks like the end-to-end export with NMS inside: "
                                 "export without --end2end"
                               : "";
  // The rows output, as the library finds it: the one output of [1, N, C] or [N, C] shape.
  std::vector<const OnnxValueInfo*> rows_outputs;
  for (const OnnxValueInfo& output : signature.outputs) {
    if (!output.is_tensor || !output.has_shape) continue;
    const std::vector<int64_t>& d = output.dims;
    const bool rows_shape = (d.size() == 3 && (d[0] == 1 || d[0] < 0)) || d.size() == 2;
    if (rows_shape && (d.back() < 0 || d.back() > kYolov6BoxColumns)) {
      rows_outputs.push_back(&output);
    }
  }
  if (rows_outputs.size() != 1) {
    check.line = prefix + ": " + outputs_text(signature.outputs) + " but " + expected + hint;
    return check;
  }
  const std::vector<int64_t>& dims = rows_outputs.front()->dims;
  const int64_t columns = dims.back();
  if (columns >= 0 && columns != kCocoColumns) {
    check.line = prefix + ": output " + dims_text(dims) + " but a YOLOv6 model has [1, N, " +
                 std::to_string(kCocoColumns) + "] (box, objectness and " +
                 std::to_string(kCocoClasses) + " COCO class scores per row)";
    return check;
  }
  check.usable = true;
  if (columns < 0 || dims[dims.size() - 2] < 0) {
    check.line = prefix + ": OK: YOLOv6 model, input " + size_text(input) + ", output " +
                 dims_text(dims) +
                 " left open by the file, so the library checks it when it loads it";
    return check;
  }
  check.line = prefix + ": OK: YOLOv6 model, input " + size_text(input) + ", " +
               std::to_string(kCocoClasses) + " classes, output " + dims_text(dims);
  return check;
}

// What the library refuses an ONNX network for once cv::dnn has read it: layer buffers past
// kMostOnnxActivationBytes for its input (the same check, by the same code, as at load).
// Nothing is allocated or run.
std::optional<std::string> onnx_limit_exceeded(const std::string& bytes, cv::Size input) {
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  } catch (const cv::Exception& error) {
    return "cv::dnn cannot import the model: " + error.msg;
  }
  try {
    check_planned_activations(net, {1, 3, input.height, input.width}, kMostOnnxActivationBytes,
                              "input " + size_text(input));
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// Which engine the library runs a usable ONNX file on, and why, by the library's own rule.
std::string engine_text(const std::string& bytes, cv::Size input) {
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  const bool built_in = true;
#else
  const bool built_in = false;
#endif
  OnnxEngineChoice choice;
  try {
    const OnnxGraph graph =
        read_onnx_graph(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    choice = choose_onnx_engine(graph, input, built_in, "the library is built without XNNPACK");
  } catch (const std::runtime_error& error) {
    choice = {OnnxEngine::kOpenCv, std::string("the graph cannot be read: ") + error.what()};
  }
  return std::string("runs on ") + engine_name(choice.engine) + " (" + choice.reason + ")";
}

ModelCheck check_onnx(const ModelFile& file, Role role) {
  const std::string prefix = prefix_of(file, role);
  const std::string must = std::string(", but it must be ") + role_expectation(role);
  ModelCheck check;
  std::uintmax_t size = 0;
  const std::string problem = file_problem(file.path, size);
  if (!problem.empty()) {
    check.line = prefix + ": " + problem + must;
    return check;
  }
  if (size > kLargestOnnxBytes) {
    check.line = prefix + ": is " + std::to_string(size) +
                 " bytes, more than an ONNX model can hold (2 GiB)" + must;
    return check;
  }
  std::string bytes;
  if (!read_bytes(file.path, bytes)) {
    check.line = prefix + ": cannot be read";
    return check;
  }
  OnnxGraphSignature signature;
  try {
    signature =
        read_onnx_signature(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } catch (const std::runtime_error& error) {
    check.line = prefix + ": is not an ONNX model (" + error.what() + ")" + must;
    return check;
  }
  cv::Size input;
  try {
    input = image_input_size(signature, {kOpenInputSize, kOpenInputSize}, "ONNX model");
  } catch (const std::runtime_error& error) {
    check.line = prefix + ": " + error.what() + must;
    return check;
  }
  check = role == Role::kFace ? check_face_outputs(prefix, signature, input)
                              : check_parking_outputs(prefix, signature, input);
  if (check.usable) {
    if (const auto exceeded = onnx_limit_exceeded(bytes, input)) {
      check.line = prefix + ": " + *exceeded;
      check.usable = false;
    }
  }
  if (check.usable) check.line += "; " + engine_text(bytes, input);
  return check;
}

}  // namespace

std::vector<ModelCheck> check_models(const std::vector<ModelFile>& files) {
  // The cfg first, so that the weights can be held against it wherever they are listed.
  const ModelFile* cfg_file = nullptr;
  std::optional<CfgVerdict> cfg;
  for (const ModelFile& file : files) {
    if (role_of(file) == Role::kDarknetCfg) {
      cfg_file = &file;
      cfg = check_cfg(file);
    }
  }
  std::vector<ModelCheck> checks;
  for (const ModelFile& file : files) {
    const Role role = role_of(file);
    switch (role) {
      case Role::kDarknetCfg:
        checks.push_back(cfg->check);
        break;
      case Role::kDarknetWeights:
        checks.push_back(
            check_weights(file, cfg_file, cfg ? cfg->network : std::optional<DarknetNetwork>()));
        break;
      case Role::kFace:
      case Role::kParking:
        checks.push_back(check_onnx(file, role));
        break;
    }
  }
  return checks;
}

bool all_usable(const std::vector<ModelCheck>& checks) {
  return std::all_of(checks.begin(), checks.end(),
                     [](const ModelCheck& check) { return check.usable; });
}

}  // namespace framelens::app
