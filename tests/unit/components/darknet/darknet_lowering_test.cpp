// Which darknet cfgs the channels-last engine takes, what it makes of each layer, and the
// reason it gives for the ones it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/darknet_lowering.h"

namespace framelens {
namespace {

using Kind = DarknetStep::Kind;

// Takes a cfg text through all three stages: split into sections, plan, then lower. The lowering
// must get the same section list the plan was made from. A refused network comes back as a value
// whose refusal holds the reason, so the tests inspect the result instead of expecting an
// exception.
DarknetLowering lower(const std::string& cfg) {
  const std::vector<DarknetSection> sections = split_darknet_sections(cfg);
  return lower_darknet_network(sections, plan_darknet_network(sections));
}

const std::string kNet = "[net]\nwidth=31\nheight=17\nchannels=3\n";
// A head of one anchor and one class on what precedes it (6 channels).
const std::string kHead =
    "[convolutional]\nfilters=6\nsize=1\nactivation=linear\n"
    "[yolo]\nmask=0\nanchors=10,14,23,27\nclasses=1\nnum=2\n";

// Steps are checked by index. There is one per cfg layer, dropout included, so the 11 layers here
// and the two of kHead give 13. A layer inserted in the middle shifts the later indices and any
// relative reference that crosses it.
TEST(DarknetLoweringTest, EachLayerKindAndOptionMapsAsCvDnnReadsIt) {
  const std::string cfg = kNet +
                          // 0: depthwise after a conv with BN and mish; 1: stride 2, pad=1
                          "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\npad=1\n"
                          "activation=mish\n"
                          "[convolutional]\nfilters=8\ngroups=8\nsize=3\nstride=2\npad=1\n"
                          "activation=leaky\n"
                          // 2: SPP-style pool, 3: tiny's 2x2 pool with its default padding
                          "[maxpool]\nsize=5\nstride=1\n"
                          "[maxpool]\nsize=2\nstride=2\n"
                          // 4: channel slice, 5: concat, 6: shortcut, 7: upsample, 8: dropout
                          "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n"
                          "[route]\nlayers=-1,-2\n"
                          "[convolutional]\nfilters=12\nsize=1\npadding=0\nactivation=relu\n"
                          "[shortcut]\nfrom=-2\nactivation=linear\n"
                          "[upsample]\nstride=2\n"
                          "[dropout]\nprobability=.1\n"
                          "[convolutional]\nfilters=6\nsize=1\nactivation=logistic\n" +
                          kHead;
  const DarknetLowering lowering = lower(cfg);
  // Stops the test here on a refusal, because steps is then empty and the indexing below would run
  // past its end.
  ASSERT_TRUE(lowering.mapped()) << lowering.refusal;
  ASSERT_EQ(lowering.steps.size(), 13u);
  const auto& s = lowering.steps;
  EXPECT_EQ(s[0].kind, Kind::kConv);
  EXPECT_TRUE(s[0].batch_normalize);
  EXPECT_EQ(s[0].padding, 1);
  EXPECT_EQ(s[0].activation, DarknetActivation::kMish);
  // -1 stands for the network input, the "layer" before layer 0.
  EXPECT_EQ(s[0].from, std::vector<int>{-1});
  EXPECT_EQ(s[0].parameters_at, 0u);
  EXPECT_EQ(s[1].groups, 8);
  EXPECT_EQ(s[1].stride, 2);
  EXPECT_EQ(s[1].activation, DarknetActivation::kLeaky);
  // The offset counts floats, not bytes. Layer 0 stores four values per filter because of batch
  // normalization (32) and 8 filters over 3 channels of 3x3 (216), so layer 1 starts at 248.
  EXPECT_EQ(s[1].parameters_at, 8u * 4 + 8 * 3 * 9);
  EXPECT_EQ(s[1].out_width, 16);  // (31 + 2 - 3) / 2 + 1
  EXPECT_EQ(s[1].out_height, 9);
  EXPECT_EQ(s[2].kind, Kind::kMaxPool);
  // Size 5 at stride 1 gets 2 pixels on both sides and keeps 16x9. The size 2 pool after it gets a
  // single pixel, placed only after the image.
  EXPECT_EQ(s[2].pad_before, 2);
  EXPECT_EQ(s[2].pad_after, 2);
  EXPECT_EQ(s[3].pad_before, 0);
  EXPECT_EQ(s[3].pad_after, 1);
  EXPECT_EQ(s[3].out_width, 8);  // (16 + 1 - 2) / 2 + 1
  EXPECT_EQ(s[3].out_height, 5);
  EXPECT_EQ(s[4].kind, Kind::kChannelSlice);
  // Group 1 of 2 is the upper half of layer 3's 8 channels, given as a half-open range.
  EXPECT_EQ(s[4].channel_begin, 4);
  EXPECT_EQ(s[4].channel_end, 8);
  EXPECT_EQ(s[5].kind, Kind::kConcat);
  // Relative to layer 5, -1 and -2 are layers 4 and 3, kept in cfg order because it fixes the
  // channel order: 4 sliced channels, then the pool's 8.
  EXPECT_EQ(s[5].from, (std::vector<int>{4, 3}));
  EXPECT_EQ(s[5].out_channels, 12);
  EXPECT_EQ(s[6].activation, DarknetActivation::kRelu);
  EXPECT_EQ(s[7].kind, Kind::kShortcut);
  // The preceding layer comes first, then from=-2 counted from layer 7. Both inputs are 8x5 with
  // 12 channels.
  EXPECT_EQ(s[7].from, (std::vector<int>{6, 5}));
  EXPECT_EQ(s[8].kind, Kind::kUpsample);
  EXPECT_EQ(s[8].factor, 2);
  EXPECT_EQ(s[9].kind, Kind::kIdentity);
  EXPECT_EQ(s[10].activation, DarknetActivation::kLogistic);
  EXPECT_EQ(s[12].kind, Kind::kYolo);
  EXPECT_EQ(s[12].from, std::vector<int>{11});
  // mask=0 selects the first of the two anchor pairs, and only the selected pair is kept.
  EXPECT_EQ(s[12].yolo.anchors, (std::vector<float>{10, 14}));
  EXPECT_EQ(s[12].yolo.net_width, 31);
  EXPECT_EQ(s[12].yolo.net_height, 17);
  // kHead sets neither threshold, so these are the defaults; an nms_threshold of 0 means no
  // suppression inside the head.
  EXPECT_FLOAT_EQ(s[12].yolo.thresh, 0.2f);
  EXPECT_FLOAT_EQ(s[12].yolo.nms_threshold, 0.0f);
}

TEST(DarknetLoweringTest, YoloOptionsAndTrainingOnlyOptions) {
  const DarknetLowering lowering =
      lower(kNet +
            "[convolutional]\nfilters=14\nsize=1\n"
            "[yolo]\nmask=1,0\nanchors=10,14,23,27\nclasses=2\nnum=2\nscale_x_y=1.05\n"
            "thresh=0.25\nnms_threshold=0.5\njitter=.3\nignore_thresh=.7\nrandom=1\n"
            "iou_loss=ciou\nnms_kind=greedynms\nbeta_nms=0.6\n");
  ASSERT_TRUE(lowering.mapped()) << lowering.refusal;
  const YoloHeadParams& head = lowering.steps[1].yolo;
  // Pairs follow the mask, not the anchor list, so mask=1,0 puts 23,27 first. The 14 filters are
  // two anchors of 5 + 2 values, and sorting the pairs would match each block with the other's
  // anchor.
  EXPECT_EQ(head.anchors, (std::vector<float>{23, 27, 10, 14}));
  EXPECT_EQ(head.classes, 2);
  EXPECT_FLOAT_EQ(head.scale_x_y, 1.05f);
  EXPECT_FLOAT_EQ(head.thresh, 0.25f);
  EXPECT_FLOAT_EQ(head.nms_threshold, 0.5f);
}

struct RefusalCase {
  const char* name;
  std::string cfg;
  const char* says;  // part of the refusal
};

TEST(DarknetLoweringTest, AnythingElseRefusesTheWholeNetworkNamingIt) {
  const std::string conv = "[convolutional]\nfilters=6\nsize=1\n";
  // Options are judged per layer kind: leaky is mapped on a convolution but refused on a route.
  // The head of the wrong width has 7 channels where one anchor and one class need 6. In the map
  // read twice, the route is layer 2, so -2 reaches layer 0, which the [yolo] layer already reads.
  const RefusalCase cases[] = {
      {"an unmapped layer", kNet + "[avgpool]\n" + kHead,
       "layer 0 [avgpool] (cfg line 5) is not mapped"},
      {"reorg", kNet + "[reorg]\nstride=1\n" + kHead, "[reorg]"},
      {"an unmapped activation",
       kNet + "[convolutional]\nfilters=4\nsize=1\nactivation=swish\n" + kHead,
       "activation=swish is not mapped"},
      {"a conv option", kNet + "[convolutional]\nfilters=4\nsize=3\ndilation=2\n" + kHead,
       "option dilation=2 is not mapped"},
      {"stride_x", kNet + "[convolutional]\nfilters=4\nsize=3\nstride_x=2\n" + kHead,
       "option stride_x=2"},
      {"a key twice", kNet + "[convolutional]\nfilters=4\nfilters=5\nsize=1\n" + kHead,
       "gives filters= more than once"},
      {"a pool without its stride", kNet + "[maxpool]\nsize=2\n" + kHead, "needs stride="},
      {"an upsample without its stride", kNet + "[upsample]\n" + kHead, "needs stride="},
      {"groups over two layers",
       kNet + conv + conv + "[route]\nlayers=-1,-2\ngroups=2\ngroup_id=0\n" + kHead,
       "groups=2 over several layers"},
      {"a weighted shortcut", kNet + conv + conv + "[shortcut]\nfrom=-2\nalpha=0.5\n" + kHead,
       "option alpha=0.5"},
      {"new_coords",
       kNet + "[convolutional]\nfilters=6\nsize=1\n[yolo]\nmask=0\nanchors=1,1\n"
              "classes=1\nnum=1\nnew_coords=1\n",
       "new_coords"},
      {"a head of the wrong width",
       kNet + "[convolutional]\nfilters=7\nsize=1\n[yolo]\nmask=0\n"
              "anchors=1,1\nclasses=1\nnum=1\n",
       "reads 7 channels"},
      {"a head map read twice", kNet + kHead + "[route]\nlayers=-2\n", "is read by layer 2 too"},
      {"no head", kNet + conv, "no [yolo] layer"},
      {"grey input", "[net]\nwidth=8\nheight=8\nchannels=1\n" + kHead, "channels=1"},
      {"activation on a route", kNet + conv + "[route]\nlayers=-1\nactivation=leaky\n" + kHead,
       "option activation=leaky is not mapped"},
  };
  for (const RefusalCase& c : cases) {
    const DarknetLowering lowering = lower(c.cfg);
    EXPECT_FALSE(lowering.mapped()) << c.name;
    // No partial result: the layers before the refused one must not be left behind as steps.
    EXPECT_TRUE(lowering.steps.empty()) << c.name;
    EXPECT_NE(lowering.refusal.find(c.says), std::string::npos)
        << c.name << ": " << lowering.refusal;
  }
}

}  // namespace
}  // namespace framelens
