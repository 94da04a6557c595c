#include "components/darknet/darknet_cfg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "components/runtime/network_limits.h"

namespace framelens {

namespace {

constexpr std::uint64_t kFloatBytes = 4;
constexpr std::uint64_t kHeaderIntsBytes = 12;  // major, minor, revision

// More parameters than this (4 EiB of weights) describe no file: the limit keeps every count
// and the weights file size that follows from it within 64 bits.
constexpr std::uint64_t kMostParameterFloats = std::uint64_t{1} << 60;

// a * b + c for counts up to kMostParameterFloats; false when the result would pass it.
bool add_product(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  if (a != 0 && b > kMostParameterFloats / a) return false;
  const std::uint64_t product = a * b;
  if (c > kMostParameterFloats - product) return false;
  out = product + c;
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads the options of one section, with the first occurrence of a key winning as in darknet.
class Options {
 public:
  // index: the layer's number, or -1 for [net].
  Options(const DarknetSection& section, int index) : section_(section), index_(index) {}

  const std::string* find(const char* key) const {
    for (const auto& option : section_.options) {
      if (option.first == key) return &option.second;
    }
    return nullptr;
  }

  int integer(const char* key, int fallback) const {
    const std::string* value = find(key);
    return value ? parse_int(key, *value) : fallback;
  }

  std::vector<int> integers(const char* key) const {
    const std::string* value = find(key);
    if (!value || value->empty()) fail(std::string("needs ") + key + "=");
    std::vector<int> result;
    std::size_t start = 0;
    while (start <= value->size()) {
      const std::size_t comma = std::min(value->find(',', start), value->size());
      const std::string item = value->substr(start, comma - start);
      if (!item.empty()) result.push_back(parse_int(key, item));
      start = comma + 1;
    }
    if (result.empty()) fail(std::string("needs ") + key + "=");
    return result;
  }

  int parse_int(const char* key, const std::string& text) const {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value > 1000000000L ||
        value < -1000000000L) {
      fail(std::string(key) + "=" + text + " is not a whole number");
    }
    return static_cast<int>(value);
  }

  [[noreturn]] void fail(const std::string& what) const {
    std::ostringstream message;
    message << "darknet cfg line " << section_.line << ": ";
    if (index_ >= 0) message << "layer " << index_ << " ";
    message << "[" << section_.type << "] " << what;
    throw std::runtime_error(message.str());
  }

 private:
  const DarknetSection& section_;
  int index_;
};

bool is_one_of(const std::string& type, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (type == name) return true;
  }
  return false;
}

}  // namespace

std::vector<DarknetSection> split_darknet_sections(const std::string& text) {
  std::vector<DarknetSection> sections;
  std::istringstream in(text);
  std::string raw;
  int line_number = 0;
  while (std::getline(in, raw)) {
    ++line_number;
    const std::size_t comment = raw.find_first_of("#;");
    if (comment != std::string::npos) raw.erase(comment);
    std::string line;
    for (char c : raw) {
      if (!std::isspace(static_cast<unsigned char>(c))) line.push_back(c);
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        throw std::runtime_error("darknet cfg line " + std::to_string(line_number) +
                                 ": malformed section header " + line);
      }
      DarknetSection section;
      section.type = lower(line.substr(1, line.size() - 2));
      section.line = line_number;
      sections.push_back(std::move(section));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw std::runtime_error("darknet cfg line " + std::to_string(line_number) +
                               ": expected key=value, got " + line);
    }
    if (sections.empty()) {
      throw std::runtime_error("darknet cfg line " + std::to_string(line_number) +
                               ": option before the first [section]");
    }
    sections.back().options.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return sections;
}

