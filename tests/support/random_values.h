// Reproducible test data: n floats drawn evenly from [-scale, scale] by a seeded generator.
#ifndef FRAMELENS_TESTS_SUPPORT_RANDOM_VALUES_H
#define FRAMELENS_TESTS_SUPPORT_RANDOM_VALUES_H

#include <cstddef>
#include <random>
#include <vector>

namespace framelens {
namespace testing {

inline std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace testing
}  // namespace framelens

#endif  // FRAMELENS_TESTS_SUPPORT_RANDOM_VALUES_H
