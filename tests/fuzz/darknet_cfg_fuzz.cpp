// Darknet cfg text from the input. Splitting and planning must give a network or a
// std::runtime_error (no other exception, no overflow: the build traps on it). A network must
// agree with the cfg: one layer per section after [net], of its type, each with an output, the
// shapes and parameter counts of the layers that have them as worked out here in wide integers
// from the options (the first occurrence of a key wins), the network's count their exact sum,
// and the detection layers counted. The weights check must then accept a file of exactly the
// header and parameters it needs, or more, and refuse one byte fewer, for several versions in
// the header; a parameter count too large for any file is refused at every size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/darknet/darknet_cfg.h"
#include "fuzz_support.h"

namespace {

using framelens::DarknetLayer;
using framelens::DarknetNetwork;
using framelens::DarknetSection;
using Wide = __int128;

using framelens::fuzz::require;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What the splitting promises: lower-case section names, options without spaces or comments.
void check_sections(const std::vector<DarknetSection>& sections) {
  int line = 0;
  for (const DarknetSection& s : sections) {
    require(s.line > line);
    line = s.line;
    require(!s.type.empty());
    for (char c : s.type) require(!is_space(c) && !(c >= 'A' && c <= 'Z') && c != '#' && c != ';');
    for (const auto& [key, value] : s.options) {
      require(!key.empty() && key.find('=') == std::string::npos);
      for (char c : key + value) require(!is_space(c) && c != '#' && c != ';');
    }
  }
}

// The options of one section as the planner reads them; only called for keys the planner has
// read and accepted, so each value is a whole number.
struct Options {
  const DarknetSection& section;
  Wide get(const char* key, Wide fallback) const {
    for (const auto& [k, v] : section.options) {
      if (k == key) return std::strtoll(v.c_str(), nullptr, 10);
    }
    return fallback;
  }
};

// The numbers of a comma-separated list, empty items skipped.
std::vector<Wide> numbers(const std::string& list) {
  std::vector<Wide> result;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start)
      result.push_back(std::strtoll(list.substr(start, comma - start).c_str(), nullptr, 10));
    start = comma + 1;
  }
  return result;
}

// The layer's shape and parameter count from its options and its input (sizes truncate toward
// zero in division, as darknet's do).
void check_layer(const DarknetSection& section, const std::vector<DarknetLayer>& layers,
                 std::size_t index, Wide in_w, Wide in_h, Wide in_c) {
  const DarknetLayer& layer = layers[index];
  const Options o{section};
  const std::string& t = section.type;
  Wide w = in_w, h = in_h, c = in_c, parameters = 0;
  if (t == "convolutional" || t == "conv") {
    const Wide filters = o.get("filters", 1), size = o.get("size", 1);
    const Wide stride = o.get("stride", 1);
    const Wide sx = o.get("stride_x", stride), sy = o.get("stride_y", stride);
    const Wide groups = o.get("groups", 1);
    const bool bn = o.get("batch_normalize", 0) != 0;
    const Wide pad = o.get("pad", 0) ? size / 2 : o.get("padding", 0);
    w = (in_w + 2 * pad - size) / sx + 1;
    h = (in_h + 2 * pad - size) / sy + 1;
    c = filters;
    parameters = filters * (in_c / groups) * size * size + filters + (bn ? 3 * filters : 0);
  } else if (t == "connected" || t == "conn") {
    const Wide outputs = o.get("output", 1);
    const bool bn = o.get("batch_normalize", 0) != 0;
    w = h = 1;
    c = outputs;
    parameters = outputs * (in_w * in_h * in_c) + outputs + (bn ? 3 * outputs : 0);
  } else if (t == "maxpool" || t == "max") {
    const Wide stride = o.get("stride", 1);
    const Wide sx = o.get("stride_x", stride), sy = o.get("stride_y", stride);
    const Wide size = o.get("size", stride);
    const Wide padding = o.get("padding", size - 1);
    w = (in_w + padding - size) / sx + 1;
    h = (in_h + padding - size) / sy + 1;
    if (o.get("maxpool_depth", 0)) c = o.get("out_channels", 1);
  } else if (t == "avgpool" || t == "avg") {
    w = h = 1;
  } else if (t == "upsample") {
    const Wide stride = o.get("stride", 2);
    w = stride > 0 ? in_w * stride : in_w / -stride;
    h = stride > 0 ? in_h * stride : in_h / -stride;
  } else if (t == "reorg") {
    const Wide stride = o.get("stride", 1);
    w = in_w / stride;
    h = in_h / stride;
    c = in_c * stride * stride;
  } else if (t == "route" || t == "scale_channels" || t == "sam") {
    // The shape of the layers named, counted from 0 or back from this one; a route joins their
    // channels and takes one of `groups` parts.
    std::string list;
    for (const auto& [k, v] : section.options) {
      if (k == (t == "route" ? "layers" : "from")) {
        list = v;
        break;
      }
    }
    c = 0;
    const std::vector<Wide> refs = numbers(list);
    require(!refs.empty());
    for (std::size_t r = 0; r < refs.size(); ++r) {
      const Wide target = refs[r] >= 0 ? refs[r] : static_cast<Wide>(index) + refs[r];
      require(target >= 0 && target < static_cast<Wide>(index));
      const DarknetLayer& from = layers[static_cast<std::size_t>(target)];
      if (r == 0) w = from.out_width, h = from.out_height;
      c += from.out_channels;
    }
    if (t == "route") c /= o.get("groups", 1);
  }  // every other layer keeps the shape of its input and has no parameters
  require(layer.out_width == w && layer.out_height == h && layer.out_channels == c);
  require(layer.parameter_floats == parameters);
}

