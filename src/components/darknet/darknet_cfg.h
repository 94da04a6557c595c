// Reading a darknet network description (.cfg) far enough to know the network's input size,
// the shape of every layer and how many parameters its .weights file must hold.
//
// cv::dnn::readNetFromDarknet accepts truncated or empty weights files without complaint (the
// missing parameters are left as whatever the buffers held), so the loader checks the file's size
// against what the cfg asks for before it hands both to OpenCV.
#ifndef FRAMELENS_COMPONENTS_DARKNET_CFG_H
#define FRAMELENS_COMPONENTS_DARKNET_CFG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "components/runtime/model_file.h"

namespace framelens {

// One [section] of a cfg: its lower-case name and its key=value options in file order.
struct DarknetSection {
  std::string type;
  std::vector<std::pair<std::string, std::string>> options;
  int line = 0;  // 1-based line of the [section] header, for messages
};

// What the network makes of one layer (the sections after [net], numbered from 0 as darknet's
// route and shortcut references count them).
struct DarknetLayer {
  std::string type;
  int out_width = 0;
  int out_height = 0;
  int out_channels = 0;
  std::uint64_t parameter_floats = 0;  // float32 values this layer reads from the weights file
};

struct DarknetNetwork {
  int width = 0;  // network input, from [net]
  int height = 0;
  int channels = 0;
  std::vector<DarknetLayer> layers;
  std::uint64_t parameter_floats = 0;  // sum over the layers
  int detection_layers = 0;            // [yolo] and [region] layers
};

// Splits cfg text into sections. Whitespace inside lines is ignored, lines starting with '#' or
// ';' are comments and so is the rest of a line after either character. Throws
// std::runtime_error for an option before the first section or a line that is neither a
// section, an option nor a comment.
std::vector<DarknetSection> split_darknet_sections(const std::string& text);

// Walks the layers and works out their shapes and parameter counts. Throws std::runtime_error
// when the cfg is empty, does not start with [net] (or [network]), has no positive width and
// height, names a layer type this loader does not know, refers to a layer that does not exist,
// or has options that cannot describe a network (groups not dividing the channels, a
// non-numeric value, a layer without output).
DarknetNetwork plan_darknet_network(const std::vector<DarknetSection>& sections);

// split_darknet_sections and plan_darknet_network in one step.
DarknetNetwork parse_darknet_cfg(const std::string& text);

// Reads and parses a cfg file; errors name the file. The file is refused before it is read
// when it is not a regular file (a FIFO, a device, a directory) or has more than
// kMostDarknetCfgBytes.
DarknetNetwork read_darknet_cfg(const std::string& path);
// The same, also handing back the text that was read, so that the network is built from the
// very bytes that were checked.
DarknetNetwork read_darknet_cfg(const std::string& path, std::string& text);

// Real cfgs take a few KB (yolov4.cfg 12 KB); a few MB is already far more than any network.
constexpr std::uint64_t kMostDarknetCfgBytes = std::uint64_t{4} << 20;
// Weights a network may ask for: YOLOv4 needs 246 MiB, the largest darknet models about 1 GiB.
constexpr std::uint64_t kMostDarknetParameterBytes = std::uint64_t{2} << 30;
// Float32 outputs of every layer together, the input included, as the plan lays them out
// (YOLOv4 at 608 x 608: 660 MiB; cv::dnn reuses buffers, so its resident share is smaller).
constexpr std::uint64_t kMostDarknetActivationBytes = std::uint64_t{4} << 30;

// The bytes of float32 outputs of the input and every layer together; saturates at
// UINT64_MAX.
std::uint64_t darknet_activation_bytes(const DarknetNetwork& network);

// Throws std::runtime_error unless the network can run in this process: input sides of at most
// kLargestInputSide, at most kMostDarknetParameterBytes of weights and
// kMostDarknetActivationBytes of layer outputs. Checked before anything is built.
void check_darknet_limits(const DarknetNetwork& network);

// Size of the weights file header: three int32 (major, minor, revision), then the count of
// images seen during training, a uint64 when major * 10 + minor >= 2 (and both below 1000), a
// uint32 otherwise.
std::uint64_t darknet_weights_header_bytes(std::int32_t major, std::int32_t minor);

// Throws std::runtime_error unless a weights file of file_size bytes whose first bytes are
// `prefix` (at least its first 12 bytes when the file has them) holds every parameter `network`
// needs. Longer files are accepted, as darknet and OpenCV read only what they need. Returns
// how many bytes of the file the network reads (header and parameters).
std::uint64_t check_darknet_weights(const DarknetNetwork& network, const std::string& prefix,
                                    std::uint64_t file_size);

// check_darknet_weights on a file, opened as ModelFile does (a FIFO or device is refused
// without blocking); errors name the file. Returns the bytes the network reads.
std::uint64_t check_darknet_weights_file(const DarknetNetwork& network, const std::string& path);
// The same on a file already open.
std::uint64_t check_darknet_weights_file(const DarknetNetwork& network, const ModelFile& file,
                                         const std::string& path);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_CFG_H
