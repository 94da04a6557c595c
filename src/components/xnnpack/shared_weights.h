// The weights that the networks of one pool of instances share: each of the engine's own
// convolutions (Winograd's transformed weights, the matrix products' packed ones), held once
// however many instances of the same files the pool builds,
// while each network keeps its own activations, scratch and XNNPACK operators. A pool's factory
// makes one and hands it to every network it builds; there is no process-wide table, so that
// networks of different pools never meet.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SHARED_WEIGHTS_H
#define FRAMELENS_COMPONENTS_XNNPACK_SHARED_WEIGHTS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

class GemmConv;
class SharedConvolution;
class WinogradConv;

class SharedWeights {
 public:
  SharedWeights();
  ~SharedWeights();
  SharedWeights(const SharedWeights&) = delete;
  SharedWeights& operator=(const SharedWeights&) = delete;

  // The Winograd convolution of step `place` of a network, from `p` on these shapes: one made
  // before for the same place from the same parameters, shapes, weights and bias while a
  // network still holds it, else a new one, kept for the next network. Safe to call from
  // several threads at once; the transform runs outside the lock.
  std::shared_ptr<const WinogradConv> winograd(std::size_t place, const ConvParams& p,
                                               const Shape& in, const Shape& out);
  // The same for the convolution as a matrix product of step `place`.
  std::shared_ptr<const GemmConv> gemm(std::size_t place, const ConvParams& p, const Shape& in,
                                       const Shape& out);

  // The convolutions held now (by at least one network) and their transformed weights' bytes,
  // each counted once.
  std::size_t convolutions() const;
  std::size_t bytes() const;

  // A 128-bit digest of everything a convolution of the engine's own is made from.
  struct Digest {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool operator==(const Digest& o) const { return a == o.a && b == o.b; }
  };
  static Digest digest(const ConvParams& p, const Shape& in, const Shape& out);

 private:
  struct Entry {
    std::size_t place = 0;
    Digest digest;
    std::weak_ptr<const SharedConvolution> conv;
  };
  // The convolution of type Conv kept for the place and digest, or a new one made from them.
  template <typename Conv>
  std::shared_ptr<const Conv> held(std::size_t place, const ConvParams& p, const Shape& in,
                                   const Shape& out);
  template <typename Conv>
  std::shared_ptr<const Conv> find(std::size_t place, const Digest& d) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SHARED_WEIGHTS_H
