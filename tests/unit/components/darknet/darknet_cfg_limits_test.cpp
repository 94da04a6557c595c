// Darknet cfgs whose options (up to a billion each) would make layer sizes overflow an int or
// parameter counts overflow 64 bits: they are refused as describing no network, instead of
// wrapping into sizes that look valid. A parameter count that no file size can express is
// refused by the weights check. Cases that fuzzing turned up.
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

std::string error_of(const std::string& cfg) {
  try {
    parse_darknet_cfg(cfg);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(DarknetCfgLimitsTest, LayerSizesBeyondAnIntAreRefused) {
  const char* too_large = "has an output too large";
  // 64 x 1e9 wide after upsampling.
  EXPECT_THAT(error_of("[net]\nwidth=64\nheight=48\n[upsample]\nstride=1000000000\n"),
              HasSubstr(too_large));
  // Padding of 1e9 on each side of a 1e9 wide input.
  EXPECT_THAT(error_of("[net]\nwidth=1000000000\nheight=8\n[convolutional]\nfilters=1\n"
                       "size=1\npadding=1000000000\n"),
              HasSubstr(too_large));
  // 2e9 wide after upsampling, then a max pool padded by 1e9.
  EXPECT_THAT(error_of("[net]\nwidth=1000000000\nheight=8\n[upsample]\nstride=2\n"
                       "[maxpool]\nsize=1\nstride=1\npadding=1000000000\n"),
              HasSubstr(too_large));
  // Reorganising 3 channels by 1e5 x 1e5.
  EXPECT_THAT(error_of("[net]\nwidth=1000000000\nheight=1000000000\n[reorg]\nstride=100000\n"),
              HasSubstr(too_large));
  // A route joining three layers of 1e9 channels.
  EXPECT_THAT(error_of("[net]\nwidth=8\nheight=8\nchannels=1000000000\n[dropout]\n"
                       "[route]\nlayers=-1,-1,-1\n"),
              HasSubstr(too_large));
  // Just below the limit the sizes stand: 2e9 wide.
  const DarknetNetwork wide =
      parse_darknet_cfg("[net]\nwidth=1000000000\nheight=8\n[upsample]\nstride=2\n");
  EXPECT_EQ(wide.layers.back().out_width, 2000000000);
}

TEST(DarknetCfgLimitsTest, ParameterCountsBeyondAnyFileAreRefused) {
  const char* too_many = "needs more parameters than any weights file";
  // 1e9 outputs fully connected to 1e27 inputs.
  EXPECT_THAT(error_of("[net]\nwidth=1000000000\nheight=1000000000\nchannels=1000000000\n"
                       "[connected]\noutput=1000000000\n"),
              HasSubstr(too_many));
  // 1e9 filters of 1e6 x 1e6 over 1e9 channels.
  EXPECT_THAT(error_of("[net]\nwidth=64\nheight=48\nchannels=1000000000\n[convolutional]\n"
                       "filters=1000000000\nsize=1000000\npad=1\n"),
              HasSubstr(too_many));
  // Layers whose counts fit one by one but not summed: twenty of 1e18 (1e9 outputs fully
  // connected to 1e9 inputs) pass 2^64.
  std::string many = "[net]\nwidth=1\nheight=1\nchannels=1000000000\n";
  for (int i = 0; i < 20; ++i) many += "[connected]\noutput=1000000000\n";
  EXPECT_THAT(error_of(many), HasSubstr(too_many));
}

TEST(DarknetCfgLimitsTest, TheWeightsCheckRefusesCountsNoFileSizeCanHold) {
  DarknetNetwork network;
  std::string header(12, '\0');
  const std::int32_t major = 0, minor = 2;  // 20-byte header
  std::memcpy(&header[0], &major, 4);
  std::memcpy(&header[4], &minor, 4);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // 20 + 4 * (2^62 - 1) passes 2^64; taken modulo 2^64 it would be 16 bytes.
  network.parameter_floats = most / 4;
  EXPECT_THROW(check_darknet_weights(network, header, 16), std::runtime_error);
  EXPECT_THROW(check_darknet_weights(network, header, most), std::runtime_error);
  // The largest count that a file can hold: 2^64 - 4 bytes.
  network.parameter_floats = most / 4 - 5;
  EXPECT_NO_THROW(check_darknet_weights(network, header, most - 3));
  EXPECT_THROW(check_darknet_weights(network, header, most - 4), std::runtime_error);
}

}  // namespace
}  // namespace framelens