DarknetNetwork plan_darknet_network(const std::vector<DarknetSection>& sections) {
  if (sections.empty()) throw std::runtime_error("darknet cfg is empty");
  if (!is_one_of(sections.front().type, {"net", "network"})) {
    throw std::runtime_error("darknet cfg does not start with [net]");
  }
  DarknetNetwork network;
  const Options net(sections.front(), -1);
  network.width = net.integer("width", 0);
  network.height = net.integer("height", 0);
  network.channels = net.integer("channels", 3);
  if (network.width <= 0 || network.height <= 0 || network.channels <= 0) {
    throw std::runtime_error("darknet cfg: [net] needs a positive width, height and channels");
  }
  if (sections.size() == 1) throw std::runtime_error("darknet cfg has no layers after [net]");

  int in_w = network.width;
  int in_h = network.height;
  int in_c = network.channels;
  for (std::size_t s = 1; s < sections.size(); ++s) {
    const int index = static_cast<int>(s) - 1;
    const DarknetSection& section = sections[s];
    const Options options(section, index);
    const std::string& type = section.type;
    // Route, shortcut and attention layers name earlier layers, counted from 0 after [net] or
    // backwards from this one.
    auto reference = [&](int ref) -> const DarknetLayer& {
      const int target = ref >= 0 ? ref : index + ref;
      if (target < 0 || target >= index) {
        options.fail("refers to layer " + std::to_string(ref) + ", which is not before it");
      }
      return network.layers[static_cast<std::size_t>(target)];
    };
    auto positive = [&](const char* key, int fallback) {
      const int value = options.integer(key, fallback);
      if (value <= 0) options.fail(std::string(key) + " must be positive");
      return value;
    };

    // Sizes are worked out in 64 bits and must then fit an int (checked below): options of up
    // to a billion would overflow int arithmetic.
    std::int64_t out_w = in_w;
    std::int64_t out_h = in_h;
    std::int64_t out_c = in_c;
    auto parameters = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
      std::uint64_t count = 0;
      if (!add_product(a, b, c, count)) options.fail("needs more parameters than any weights file");
      return count;
    };

    DarknetLayer layer;
    layer.type = type;

    if (is_one_of(type, {"convolutional", "conv"})) {
      const int filters = positive("filters", 1);
      const int size = positive("size", 1);
      const int stride = positive("stride", 1);
      const int stride_x = positive("stride_x", stride);
      const int stride_y = positive("stride_y", stride);
      const int groups = positive("groups", 1);
      const bool batch_normalize = options.integer("batch_normalize", 0) != 0;
      const int padding = options.integer("pad", 0) ? size / 2 : options.integer("padding", 0);
      if (in_c % groups != 0) {
        options.fail("groups=" + std::to_string(groups) + " does not divide its " +
                     std::to_string(in_c) + " input channels");
      }
      out_w = (std::int64_t{in_w} + 2 * std::int64_t{padding} - size) / stride_x + 1;
      out_h = (std::int64_t{in_h} + 2 * std::int64_t{padding} - size) / stride_y + 1;
      out_c = filters;
      const std::uint64_t n = static_cast<std::uint64_t>(filters);
      const std::uint64_t window =
          static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size);
      const std::uint64_t per_filter =
          parameters(static_cast<std::uint64_t>(in_c / groups), window, 0);
      layer.parameter_floats = parameters(n, per_filter, (batch_normalize ? 4 : 1) * n);
    } else if (is_one_of(type, {"connected", "conn"})) {
      const std::uint64_t outputs = static_cast<std::uint64_t>(positive("output", 1));
      const bool batch_normalize = options.integer("batch_normalize", 0) != 0;
      const std::uint64_t inputs =
          parameters(static_cast<std::uint64_t>(in_w) * static_cast<std::uint64_t>(in_h),
                     static_cast<std::uint64_t>(in_c), 0);
      out_w = 1;
      out_h = 1;
      out_c = static_cast<std::int64_t>(outputs);
      layer.parameter_floats = parameters(outputs, inputs, (batch_normalize ? 4 : 1) * outputs);
    } else if (is_one_of(type, {"maxpool", "max"})) {
      const int stride = positive("stride", 1);
      const int stride_x = positive("stride_x", stride);
      const int stride_y = positive("stride_y", stride);
      const int size = positive("size", stride);
      const int padding = options.integer("padding", size - 1);
      out_w = (std::int64_t{in_w} + padding - size) / stride_x + 1;
      out_h = (std::int64_t{in_h} + padding - size) / stride_y + 1;
      if (options.integer("maxpool_depth", 0)) out_c = positive("out_channels", 1);
    } else if (is_one_of(type, {"avgpool", "avg"})) {
      out_w = 1;
      out_h = 1;
    } else if (type == "route") {
      const std::vector<int> refs = options.integers("layers");
      const int groups = positive("groups", 1);
      const int group_id = options.integer("group_id", 0);
      if (group_id < 0 || group_id >= groups) options.fail("group_id is not below groups");
      std::int64_t channels = 0;
      for (std::size_t r = 0; r < refs.size(); ++r) {
        const DarknetLayer& from = reference(refs[r]);
        if (r == 0) {
          out_w = from.out_width;
          out_h = from.out_height;
        }
        channels += from.out_channels;
      }
      if (channels % groups != 0) {
        options.fail("groups=" + std::to_string(groups) + " does not divide its " +
                     std::to_string(channels) + " channels");
      }
      out_c = channels / groups;
    } else if (type == "shortcut") {
      for (int ref : options.integers("from")) reference(ref);
      const std::string* weights_type = options.find("weights_type");
      if (weights_type && *weights_type != "none") {
        options.fail("weights_type=" + *weights_type + " is not supported");
      }
    } else if (is_one_of(type, {"scale_channels", "sam"})) {
      const std::vector<int> refs = options.integers("from");
      if (refs.size() != 1) options.fail("needs exactly one from= layer");
      const DarknetLayer& from = reference(refs.front());
      out_w = from.out_width;
      out_h = from.out_height;
      out_c = from.out_channels;
    } else if (type == "upsample") {
      const std::int64_t stride = options.integer("stride", 2);
      if (stride == 0) options.fail("stride must not be 0");
      out_w = stride > 0 ? in_w * stride : in_w / -stride;
      out_h = stride > 0 ? in_h * stride : in_h / -stride;
    } else if (type == "reorg") {
      const std::int64_t stride = positive("stride", 1);
      out_w = in_w / stride;
      out_h = in_h / stride;
      // Both factors up to a billion; the first product alone may already be too large.
      out_c = in_c * stride <= INT_MAX ? in_c * stride * stride : std::int64_t{INT_MAX} + 1;
    } else if (is_one_of(type, {"yolo", "region"})) {
      ++network.detection_layers;
    } else if (is_one_of(type, {"dropout", "softmax", "soft"})) {
      // Same shape as the input, no parameters.
    } else {
      options.fail("is a layer type this loader does not know");
    }

    if (out_w <= 0 || out_h <= 0 || out_c <= 0) {
      options.fail("has no output (its input is " + std::to_string(in_w) + "x" +
                   std::to_string(in_h) + "x" + std::to_string(in_c) + ")");
    }
    if (out_w > INT_MAX || out_h > INT_MAX || out_c > INT_MAX) {
      options.fail("has an output too large for any network (its input is " + std::to_string(in_w) +
                   "x" + std::to_string(in_h) + "x" + std::to_string(in_c) + ")");
    }
    layer.out_width = static_cast<int>(out_w);
    layer.out_height = static_cast<int>(out_h);
    layer.out_channels = static_cast<int>(out_c);
    network.parameter_floats = parameters(network.parameter_floats, 1, layer.parameter_floats);
    in_w = layer.out_width;
    in_h = layer.out_height;
    in_c = layer.out_channels;
    network.layers.push_back(std::move(layer));
  }
  return network;
}

