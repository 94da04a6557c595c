// One call of a library entry point as every host makes it: what the call raises, and a count
// outside the slots the host gave it, become an EntryPointError that names the entry point.
#ifndef FRAMELENS_CLIENT_ENTRY_POINT_CALL_H
#define FRAMELENS_CLIENT_ENTRY_POINT_CALL_H

#include <exception>
#include <stdexcept>
#include <string>

namespace framelens::app {

class EntryPointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns what `call` returns, a count of records or faces from 0 to `slots`.
template <typename Call>
int call_entry_point(const char* name, int slots, Call call) {
  int count = 0;
  try {
    count = call();
  } catch (const std::exception& error) {
    throw EntryPointError(std::string(name) + " failed: " + error.what());
  } catch (...) {
    throw EntryPointError(std::string(name) + " failed with an error that is not a std::exception");
  }
  if (count < 0 || count > slots) {
    throw EntryPointError(std::string(name) + " returned " + std::to_string(count) +
                          ", outside 0.." + std::to_string(slots));
  }
  return count;
}

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_ENTRY_POINT_CALL_H
