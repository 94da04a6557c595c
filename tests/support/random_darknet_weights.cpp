#include "support/random_darknet_weights.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "components/darknet/darknet_cfg.h"
#include "testkit/temp_dir.h"

namespace framelens::testing {

void write_random_darknet_weights(const std::string& cfg_text, const std::filesystem::path& path,
                                  unsigned seed) {
  const std::vector<DarknetSection> sections = split_darknet_sections(cfg_text);
  const DarknetNetwork plan = plan_darknet_network(sections);
  std::vector<float> values(static_cast<std::size_t>(plan.parameter_floats));
  std::mt19937 random(seed);
  std::uint64_t at = 0;
  for (std::size_t s = 1; s < sections.size(); ++s) {
    const DarknetLayer& layer = plan.layers[s - 1];
    if (layer.parameter_floats > 0) {
      // A convolution: its in_channels / groups follow from its parameter count.
      const auto n = static_cast<std::uint64_t>(layer.out_channels);
      bool batch_normalize = false;
      for (const auto& option : sections[s].options) {
        if (option.first == "batch_normalize" && option.second == "1") batch_normalize = true;
      }
      const std::uint64_t per_filter = layer.parameter_floats / n - (batch_normalize ? 4 : 1);
      std::uniform_real_distribution<float> near_zero(-0.1f, 0.1f);
      std::uniform_real_distribution<float> near_one(0.7f, 1.3f);
      const float bound = std::sqrt(3.0f / static_cast<float>(per_filter));
      std::uniform_real_distribution<float> weight(-bound, bound);
      float* p = values.data() + at;
      for (std::uint64_t i = 0; i < n; ++i) *p++ = near_zero(random);  // biases
      if (batch_normalize) {
        for (std::uint64_t i = 0; i < n; ++i) *p++ = near_one(random);   // scales
        for (std::uint64_t i = 0; i < n; ++i) *p++ = near_zero(random);  // means
        for (std::uint64_t i = 0; i < n; ++i) *p++ = near_one(random);   // variances
      }
      for (std::uint64_t i = 0; i < n * per_filter; ++i) *p++ = weight(random);
    }
    at += layer.parameter_floats;
  }
  std::string bytes(20 + values.size() * sizeof(float), '\0');
  const std::int32_t header[3] = {0, 2, 5};
  std::memcpy(bytes.data(), header, sizeof header);
  std::memcpy(bytes.data() + 20, values.data(), values.size() * sizeof(float));
  write_file(path, bytes);
}

}  // namespace framelens::testing
