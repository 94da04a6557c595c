// The lock that guards the camera registry and every model creation and release.
#ifndef FRAMELENS_PLATFORM_REGISTRY_LOCK_H
#define FRAMELENS_PLATFORM_REGISTRY_LOCK_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <mutex>
#endif

namespace framelens {

// A critical section on Windows; elsewhere a mutex that first spins on try_lock, since most
// holders (lookups) are brief and blocking would cost more than the wait.
class RegistryLock {
 public:
  static constexpr int kSpinCount = 4000;

  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
#if defined(_WIN32)
  CRITICAL_SECTION section_;
#else
  std::mutex mutex_;
#endif
};

}  // namespace framelens

#endif  // FRAMELENS_PLATFORM_REGISTRY_LOCK_H
