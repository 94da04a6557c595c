// Whether one of the engine's own convolutions may take the convolutions its rule accepts: yes
// unless the environment holds the switch's variable at 0 when first asked; the benchmarks turn
// it off and on to compare both ways in one process. Networks read it when they are built.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_OWN_KERNEL_SWITCH_H
#define FRAMELENS_COMPONENTS_XNNPACK_OWN_KERNEL_SWITCH_H

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace framelens {
namespace nhwc {

class OwnKernelSwitch {
 public:
  explicit OwnKernelSwitch(const char* variable) : allowed_(from_environment(variable)) {}
  bool allowed() const { return allowed_.load(std::memory_order_relaxed); }
  void allow(bool allowed) { allowed_.store(allowed, std::memory_order_relaxed); }

 private:
  static bool from_environment(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr || std::strcmp(value, "0") != 0;
  }
  std::atomic<bool> allowed_;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_OWN_KERNEL_SWITCH_H
