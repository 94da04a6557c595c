// A convolution of the engine's own whose packed weights never change once made, so that the
// networks of one pool may run the same one at once (shared_weights.h), each on its own input,
// output and scratch.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SHARED_CONVOLUTION_H
#define FRAMELENS_COMPONENTS_XNNPACK_SHARED_CONVOLUTION_H

#include <cstddef>

namespace framelens {
namespace nhwc {

class SharedConvolution {
 public:
  virtual ~SharedConvolution() = default;
  // Bytes of the packed weights and bias it keeps.
  virtual std::size_t weight_bytes() const = 0;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SHARED_CONVOLUTION_H
