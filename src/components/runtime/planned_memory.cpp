#include "components/runtime/planned_memory.h"

#include <stdexcept>

#include "components/runtime/model_file.h"

namespace framelens {

std::uint64_t check_planned_activations(const cv::dnn::Net& net,
                                        const std::vector<int>& input_shape,
                                        std::uint64_t most_bytes, const std::string& what) {
  std::size_t weights = 0;
  std::size_t blobs = 0;
  try {
    // Shape inference only: nothing is allocated.
    net.getMemoryConsumption(cv::dnn::MatShape(input_shape), weights, blobs);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(what + ": the network's layers do not fit its input: " + e.msg);
  }
  if (blobs > most_bytes) {
    throw std::runtime_error(what + ": a forward would need " + describe_bytes(blobs) +
                             " of layer buffers, more than the " + describe_bytes(most_bytes) +
                             " a model may take");
  }
  return blobs;
}

}  // namespace framelens
