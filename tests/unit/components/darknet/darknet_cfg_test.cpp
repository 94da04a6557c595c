// Reading darknet cfgs: sections and options, layer shapes, parameter counts, and the check of a
// weights file's size against them, including sizes and counts too large for an int or 64 bits,
// and the limits that refuse networks no process could run.
#include <cstdint>
#include <cstring>
#include <limits>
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

TEST(DarknetCfgTest, SplitsSectionsAndOptionsIgnoringSpacesAndComments) {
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

TEST(DarknetCfgTest, CountsConvolutionParametersWithGroupsAndBatchNorm) {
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

TEST(DarknetCfgTest, FollowsRoutesShortcutsPoolsAndUpsamples) {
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

// n copies of a section, for cfgs whose sizes only overflow when summed.
std::string repeated(const std::string& section, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += section;
  return text;
}

TEST(DarknetCfgTest, RefusesCfgsThatDescribeNoNetwork) {
  struct Case {
    const char* what;
    std::string cfg;
    const char* message;
  };
  const char* too_large = "has an output too large";
  const char* too_many = "needs more parameters than any weights file";
  const Case cases[] = {
      {"empty", "", "empty"},
      {"only a comment", "# only a comment\n", "empty"},
      {"no [net]", "[convolutional]\nfilters=3\n", "does not start with [net]"},
      {"no height", "[net]\nwidth=32\n[yolo]\n", "positive width, height"},
      {"width not a number", "[net]\nwidth=3x\nheight=32\n[yolo]\n",
       "line 1: [net] width=3x is not a whole number"},
      {"no layers", "[net]\nwidth=32\nheight=32\n", "no layers"},
      {"unknown layer", "[net]\nwidth=8\nheight=8\n[no_such_layer]\n",
       "layer 0 [no_such_layer] is a layer type this loader does not know"},
      {"route before the first layer", "[net]\nwidth=8\nheight=8\n[yolo]\n[route]\nlayers=-2\n",
       "layer 1 [route] refers to layer -2"},
      {"route to itself", "[net]\nwidth=8\nheight=8\n[yolo]\n[route]\nlayers=1\n",
       "refers to layer 1"},
      {"route without layers", "[net]\nwidth=8\nheight=8\n[route]\n", "needs layers="},
      {"shortcut before the first layer", "[net]\nwidth=8\nheight=8\n[shortcut]\nfrom=-1\n",
       "refers to layer -1"},
      {"groups not dividing the channels",
       "[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=4\ngroups=2\n",
       "groups=2 does not divide its 3 input channels"},
      {"filters not a number", "[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=x\n",
       "filters=x is not a whole number"},
      {"kernel larger than the input",
       "[net]\nwidth=4\nheight=4\n[convolutional]\nfilters=2\nsize=7\n", "has no output"},
      // Errors name the cfg line of the faulty section.
      {"line of the faulty section", "[net]\nwidth=8\nheight=8\n\n[foo]\n", "line 5"},
      // Options up to a billion each must not wrap layer sizes past an int into sizes that look
      // valid, nor parameter counts past 64 bits.
      {"64 x 1e9 wide after upsampling",
       "[net]\nwidth=64\nheight=48\n[upsample]\nstride=1000000000\n", too_large},
      {"padding of 1e9 on each side of a 1e9 wide input",
       "[net]\nwidth=1000000000\nheight=8\n[convolutional]\nfilters=1\nsize=1\n"
       "padding=1000000000\n",
       too_large},
      {"2e9 wide after upsampling, then a max pool padded by 1e9",
       "[net]\nwidth=1000000000\nheight=8\n[upsample]\nstride=2\n"
       "[maxpool]\nsize=1\nstride=1\npadding=1000000000\n",
       too_large},
      {"3 channels reorganised by 1e5 x 1e5",
       "[net]\nwidth=1000000000\nheight=1000000000\n[reorg]\nstride=100000\n", too_large},
      {"a route joining three layers of 1e9 channels",
       "[net]\nwidth=8\nheight=8\nchannels=1000000000\n[dropout]\n[route]\nlayers=-1,-1,-1\n",
       too_large},
      {"1e9 outputs fully connected to 1e27 inputs",
       "[net]\nwidth=1000000000\nheight=1000000000\nchannels=1000000000\n"
       "[connected]\noutput=1000000000\n",
       too_many},
      {"1e9 filters of 1e6 x 1e6 over 1e9 channels",
       "[net]\nwidth=64\nheight=48\nchannels=1000000000\n[convolutional]\n"
       "filters=1000000000\nsize=1000000\npad=1\n",
       too_many},
      {"twenty layers of 1e18 parameters, passing 2^64 only summed",
       "[net]\nwidth=1\nheight=1\nchannels=1000000000\n" +
           repeated("[connected]\noutput=1000000000\n", 20),
       too_many},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_of([&] { parse_darknet_cfg(c.cfg); }), HasSubstr(c.message)) << c.what;
  }
  // Just below the int limit the sizes stand: 2e9 wide.
  const DarknetNetwork wide =
      parse_darknet_cfg("[net]\nwidth=1000000000\nheight=8\n[upsample]\nstride=2\n");
  EXPECT_EQ(wide.layers.back().out_width, 2000000000);
}

TEST(DarknetCfgTest, WeightsHeaderSizeFollowsTheFormatVersion) {
  EXPECT_EQ(darknet_weights_header_bytes(0, 2), 20u);  // seen as uint64
  EXPECT_EQ(darknet_weights_header_bytes(0, 1), 16u);  // older files: seen as uint32
  EXPECT_EQ(darknet_weights_header_bytes(1, 0), 20u);
  EXPECT_EQ(darknet_weights_header_bytes(0, 0), 16u);
  EXPECT_EQ(darknet_weights_header_bytes(1000, 0), 16u);
  EXPECT_EQ(darknet_weights_header_bytes(0, 1000), 16u);
}

TEST(DarknetCfgTest, WeightsFileMustHoldEveryParameter) {
  const DarknetNetwork net =
      parse_darknet_cfg("[net]\nwidth=8\nheight=8\n[convolutional]\nfilters=2\nsize=1\n[yolo]\n");
  ASSERT_EQ(net.parameter_floats, 8u);     // 2*3 weights + 2 biases
  const std::string v2 = header(0, 2, 5);  // 20-byte header
  const std::string v1 = header(0, 1, 0);  // 16-byte header
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t parameter_floats;
    std::string header;
    std::uint64_t file_bytes;
    const char* message;  // "" when the file is accepted
  };
  const Case cases[] = {
      {8, v2, 20 + 32, ""},
      {8, v2, 20 + 32 + 100, ""},  // longer is fine
      {8, v1, 16 + 32, ""},
      {8, v2, 20 + 31, "has 51 bytes; the cfg needs 52"},
      {8, v2, 16 + 32, "needs 52"},
      {8, v1, 16 + 31, "needs 48"},
      {8, "", 0, "0 bytes"},
      {8, v2.substr(0, 11), 11, "too few for its header"},
      // 20 + 4 * (2^62 - 1) passes 2^64; taken modulo 2^64 it would be 16 bytes.
      {most / 4, v2, 16, "more than any file holds"},
      {most / 4, v2, most, "more than any file holds"},
      // The largest count that a file can hold: 2^64 - 4 bytes.
      {most / 4 - 5, v2, most - 3, ""},
      {most / 4 - 5, v2, most - 4, "the cfg needs"},
  };
  for (const Case& c : cases) {
    DarknetNetwork network = net;
    network.parameter_floats = c.parameter_floats;
    const std::string error =
        error_of([&] { check_darknet_weights(network, c.header, c.file_bytes); });
    if (*c.message == '\0') {
      EXPECT_EQ(error, "") << c.parameter_floats << " floats, " << c.file_bytes << " bytes";
    } else {
      EXPECT_THAT(error, HasSubstr(c.message))
          << c.parameter_floats << " floats, " << c.file_bytes << " bytes";
    }
  }
  EXPECT_THROW(check_darknet_weights(net, "", 60), std::invalid_argument);
}

std::string limits_error_of(const std::string& cfg) {
  return error_of([&] { check_darknet_limits(parse_darknet_cfg(cfg)); });
}

std::string one_layer_cfg(int width, int height, int filters) {
  return "[net]\nwidth=" + std::to_string(width) + "\nheight=" + std::to_string(height) +
         "\n[convolutional]\nfilters=" + std::to_string(filters) + "\nsize=1\n[yolo]\n";
}

TEST(DarknetCfgLimitsTest, NetworksBeyondWhatAProcessCanRunAreRefused) {
  EXPECT_EQ(limits_error_of(one_layer_cfg(608, 608, 255)), "");
  EXPECT_EQ(limits_error_of(one_layer_cfg(4096, 4096, 3)), "");
  EXPECT_THAT(limits_error_of(one_layer_cfg(100000, 32, 1)),
              HasSubstr("input 100000x32 has a side above 4096"));
  EXPECT_THAT(limits_error_of(one_layer_cfg(32, 4097, 1)), HasSubstr("above 4096"));
  // 4096 x 4096 x 1024 floats, twice (the convolution and the [yolo] layer on it), and the input:
  // 128.2 GiB.
  EXPECT_THAT(limits_error_of(one_layer_cfg(4096, 4096, 1024)),
              HasSubstr("the layers' outputs take 128.2 GiB, more than the 4.0 GiB"));
  // 1024 x 1024 x 1024 weights of one convolution of 32x32 windows: 4 GiB.
  EXPECT_THAT(limits_error_of("[net]\nwidth=32\nheight=32\nchannels=1024\n"
                              "[convolutional]\nfilters=1024\nsize=32\n[yolo]\n"),
              HasSubstr("of weights, more than the 2.0 GiB"));
}

TEST(DarknetCfgLimitsTest, ActivationBytesCountTheInputAndEveryLayer) {
  const DarknetNetwork net = parse_darknet_cfg(one_layer_cfg(10, 20, 7));
  EXPECT_EQ(darknet_activation_bytes(net), 4u * (10 * 20 * 3 + 10 * 20 * 7 * 2));
  DarknetNetwork huge = net;
  huge.layers[0].out_width = huge.layers[0].out_height = huge.layers[0].out_channels = 2000000000;
  EXPECT_EQ(darknet_activation_bytes(huge), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace framelens