void check_network(const std::vector<DarknetSection>& sections, const DarknetNetwork& n) {
  require(n.width > 0 && n.height > 0 && n.channels > 0);
  require(sections.size() >= 2 && n.layers.size() == sections.size() - 1);
  Wide in_w = n.width, in_h = n.height, in_c = n.channels, total = 0;
  int detection_layers = 0;
  for (std::size_t i = 0; i < n.layers.size(); ++i) {
    const DarknetLayer& layer = n.layers[i];
    const DarknetSection& section = sections[i + 1];
    require(layer.type == section.type);
    require(layer.out_width > 0 && layer.out_height > 0 && layer.out_channels > 0);
    check_layer(section, n.layers, i, in_w, in_h, in_c);
    total += layer.parameter_floats;
    if (section.type == "yolo" || section.type == "region") ++detection_layers;
    in_w = layer.out_width;
    in_h = layer.out_height;
    in_c = layer.out_channels;
  }
  require(n.parameter_floats == total);
  require(n.detection_layers == detection_layers);
}

std::string header(std::int32_t major, std::int32_t minor) {
  std::string bytes(12, '\0');
  std::memcpy(&bytes[0], &major, 4);
  std::memcpy(&bytes[4], &minor, 4);
  return bytes;
}

bool accepts(const DarknetNetwork& n, const std::string& prefix, std::uint64_t file_size) {
  try {
    framelens::check_darknet_weights(n, prefix, file_size);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  } catch (...) {
    std::abort();
  }
}

void check_weights(const DarknetNetwork& n) {
  const std::int32_t versions[][2] = {{0, 1},
                                      {0, 2},
                                      {1, 0},
                                      {999, 999},
                                      {1000, 0},
                                      {-1, 12},
                                      {std::numeric_limits<std::int32_t>::min(), 5}};
  for (const auto& v : versions) {
    const std::int64_t version = std::int64_t{v[0]} * 10 + v[1];
    const Wide head = (v[0] < 1000 && v[1] < 1000 && version >= 2) ? 20 : 16;
    require(framelens::darknet_weights_header_bytes(v[0], v[1]) ==
            static_cast<std::uint64_t>(head));
    const std::string prefix = header(v[0], v[1]);
    const Wide needed = head + 4 * static_cast<Wide>(n.parameter_floats);
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    if (needed > kMost) {
      require(!accepts(n, prefix, kMost));
      continue;
    }
    const auto exact = static_cast<std::uint64_t>(needed);
    require(accepts(n, prefix, exact));
    require(!accepts(n, prefix, exact - 1));
    if (exact < kMost) require(accepts(n, prefix, kMost));
  }
  require(!accepts(n, header(0, 2), 11));  // too short for the header's three numbers
}

// A network whose parameter count is near the 64-bit limit (the record is the caller's to fill).
void check_huge_weights(const DarknetNetwork& n, std::uint8_t pick) {
  DarknetNetwork huge = n;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  huge.parameter_floats = kMost / 4 - (pick % 8);
  const Wide needed = 20 + 4 * static_cast<Wide>(huge.parameter_floats);
  const std::string prefix = header(0, 2);
  if (needed > kMost) {
    require(!accepts(huge, prefix, kMost));
  } else {
    require(accepts(huge, prefix, static_cast<std::uint64_t>(needed)));
    require(!accepts(huge, prefix, static_cast<std::uint64_t>(needed) - 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<DarknetSection> sections;
  try {
    sections = framelens::split_darknet_sections(text);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (...) {
    std::abort();
  }
  check_sections(sections);
  DarknetNetwork network;
  try {
    network = framelens::plan_darknet_network(sections);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (...) {
    std::abort();
  }
  check_network(sections, network);
  check_weights(network);
  check_huge_weights(network, data[size - 1]);
  return 0;
}