DarknetNetwork parse_darknet_cfg(const std::string& text) {
  return plan_darknet_network(split_darknet_sections(text));
}

DarknetNetwork read_darknet_cfg(const std::string& path) {
  std::string text;
  return read_darknet_cfg(path, text);
}

DarknetNetwork read_darknet_cfg(const std::string& path, std::string& text) {
  const std::vector<unsigned char> bytes =
      read_model_file(path, kMostDarknetCfgBytes, "darknet cfg " + path);
  text.assign(bytes.begin(), bytes.end());
  try {
    return parse_darknet_cfg(text);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

std::uint64_t darknet_activation_bytes(const DarknetNetwork& network) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Sides and channels are below 2^31 each, so a product of two fits; the third may not.
  auto floats = [](int w, int h, int c) -> std::uint64_t {
    const std::uint64_t area = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    const auto channels = static_cast<std::uint64_t>(c);
    return channels != 0 && area > most / channels ? most : area * channels;
  };
  std::uint64_t total = floats(network.width, network.height, network.channels);
  for (const DarknetLayer& layer : network.layers) {
    const std::uint64_t layer_floats =
        floats(layer.out_width, layer.out_height, layer.out_channels);
    total = layer_floats > most - total ? most : total + layer_floats;
  }
  return total > most / kFloatBytes ? most : total * kFloatBytes;
}

void check_darknet_limits(const DarknetNetwork& network) {
  if (network.width > kLargestInputSide || network.height > kLargestInputSide) {
    throw std::runtime_error("darknet cfg: network input " + std::to_string(network.width) + "x" +
                             std::to_string(network.height) + " has a side above " +
                             std::to_string(kLargestInputSide));
  }
  if (network.parameter_floats > kMostDarknetParameterBytes / kFloatBytes) {
    throw std::runtime_error("darknet cfg: the network needs " +
                             describe_bytes(network.parameter_floats * kFloatBytes) +
                             " of weights, more than the " +
                             describe_bytes(kMostDarknetParameterBytes) + " a model may take");
  }
  const std::uint64_t activations = darknet_activation_bytes(network);
  if (activations > kMostDarknetActivationBytes) {
    throw std::runtime_error("darknet cfg: the layers' outputs take " +
                             describe_bytes(activations) + ", more than the " +
                             describe_bytes(kMostDarknetActivationBytes) + " a model may take");
  }
}

std::uint64_t darknet_weights_header_bytes(std::int32_t major, std::int32_t minor) {
  const bool long_seen =
      major < 1000 && minor < 1000 && static_cast<std::int64_t>(major) * 10 + minor >= 2;
  return kHeaderIntsBytes + (long_seen ? 8 : 4);
}

std::uint64_t check_darknet_weights(const DarknetNetwork& network, const std::string& prefix,
                                    std::uint64_t file_size) {
  if (file_size < kHeaderIntsBytes) {
    throw std::runtime_error("darknet weights file has " + std::to_string(file_size) +
                             " bytes, too few for its header");
  }
  if (prefix.size() < kHeaderIntsBytes) {
    throw std::invalid_argument("check_darknet_weights needs the file's first 12 bytes");
  }
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::memcpy(&major, prefix.data(), sizeof major);
  std::memcpy(&minor, prefix.data() + 4, sizeof minor);
  const std::uint64_t header = darknet_weights_header_bytes(major, minor);
  // A network of more parameters than 64 bits of file size can describe fits no file.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (network.parameter_floats > (most - header) / kFloatBytes) {
    throw std::runtime_error("darknet weights: the cfg needs " +
                             std::to_string(network.parameter_floats) +
                             " float32 parameters, more than any file holds");
  }
  const std::uint64_t needed = header + kFloatBytes * network.parameter_floats;
  if (file_size < needed) {
    throw std::runtime_error("darknet weights file has " + std::to_string(file_size) +
                             " bytes; the cfg needs " + std::to_string(needed) + " (a " +
                             std::to_string(header) + "-byte header and " +
                             std::to_string(network.parameter_floats) + " float32 parameters)");
  }
  return needed;
}

std::uint64_t check_darknet_weights_file(const DarknetNetwork& network, const std::string& path) {
  const ModelFile file(path, std::numeric_limits<std::uint64_t>::max(), "darknet weights " + path);
  return check_darknet_weights_file(network, file, path);
}

std::uint64_t check_darknet_weights_file(const DarknetNetwork& network, const ModelFile& file,
                                         const std::string& path) {
  const std::vector<unsigned char> head = file.read_prefix(kHeaderIntsBytes);
  try {
    return check_darknet_weights(network, std::string(head.begin(), head.end()), file.size());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace framelens
