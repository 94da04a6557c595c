// A stand-in network that records which instance it is, and a factory that counts the instances
// it makes and fails on request: what the pool and cache tests observe loading through.
#ifndef FRAMELENS_TESTS_SUPPORT_COUNTING_FACTORY_H
#define FRAMELENS_TESTS_SUPPORT_COUNTING_FACTORY_H

#include <atomic>
#include <memory>
#include <stdexcept>

#include "components/runtime/instance_pool.h"

namespace framelens::testing {

struct Net {
  explicit Net(int instance_id) : id(instance_id) {}
  int id;
};

struct CountingFactory {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  InstancePool<Net>::Factory make() const {
    return [made = made, fail = fail] {
      if (*fail) throw std::runtime_error("cannot load");
      return std::make_unique<Net>(++*made);
    };
  }
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_COUNTING_FACTORY_H
