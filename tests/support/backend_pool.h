// The instance pool behind a model backend, which only tests look at (which pool a camera's
// model shares with another, how many instances it has loaded).
#ifndef FRAMELENS_TESTS_SUPPORT_BACKEND_POOL_H
#define FRAMELENS_TESTS_SUPPORT_BACKEND_POOL_H

namespace framelens {
namespace testing {

struct BackendPool {
  template <typename Backend>
  static const auto& of(const Backend& backend) {
    return backend.pool_;
  }
};

}  // namespace testing
}  // namespace framelens

#endif  // FRAMELENS_TESTS_SUPPORT_BACKEND_POOL_H
