// What cv::dnn plans to allocate for a network's forward, asked before anything is allocated.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_PLANNED_MEMORY_H
#define FRAMELENS_COMPONENTS_RUNTIME_PLANNED_MEMORY_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

namespace framelens {

// cv::dnn's count of the layer buffers a forward of `input_shape` needs. Throws
// std::runtime_error starting with `what` when the layers cannot be shaped for that input (the
// network could not run) or the count passes most_bytes.
std::uint64_t check_planned_activations(const cv::dnn::Net& net,
                                        const std::vector<int>& input_shape,
                                        std::uint64_t most_bytes, const std::string& what);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_PLANNED_MEMORY_H
