// An error found while the program sets itself up (arguments, library, models, sources): it is
// reported before any frame is analysed and ends the program with the setup exit code.
#ifndef FRAMELENS_CLIENT_SETUP_ERROR_H
#define FRAMELENS_CLIENT_SETUP_ERROR_H

#include <stdexcept>

namespace framelens::app {

class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_SETUP_ERROR_H
