// The darknet plan as a list of channels-last steps for the XNNPACK engine, or the reason it
// cannot run there.
//
// Every layer and option that changes what the network computes must map, each as cv::dnn's
// darknet importer reads it, so that both engines compute the same function; options only
// training reads are passed over. Anything else refuses the whole network, naming the layer and
// the option, and the network then runs on OpenCV.
#ifndef FRAMELENS_COMPONENTS_DARKNET_LOWERING_H
#define FRAMELENS_COMPONENTS_DARKNET_LOWERING_H

#include <cstdint>
#include <string>
#include <vector>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/yolo_head.h"

namespace framelens {

enum class DarknetActivation { kLinear, kLeaky, kRelu, kLogistic, kMish };

const char* activation_name(DarknetActivation activation);

struct DarknetStep {
  enum class Kind {
    kConv,          // from[0]; filters, size, stride, padding, groups, batch_normalize
    kMaxPool,       // from[0]; size, stride, pad_before (top, left), pad_after (bottom, right)
    kConcat,        // from: the layers, channels in order
    kChannelSlice,  // from[0]; channels [channel_begin, channel_end)
    kShortcut,      // from[0] + from[1] (same shape)
    kUpsample,      // from[0]; each pixel repeated factor x factor times
    kIdentity,      // from[0] (a [dropout], or a [route] of one whole layer)
    kYolo,          // from[0], the head map; yolo
  };
  Kind kind = Kind::kIdentity;
  int layer = 0;          // the darknet layer (0 the first after [net])
  std::vector<int> from;  // darknet layers; -1 is the network input
  DarknetActivation activation = DarknetActivation::kLinear;  // after the step
  int out_width = 0;
  int out_height = 0;
  int out_channels = 0;

  // kConv
  int in_channels = 0;
  int filters = 0;
  int size = 1;
  int stride = 1;
  int padding = 0;  // on every side
  int groups = 1;
  bool batch_normalize = false;
  std::uint64_t parameters_at = 0;  // first float of its parameters after the weights header
  // kMaxPool (size, stride too)
  int pad_before = 0;
  int pad_after = 0;
  // kChannelSlice
  int channel_begin = 0;
  int channel_end = 0;
  // kUpsample
  int factor = 1;
  // kYolo
  YoloHeadParams yolo;
};

struct DarknetLowering {
  std::vector<DarknetStep> steps;  // one per layer, in order; empty when refused
  std::string refusal;             // why the network cannot run on the engine; empty when it can

  bool mapped() const { return refusal.empty(); }
};

// Lowers `sections` (as split_darknet_sections gives them) whose plan_darknet_network is `plan`.
// Never throws for a cfg the plan accepted: what does not map is said in `refusal`.
DarknetLowering lower_darknet_network(const std::vector<DarknetSection>& sections,
                                      const DarknetNetwork& plan);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_LOWERING_H
