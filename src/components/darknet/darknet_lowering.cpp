#include "components/darknet/darknet_lowering.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <stdexcept>

namespace framelens {

namespace {

// Thrown inside the lowering and turned into the refusal.
struct Unmapped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of a layer as the engine reads them: each key may appear once (darknet reads the first
// of several, cv::dnn the last); every key must be mapped or known to matter only in training.
class LayerOptions {
 public:
  LayerOptions(const DarknetSection& section, int index) : section_(section), index_(index) {
    for (const auto& option : section.options) {
      if (!values_.emplace(option.first, option.second).second) {
        fail("gives " + option.first + "= more than once");
      }
    }
  }

  void only(std::initializer_list<const char*> mapped,
            std::initializer_list<const char*> training = {}) const {
    for (const auto& option : values_) {
      const auto is = [&](const char* name) { return option.first == name; };
      if (std::none_of(mapped.begin(), mapped.end(), is) &&
          std::none_of(training.begin(), training.end(), is)) {
        fail("option " + option.first + "=" + option.second + " is not mapped");
      }
    }
  }

  bool has(const char* key) const { return values_.count(key) != 0; }

  int integer(const char* key, int fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || errno == ERANGE || value > 1000000000L ||
        value < -1000000000L) {
      fail(std::string(key) + "=" + it->second + " is not a whole number");
    }
    return static_cast<int>(value);
  }

  int required_integer(const char* key) const {
    if (!has(key)) fail(std::string("needs ") + key + "= (darknet's and OpenCV's defaults differ)");
    return integer(key, 0);
  }

  float real(const char* key, float fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    return parse_real(key, it->second);
  }

  std::vector<float> reals(const char* key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) fail(std::string("needs ") + key + "=");
    std::vector<float> result;
    std::size_t start = 0;
    const std::string& text = it->second;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      const std::string item = text.substr(start, comma - start);
      if (!item.empty()) result.push_back(parse_real(key, item));
      start = comma + 1;
    }
    if (result.empty()) fail(std::string("needs ") + key + "=");
    return result;
  }

  std::string text(const char* key, const char* fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw Unmapped("layer " + std::to_string(index_) + " [" + section_.type + "] (cfg line " +
                   std::to_string(section_.line) + ") " + what);
  }

 private:
  float parse_real(const char* key, const std::string& text) const {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
      fail(std::string(key) + "=" + text + " is not a number");
    }
    return value;
  }

  const DarknetSection& section_;
  int index_;
  std::map<std::string, std::string> values_;
};

DarknetActivation activation_of(const LayerOptions& options) {
  const std::string name = options.text("activation", "linear");
  if (name == "linear") return DarknetActivation::kLinear;
  if (name == "leaky") return DarknetActivation::kLeaky;
  if (name == "relu") return DarknetActivation::kRelu;
  if (name == "logistic") return DarknetActivation::kLogistic;
  if (name == "mish") return DarknetActivation::kMish;
  options.fail("activation=" + name + " is not mapped");
}

// Options of [yolo] that only training reads.
const std::initializer_list<const char*> kYoloTraining = {"jitter",
                                                          "ignore_thresh",
                                                          "truth_thresh",
                                                          "random",
                                                          "resize",
                                                          "iou_thresh",
                                                          "iou_loss",
                                                          "iou_normalizer",
                                                          "cls_normalizer",
                                                          "obj_normalizer",
                                                          "beta_nms",
                                                          "nms_kind",
                                                          "max_delta",
                                                          "max",
                                                          "counters_per_class",
                                                          "label_smooth_eps",
                                                          "focal_loss",
                                                          "objectness_smooth",
                                                          "delta_normalizer",
                                                          "map",
                                                          "track_history_size",
                                                          "sim_thresh",
                                                          "dets_for_track",
                                                          "dets_for_show",
                                                          "track_ciou_norm",
                                                          "embedding_layer",
                                                          "random_shift"};

}  // namespace

const char* activation_name(DarknetActivation activation) {
  switch (activation) {
    case DarknetActivation::kLinear:
      return "linear";
    case DarknetActivation::kLeaky:
      return "leaky";
    case DarknetActivation::kRelu:
      return "relu";
    case DarknetActivation::kLogistic:
      return "logistic";
    case DarknetActivation::kMish:
      return "mish";
  }
  return "linear";
}

