// A numpy frame seen as a cv::Mat header over the array's own memory, the form the library
// takes frames in: 8-bit, 1, 3 or 4 channels, pixels packed within a row, rows at any stride
// (so a slice of a larger image is taken as it is).
#ifndef FRAMELENS_PYTHON_FRAME_VIEW_H
#define FRAMELENS_PYTHON_FRAME_VIEW_H

#include <string>

#include <pybind11/numpy.h>
#include <opencv2/core/mat.hpp>

namespace framelens::python {

struct FrameView {
  pybind11::array array;  // holds the memory the header points into
  cv::Mat header;         // no copy: the array's data and row stride
};

// Raises TypeError for anything but a uint8 numpy array and ValueError for a shape other than
// (H, W, 3) BGR, (H, W) or (H, W, 1) grey and (H, W, 4) BGRA, an empty frame, or strides a
// cv::Mat cannot describe; each message names the shape and dtype it got.
FrameView view_frame(const pybind11::handle& frame);

// "shape (480, 640, 3), dtype uint8", for messages.
std::string describe_array(const pybind11::array& array);

}  // namespace framelens::python

#endif  // FRAMELENS_PYTHON_FRAME_VIEW_H
