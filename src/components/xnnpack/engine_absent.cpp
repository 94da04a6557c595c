// The executor of a build without XNNPACK: the engine reports itself absent and every network
// runs on OpenCV.
#include <stdexcept>

#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {
namespace nhwc {

bool engine_available() {
  return false;
}

std::string engine_unavailable_reason() {
  return "this build has no XNNPACK engine";
}

struct Network::Impl {};

// This constructor always throws, with the caller's `what` in front of the reason, so it leaves no
// object on which the methods below could run. Their bodies give the linker its definitions and
// return empty shapes, null pointers and zero counts.
Network::Network(const Graph&, const std::string& what, std::uint64_t, std::size_t,
                 SharedWeights*) {
  throw std::runtime_error(what + ": " + engine_unavailable_reason());
}
Network::~Network() = default;
float* Network::input() {
  return nullptr;
}
Shape Network::input_shape() const {
  return {};
}
void Network::run() {}
void Network::run(const InputFill&) {}
void Network::run(const InputFill&, const OutputRead&) {}
std::size_t Network::output_count() const {
  return 0;
}
const float* Network::output(std::size_t) const {
  return nullptr;
}
Shape Network::output_shape(std::size_t) const {
  return {};
}
std::size_t Network::arena_bytes() const {
  return 0;
}
void Network::set_step_observer(StepObserver) {}

void set_engine_thread_limit(std::size_t) {}
// The setter above drops its argument, so this reads 1 whatever was set: a count that still works
// as a divisor or a loop bound.
std::size_t engine_thread_limit() {
  return 1;
}
std::size_t engine_thread_cap() {
  return 1;
}

}  // namespace nhwc
}  // namespace framelens