DarknetLowering lower_darknet_network(const std::vector<DarknetSection>& sections,
                                      const DarknetNetwork& plan) {
  DarknetLowering lowering;
  try {
    if (sections.size() != plan.layers.size() + 1) {
      throw Unmapped("the cfg and its plan disagree on the layers");
    }
    if (plan.channels != 3) {
      throw Unmapped("[net] channels=" + std::to_string(plan.channels) +
                     " is not mapped (the input is 3 colour channels)");
    }
    std::vector<bool> is_head(plan.layers.size(), false);  // a [yolo] layer
    std::uint64_t parameters_at = 0;
    for (std::size_t s = 1; s < sections.size(); ++s) {
      const int index = static_cast<int>(s) - 1;
      const DarknetSection& section = sections[s];
      const DarknetLayer& layer = plan.layers[static_cast<std::size_t>(index)];
      const LayerOptions options(section, index);
      const std::string& type = section.type;
      // The layer a reference names, as the plan resolved it; [yolo] outputs are not tensors
      // of the engine.
      auto reference = [&](int ref) {
        const int target = ref >= 0 ? ref : index + ref;
        if (is_head[static_cast<std::size_t>(target)]) {
          options.fail("refers to the [yolo] layer " + std::to_string(target));
        }
        return target;
      };
      auto shape_of = [&](int target, int& w, int& h, int& c) {
        if (target < 0) {
          w = plan.width;
          h = plan.height;
          c = plan.channels;
          return;
        }
        const DarknetLayer& from = plan.layers[static_cast<std::size_t>(target)];
        w = from.out_width;
        h = from.out_height;
        c = from.out_channels;
      };
      const int previous = index - 1;  // -1: the network input

      DarknetStep step;
      step.layer = index;
      step.out_width = layer.out_width;
      step.out_height = layer.out_height;
      step.out_channels = layer.out_channels;
      int in_w = 0;
      int in_h = 0;
      int in_c = 0;
      if (previous >= 0 && is_head[static_cast<std::size_t>(previous)] && type != "route") {
        options.fail("follows a [yolo] layer");
      }
      shape_of(previous, in_w, in_h, in_c);

      if (type == "convolutional") {
        options.only({"filters", "size", "stride", "pad", "padding", "groups", "batch_normalize",
                      "activation"});
        step.kind = DarknetStep::Kind::kConv;
        step.from = {previous};
        step.in_channels = in_c;
        step.filters = options.integer("filters", 1);
        step.size = options.integer("size", 1);
        step.stride = options.integer("stride", 1);
        step.groups = options.integer("groups", 1);
        step.batch_normalize = options.integer("batch_normalize", 0) == 1;
        if (options.integer("batch_normalize", 0) > 1)
          options.fail("batch_normalize is not 0 or 1");
        step.padding = options.integer("pad", 0) ? step.size / 2 : options.integer("padding", 0);
        if (step.padding < 0 || step.padding >= step.size) {
          options.fail("padding=" + std::to_string(step.padding) + " is not mapped");
        }
        step.activation = activation_of(options);
        step.parameters_at = parameters_at;
      } else if (type == "maxpool") {
        options.only({"size", "stride", "padding"});
        step.kind = DarknetStep::Kind::kMaxPool;
        step.from = {previous};
        step.size = options.required_integer("size");
        step.stride = options.required_integer("stride");
        const int padding = options.integer("padding", step.size - 1);
        if (padding < 0 || padding > 2 * (step.size - 1)) {
          options.fail("padding=" + std::to_string(padding) + " is not mapped");
        }
        // Darknet's rule, as cv::dnn reads it: the padding split with its smaller half before.
        step.pad_before = padding / 2;
        step.pad_after = padding - padding / 2;
      } else if (type == "route") {
        options.only({"layers", "groups", "group_id"});
        std::vector<int> refs;
        for (float value : options.reals("layers")) refs.push_back(static_cast<int>(value));
        for (int ref : refs) step.from.push_back(reference(ref));
        const int groups = options.integer("groups", 1);
        const int group_id = options.integer("group_id", 0);
        if (groups > 1 && refs.size() > 1) {
          options.fail("groups=" + std::to_string(groups) + " over several layers is not mapped");
        }
        if (groups > 1) {
          int w = 0;
          int h = 0;
          int c = 0;
          shape_of(step.from[0], w, h, c);
          step.kind = DarknetStep::Kind::kChannelSlice;
          step.channel_begin = c / groups * group_id;
          step.channel_end = c / groups * (group_id + 1);
        } else {
          step.kind = refs.size() == 1 ? DarknetStep::Kind::kIdentity : DarknetStep::Kind::kConcat;
          for (int target : step.from) {
            int w = 0;
            int h = 0;
            int c = 0;
            shape_of(target, w, h, c);
            if (w != layer.out_width || h != layer.out_height) {
              options.fail("joins layers of different sizes");
            }
          }
        }
      } else if (type == "shortcut") {
        options.only({"from", "activation"});
        const std::vector<float> from = options.reals("from");
        if (from.size() != 1) options.fail("from= names more than one layer");
        step.kind = DarknetStep::Kind::kShortcut;
        step.from = {previous, reference(static_cast<int>(from[0]))};
        int w = 0;
        int h = 0;
        int c = 0;
        shape_of(step.from[1], w, h, c);
        if (w != in_w || h != in_h || c != in_c) {
          options.fail("adds layers of different shapes");
        }
        step.activation = activation_of(options);
      } else if (type == "upsample") {
        options.only({"stride"});
        step.kind = DarknetStep::Kind::kUpsample;
        step.from = {previous};
        step.factor = options.required_integer("stride");
        if (step.factor < 1)
          options.fail("stride=" + std::to_string(step.factor) + " is not mapped");
      } else if (type == "dropout") {
        options.only({}, {"probability", "dropblock", "dropblock_size_abs", "dropblock_size_rel"});
        step.kind = DarknetStep::Kind::kIdentity;
        step.from = {previous};
      } else if (type == "yolo") {
        options.only({"mask", "anchors", "classes", "num", "scale_x_y", "thresh", "nms_threshold"},
                     kYoloTraining);
        if (options.integer("new_coords", 0) != 0) options.fail("new_coords is not mapped");
        step.kind = DarknetStep::Kind::kYolo;
        step.from = {previous};
        if (previous < 0 || is_head[static_cast<std::size_t>(previous)]) {
          options.fail("does not follow a layer of the network");
        }
        YoloHeadParams& head = step.yolo;
        head.classes = options.integer("classes", -1);
        const int num = options.integer("num", -1);
        const std::vector<float> anchors = options.reals("anchors");
        const std::vector<float> mask = options.reals("mask");
        if (head.classes <= 0 || num <= 0 || anchors.size() != 2 * static_cast<std::size_t>(num)) {
          options.fail("needs classes=, num= and num pairs of anchors=");
        }
        for (float m : mask) {
          const int a = static_cast<int>(m);
          if (a < 0 || a >= num || static_cast<float>(a) != m) {
            options.fail("mask value " + std::to_string(m) + " is not an anchor");
          }
          head.anchors.push_back(anchors[2 * static_cast<std::size_t>(a)]);
          head.anchors.push_back(anchors[2 * static_cast<std::size_t>(a) + 1]);
        }
        if (in_c != head.anchor_count() * head.row_length()) {
          options.fail("reads " + std::to_string(in_c) + " channels, not " +
                       std::to_string(head.anchor_count()) + " anchors x (5 + " +
                       std::to_string(head.classes) + ")");
        }
        head.scale_x_y = options.real("scale_x_y", 1.0f);
        head.thresh = options.real("thresh", 0.2f);
        head.nms_threshold = options.real("nms_threshold", 0.0f);
        if (head.nms_threshold < 0.0f) options.fail("nms_threshold is negative");
        head.net_width = plan.width;
        head.net_height = plan.height;
        is_head[static_cast<std::size_t>(index)] = true;
      } else {
        options.fail("is not mapped");
      }
      parameters_at += layer.parameter_floats;
      lowering.steps.push_back(std::move(step));
    }
    if (std::none_of(is_head.begin(), is_head.end(), [](bool head) { return head; })) {
      throw Unmapped("the network has no [yolo] layer");
    }
    // A head map is transformed where it lies, so nothing else may read it.
    for (const DarknetStep& head : lowering.steps) {
      if (head.kind != DarknetStep::Kind::kYolo) continue;
      for (const DarknetStep& other : lowering.steps) {
        if (&other != &head && std::count(other.from.begin(), other.from.end(), head.from[0])) {
          throw Unmapped("layer " + std::to_string(head.from[0]) +
                         ", the map of the [yolo] layer " + std::to_string(head.layer) +
                         ", is read by layer " + std::to_string(other.layer) + " too");
        }
      }
    }
  } catch (const Unmapped& refusal) {
    lowering.steps.clear();
    lowering.refusal = refusal.what();
  }
  return lowering;
}

}  // namespace framelens
