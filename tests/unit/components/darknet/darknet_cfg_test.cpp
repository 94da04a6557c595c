// Reading darknet cfgs: sections and options, layer shapes, parameter counts, and the check of a
// weights file's size against them.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/darknet/darknet_cfg.h"

namespace framelens {
namespace {

using ::testing::HasSubstr;

// Runs f and returns the text of the std::runtime_error it throws ("" when it throws none).
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::string header(std::int32_t major, std::int32_t minor, std::int32_t revision) {
  std::string bytes(12, '\0');
  std::memcpy(&bytes[0], &major, 4);
  std::memcpy(&bytes[4], &minor, 4);
  std::memcpy(&bytes[8], &revision, 4);
  return bytes;
}

TEST(DetectorCfgTest, SplitsSectionsAndOptionsIgnoringSpacesAndComments) {
  const auto sections = split_darknet_sections(
      "# a comment\n"
      "[net]\r\n"
      "  width = 416 \n"
      "height=320 # inline comment\n"
      "; another comment\n"
      "\n"
      "[Convolutional]\n"
      "filters=16\n"
      "activation=leaky;trailing\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].type, "net");
  EXPECT_EQ(sections[0].line, 2);
  ASSERT_EQ(sections[0].options.size(), 2u);
  EXPECT_EQ(sections[0].options[0], (std::pair<std::string, std::string>("width", "416")));
  EXPECT_EQ(sections[0].options[1], (std::pair<std::string, std::string>("height", "320")));
  EXPECT_EQ(sections[1].type, "convolutional");
  EXPECT_EQ(sections[1].options[1].second, "leaky");

  EXPECT_THAT(error_of([] { split_darknet_sections("width=3\n[net]\n"); }),
              HasSubstr("before the first [section]"));
  EXPECT_THAT(error_of([] { split_darknet_sections("[net]\nwidth\n"); }),
              HasSubstr("line 2: expected key=value"));
  EXPECT_THAT(error_of([] { split_darknet_sections("[net\n"); }), HasSubstr("malformed"));
}

TEST(DetectorCfgTest, CountsConvolutionParametersWithGroupsAndBatchNorm) {
  const DarknetNetwork net = parse_darknet_cfg(
      "[net]\nwidth=64\nheight=32\nchannels=3\n"
      // 0: 3 -> 8 channels, 3x3, stride 2, batch norm: 8*3*9 + 8 + 24 = 248
      "[convolutional]\nfilters=8\nsize=3\nstride=2\npad=1\nbatch_normalize=1\n"
      // 1: depthwise, groups 8: 8*(8/8)*9 + 8 + 24 = 104
      "[convolutional]\nfilters=8\nsize=3\ngroups=8\npad=1\nbatch_normalize=1\n"
      // 2: 1x1 without batch norm: 12*8 + 12 = 108
      "[convolutional]\nfilters=12\nsize=1\n"
      "[yolo]\n");
  EXPECT_EQ(net.width, 64);
  EXPECT_EQ(net.height, 32);
  EXPECT_EQ(net.channels, 3);
  ASSERT_EQ(net.layers.size(), 4u);
  EXPECT_EQ(net.layers[0].parameter_floats, 248u);
  EXPECT_EQ(net.layers[1].parameter_floats, 104u);
  EXPECT_EQ(net.layers[2].parameter_floats, 108u);
  EXPECT_EQ(net.layers[3].parameter_floats, 0u);
  EXPECT_EQ(net.parameter_floats, 248u + 104u + 108u);
  EXPECT_EQ(net.detection_layers, 1);
  EXPECT_EQ(net.layers[0].out_width, 32);
  EXPECT_EQ(net.layers[0].out_height, 16);
  EXPECT_EQ(net.layers[2].out_channels, 12);
}

TEST(DetectorCfgTest, FollowsRoutesShortcutsPoolsAndUpsamples) {
  const DarknetNetwork net = parse_darknet_cfg(
      "[net]\nwidth=32\nheight=32\n"
      "[convolutional]\nfilters=4\nsize=3\npad=1\n"  // 0: 32x32x4
      "[maxpool]\nsize=2\nstride=2\n"                // 1: 16x16x4
      "[convolutional]\nfilters=6\nsize=1\n"         // 2: 16x16x6
      "[route]\nlayers=-1,1\n"                       // 3: 16x16x10 (negative and absolute)
      "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n"   // 4: 16x16x5
      "[convolutional]\nfilters=5\nsize=3\npad=1\n"  // 5: 16x16x5
      "[shortcut]\nfrom=-2\nactivation=linear\n"     // 6: 16x16x5
      "[dropout]\nprobability=.1\n"                  // 7: 16x16x5
      "[upsample]\nstride=2\n"                       // 8: 32x32x5
      "[route]\nlayers=8,0\n"                        // 9: 32x32x9
      "[convolutional]\nfilters=7\nsize=1\n"         // 10: 32x32x7, 7*9 + 7 = 70
      "[yolo]\n");
  ASSERT_EQ(net.layers.size(), 12u);
  const int expected_channels[] = {4, 4, 6, 10, 5, 5, 5, 5, 5, 9, 7, 7};
  const int expected_side[] = {32, 16, 16, 16, 16, 16, 16, 16, 32, 32, 32, 32};
  for (std::size_t i = 0; i < net.layers.size(); ++i) {
    EXPECT_EQ(net.layers[i].out_channels, expected_channels[i]) << "layer " << i;
    EXPECT_EQ(net.layers[i].out_width, expected_side[i]) << "layer " << i;
    EXPECT_EQ(net.layers[i].out_height, expected_side[i]) << "layer " << i;
  }
  // 4*3*9+4 = 112; 6*4+6 = 30; 5*5*9+5 = 230; 70.
  EXPECT_EQ(net.parameter_floats, 112u + 30u + 230u + 70u);
}

TEST(DetectorCfgTest, RejectsWhatCannotDescribeANetwork) {
  EXPECT_THAT(error_of([] { parse_darknet_cfg(""); }), HasSubstr("empty"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("# only a comment\n"); }), HasSubstr("empty"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[convolutional]\nfilters=3\n"); }),
              HasSubstr("does not start with [net]"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=32\n[yolo]\n"); }),
              HasSubstr("positive width, height"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=3x\nheight=32\n[yolo]\n"); }),
              HasSubstr("line 1: [net] width=3x is not a whole number"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=32\nheight=32\n"); }),
              HasSubstr("no layers"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[no_such_layer]\n"); }),
              HasSubstr("layer 0 [no_such_layer] is a layer type this loader does not know"));
  EXPECT_THAT(
      error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[yolo]\n[route]\nlayers=-2\n"); }),
      HasSubstr("layer 1 [route] refers to layer -2"));
  EXPECT_THAT(
      error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[yolo]\n[route]\nlayers=1\n"); }),
      HasSubstr("refers to layer 1"));
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[route]\n"); }),
              HasSubstr("needs layers="));
  EXPECT_THAT(
      error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[shortcut]\nfrom=-1\n"); }),
      HasSubstr("refers to layer -1"));
  EXPECT_THAT(
      error_of([] {
        parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=4\ngroups=2\n");
      }),
      HasSubstr("groups=2 does not divide its 3 input channels"));
  EXPECT_THAT(
      error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=x\n"); }),
      HasSubstr("filters=x is not a whole number"));
  EXPECT_THAT(error_of([] {
                parse_darknet_cfg("[net]\nwidth=4\nheight=4\n[convolutional]\nfilters=2\nsize=7\n");
              }),
              HasSubstr("has no output"));
  // Errors name the cfg line of the faulty section.
  EXPECT_THAT(error_of([] { parse_darknet_cfg("[net]\nwidth=8\nheight=8\n\n[foo]\n"); }),
              HasSubstr("line 5"));
}

TEST(DetectorCfgTest, WeightsHeaderSizeFollowsTheFormatVersion) {
  EXPECT_EQ(darknet_weights_header_bytes(0, 2), 20u);  // seen as uint64
  EXPECT_EQ(darknet_weights_header_bytes(0, 1), 16u);  // older files: seen as uint32
  EXPECT_EQ(darknet_weights_header_bytes(1, 0), 20u);
  EXPECT_EQ(darknet_weights_header_bytes(0, 0), 16u);
  EXPECT_EQ(darknet_weights_header_bytes(1000, 0), 16u);
  EXPECT_EQ(darknet_weights_header_bytes(0, 1000), 16u);
}

TEST(DetectorCfgTest, WeightsFileMustHoldEveryParameter) {
  const DarknetNetwork net =
      parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=2\nsize=1\n[yolo]\n");
  ASSERT_EQ(net.parameter_floats, 8u);  // 2*3 weights + 2 biases
  const std::string v2 = header(0, 2, 5);
  const std::string v1 = header(0, 1, 0);
  EXPECT_NO_THROW(check_darknet_weights(net, v2, 20 + 32));
  EXPECT_NO_THROW(check_darknet_weights(net, v2, 20 + 32 + 100));  // longer is fine
  EXPECT_NO_THROW(check_darknet_weights(net, v1, 16 + 32));
  EXPECT_THAT(error_of([&] { check_darknet_weights(net, v2, 20 + 31); }),
              HasSubstr("has 51 bytes; the cfg needs 52"));
  EXPECT_THAT(error_of([&] { check_darknet_weights(net, v2, 16 + 32); }), HasSubstr("needs 52"));
  EXPECT_THAT(error_of([&] { check_darknet_weights(net, v1, 16 + 31); }), HasSubstr("needs 48"));
  EXPECT_THAT(error_of([&] { check_darknet_weights(net, "", 0); }), HasSubstr("0 bytes"));
  EXPECT_THAT(error_of([&] { check_darknet_weights(net, v2.substr(0, 11), 11); }),
              HasSubstr("too few for its header"));
  EXPECT_THROW(check_darknet_weights(net, "", 60), std::invalid_argument);
}

}  // namespace
}  // namespace framelens
