#include "components/darknet/darknet_engine_net.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_graph.h"
#include "components/runtime/engine_choice.h"
#include "components/xnnpack/nhwc_network.h"

namespace framelens {

DarknetEngineChoice choose_darknet_engine(const DarknetLowering& lowering, bool cpu_target) {
  DarknetEngineChoice choice;
  if (opencv_engine_forced()) {
    choice.reason = "FRAMELENS_ENGINE=opencv";
  } else if (!nhwc::engine_available()) {
    choice.reason = "the XNNPACK engine is not available: " + nhwc::engine_unavailable_reason();
  } else if (!cpu_target) {
    choice.reason = "the inference target is not the CPU";
  } else if (!lowering.mapped()) {
    choice.reason = lowering.refusal;
  } else {
    choice.xnnpack = true;
  }
  return choice;
}

DarknetEngineNet::DarknetEngineNet(const DarknetFiles& files, nhwc::SharedWeights* shared_weights) {
  DarknetGraph graph;
  {
    const std::vector<unsigned char> bytes = files.weights->read_prefix(files.weights_needed);
    std::int32_t version[2] = {0, 0};
    std::memcpy(version, bytes.data(), sizeof version);
    const std::uint64_t header = darknet_weights_header_bytes(version[0], version[1]);
    std::vector<float> parameters(static_cast<std::size_t>(files.plan.parameter_floats));
    std::memcpy(parameters.data(), bytes.data() + header, parameters.size() * sizeof(float));
    try {
      graph = build_darknet_graph(files.lowering, files.plan, parameters.data());
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(files.cfg_path + ": " + error.what());
    }
  }
  network_ = std::make_unique<nhwc::Network>(graph.graph, files.cfg_path + ": ",
                                             kMostDarknetActivationBytes,
                                             nhwc::kMostNetworkIndirectionBytes, shared_weights);
  for (std::size_t i = 0; i < graph.heads.size(); ++i) {
    const nhwc::Shape shape = network_->output_shape(i);
    // The engine's output memory is the instance's own; the decoder only reads it.
    heads_.emplace_back(static_cast<int>(shape.elements() / graph.heads[i].row_length()),
                        graph.heads[i].row_length(), CV_32F,
                        const_cast<float*>(network_->output(i)));
  }
}

DarknetEngineNet::~DarknetEngineNet() = default;

float* DarknetEngineNet::input() {
  return network_->input();
}

void DarknetEngineNet::run() {
  network_->run();
}

void DarknetEngineNet::run(DarknetInput& input, const cv::Mat& frame, const HeadsRead& read) {
  float* const tensor = network_->input();
  network_->run(
      [&](const nhwc::HostOp::Parallel& parallel, std::size_t threads) {
        input.prepare_channels_last(frame, tensor, parallel, threads);
      },
      read);
}

}  // namespace framelens
