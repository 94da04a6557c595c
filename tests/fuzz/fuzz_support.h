// What every fuzz target needs: a check that stops the run where a promise breaks (so that
// libFuzzer keeps the input), and a float made of any 32 bits (NaNs, infinities, subnormals).
#ifndef FRAMELENS_TESTS_FUZZ_FUZZ_SUPPORT_H
#define FRAMELENS_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>

namespace framelens::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline float any_float(FuzzedDataProvider& input) {
  const std::uint32_t bits = input.ConsumeIntegral<std::uint32_t>();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace framelens::fuzz

#endif  // FRAMELENS_TESTS_FUZZ_FUZZ_SUPPORT_H
