#include "platform/registry_lock.h"

#if !defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace framelens {

namespace {
inline void cpu_relax() {
#if !defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
  _mm_pause();
#endif
}
}  // namespace

#if defined(_WIN32)

RegistryLock::RegistryLock() {
  InitializeCriticalSectionAndSpinCount(&section_, kSpinCount);
}
RegistryLock::~RegistryLock() {
  DeleteCriticalSection(&section_);
}
void RegistryLock::lock() {
  EnterCriticalSection(&section_);
}
bool RegistryLock::try_lock() {
  return TryEnterCriticalSection(&section_) != 0;
}
void RegistryLock::unlock() {
  LeaveCriticalSection(&section_);
}

#else

RegistryLock::RegistryLock() = default;
RegistryLock::~RegistryLock() = default;

void RegistryLock::lock() {
  for (int attempt = 0; attempt < kSpinCount; ++attempt) {
    if (mutex_.try_lock()) return;
    cpu_relax();
  }
  mutex_.lock();
}

bool RegistryLock::try_lock() {
  return mutex_.try_lock();
}
void RegistryLock::unlock() {
  mutex_.unlock();
}

#endif

}  // namespace framelens
