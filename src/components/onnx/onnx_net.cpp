#include "components/onnx/onnx_net.h"

#include <stdexcept>

#include "components/runtime/model_file.h"
#include "components/runtime/network_limits.h"
#include "components/runtime/planned_memory.h"

namespace framelens {
namespace {

std::vector<int> shape_of(const cv::Mat& m) {
  return std::vector<int>(m.size.p, m.size.p + m.dims);
}

}  // namespace

OnnxNet load_onnx_net(const std::string& path, InferenceTarget target, const std::string& what,
                      cv::Size fallback_input) {
  const std::vector<unsigned char> bytes = read_model_file(path, kMostOnnxModelBytes, what);
  OnnxNet model;
  try {
    model.signature = read_onnx_signature(bytes.data(), bytes.size());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
  // An input that no camera could afford is refused before cv::dnn builds anything.
  const cv::Size input_size = image_input_size(model.signature, fallback_input, what);
  return load_onnx_bytes(bytes, std::move(model.signature), input_size, target, what);
}

OnnxNet load_onnx_bytes(const std::vector<unsigned char>& bytes, OnnxGraphSignature signature,
                        cv::Size input_size, InferenceTarget target, const std::string& what) {
  OnnxNet model;
  model.signature = std::move(signature);
  model.input_size = input_size;
  try {
    model.net = cv::dnn::readNetFromONNX(bytes);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(what + ": cv::dnn cannot import the model: " + e.msg);
  }
  if (model.net.empty()) throw std::runtime_error(what + ": the model has no layers");
  check_planned_activations(model.net, {1, 3, model.input_size.height, model.input_size.width},
                            kMostOnnxActivationBytes, what);
  model.net.setPreferableBackend(target.backend);
  model.net.setPreferableTarget(target.target);
  model.output_names = model.net.getUnconnectedOutLayersNames();
  if (model.output_names.empty()) throw std::runtime_error(what + ": the model has no outputs");
  return model;
}

void run_onnx_net(OnnxNet& model, const cv::Mat& blob, std::vector<cv::Mat>& outputs,
                  const std::string& what) {
  try {
    model.net.setInput(blob);
    model.net.forward(outputs, model.output_names);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(what + ": the network fails to run: " + e.msg);
  }
}

std::vector<std::vector<int>> float_output_shapes(const std::vector<cv::Mat>& outputs,
                                                  const std::string& what) {
  std::vector<std::vector<int>> shapes;
  shapes.reserve(outputs.size());
  for (const cv::Mat& m : outputs) {
    if (m.depth() != CV_32F || m.channels() != 1 || !m.isContinuous()) {
      throw std::runtime_error(what + ": an output is not a float tensor");
    }
    shapes.push_back(shape_of(m));
  }
  return shapes;
}

void expect_output_shapes(const std::vector<cv::Mat>& outputs,
                          const std::vector<std::vector<int>>& shapes, const std::string& what) {
  bool same = outputs.size() == shapes.size();
  for (std::size_t i = 0; same && i < outputs.size(); ++i) {
    const cv::Mat& m = outputs[i];
    same = m.type() == CV_32F && m.isContinuous() && shape_of(m) == shapes[i];
  }
  if (!same) throw std::runtime_error(what + ": the outputs changed shape since the model loaded");
}

}  // namespace framelens
