#include "components/xnnpack/shared_weights.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "components/xnnpack/gemm_conv.h"
#include "components/xnnpack/winograd_conv.h"

namespace framelens {
namespace nhwc {
namespace {

// Two independent 64-bit lanes over 32-bit words (FNV-1a's multiplier, and a multiply-rotate
// mix), so that two different weight arrays meet on one digest with odds of about 2^-128.
class Hasher {
 public:
  void word(std::uint32_t w) {
    a_ = (a_ ^ w) * 0x100000001b3ULL;
    b_ = b_ + w * 0x9e3779b97f4a7c15ULL;
    b_ = ((b_ << 31) | (b_ >> 33)) * 0xc2b2ae3d27d4eb4fULL;
  }
  void value(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    word(static_cast<std::uint32_t>(u));
    word(static_cast<std::uint32_t>(u >> 32));
  }
  void floats(const std::vector<float>& values) {
    value(static_cast<std::int64_t>(values.size()));
    for (float f : values) {
      std::uint32_t w;
      std::memcpy(&w, &f, sizeof w);
      word(w);
    }
  }
  SharedWeights::Digest digest() const {
    // A last avalanche of each lane, so that inputs differing in their last words differ in
    // every bit of the digest.
    auto mix = [](std::uint64_t x) {
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdULL;
      x ^= x >> 33;
      x *= 0xc4ceb9fe1a85ec53ULL;
      return x ^ (x >> 33);
    };
    return {mix(a_), mix(b_)};
  }

 private:
  std::uint64_t a_ = 0xcbf29ce484222325ULL;
  std::uint64_t b_ = 0x2545f4914f6cdd1dULL;
};

void shape(Hasher& h, const Shape& s) {
  h.value(s.h);
  h.value(s.w);
  h.value(s.c);
}

}  // namespace

SharedWeights::SharedWeights() = default;
SharedWeights::~SharedWeights() = default;

SharedWeights::Digest SharedWeights::digest(const ConvParams& p, const Shape& in,
                                            const Shape& out) {
  Hasher h;
  for (int v : {p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.dilation_h, p.dilation_w,
                p.pad.top, p.pad.bottom, p.pad.left, p.pad.right, p.groups, p.out_channels}) {
    h.value(v);
  }
  shape(h, in);
  shape(h, out);
  h.floats({p.clamp.min, p.clamp.max});
  h.value(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p.epilogue)));
  h.floats(p.weights);
  h.floats(p.bias);
  return h.digest();
}

template <typename Conv>
std::shared_ptr<const Conv> SharedWeights::find(std::size_t place, const Digest& d) const {
  for (const Entry& e : entries_) {
    if (e.place != place || !(e.digest == d)) continue;
    // A place holds one kind of convolution; another kind there is a different network's.
    if (auto conv = std::dynamic_pointer_cast<const Conv>(e.conv.lock())) return conv;
  }
  return nullptr;
}

template <typename Conv>
std::shared_ptr<const Conv> SharedWeights::held(std::size_t place, const ConvParams& p,
                                                const Shape& in, const Shape& out) {
  // The digest covers the weights themselves, not only the place and shapes: a weights file
  // replaced on disk between two instances of a pool gives the later instance its new weights,
  // never the packed copy of the old ones.
  const Digest d = digest(p, in, out);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::shared_ptr<const Conv> conv = find<Conv>(place, d)) return conv;
  }
  auto made = std::make_shared<const Conv>(p, in, out);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Another network may have made the same one meanwhile: the first kept serves both.
  if (std::shared_ptr<const Conv> conv = find<Conv>(place, d)) return conv;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return e.conv.expired(); }),
                 entries_.end());
  entries_.push_back({place, d, made});
  return made;
}

std::shared_ptr<const WinogradConv> SharedWeights::winograd(std::size_t place, const ConvParams& p,
                                                            const Shape& in, const Shape& out) {
  return held<WinogradConv>(place, p, in, out);
}

std::shared_ptr<const GemmConv> SharedWeights::gemm(std::size_t place, const ConvParams& p,
                                                    const Shape& in, const Shape& out) {
  return held<GemmConv>(place, p, in, out);
}

std::size_t SharedWeights::convolutions() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const Entry& e : entries_) count += e.conv.expired() ? 0 : 1;
  return count;
}

std::size_t SharedWeights::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t total = 0;
  for (const Entry& e : entries_) {
    if (std::shared_ptr<const SharedConvolution> conv = e.conv.lock()) {
      total += conv->weight_bytes();
    }
  }
  return total;
}

}  // namespace nhwc
}  // namespace framelens
