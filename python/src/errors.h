// The module's failures; module.cpp raises each in Python as its own exception type.
#ifndef FRAMELENS_PYTHON_ERRORS_H
#define FRAMELENS_PYTHON_ERRORS_H

#include <stdexcept>

namespace framelens::python {

// framelens.LibraryError (an OSError): the library cannot be found or loaded, or lacks one of
// the six functions.
class LibraryLoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// framelens.ModelLoadError (a RuntimeError): a camera's models are missing or the library
// could not load them (initcam or updatecam failed).
class ModelLoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// framelens.AnalysisError (a RuntimeError): a detection call raised an error, returned a count
// outside its slots or wrote a snapshot that cannot be read.
class AnalysisFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace framelens::python

#endif  // FRAMELENS_PYTHON_ERRORS_H
