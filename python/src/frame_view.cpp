#include "frame_view.h"

#include <cstdint>
#include <limits>

namespace framelens::python {

namespace py = pybind11;

namespace {

constexpr const char* kExpected =
    "frames are numpy uint8 arrays of shape (H, W, 3) BGR, (H, W) grey or (H, W, 4) BGRA";

std::string join_numbers(const py::ssize_t* values, py::ssize_t count) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < count; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(values[i]);
  }
  return text + (count == 1 ? ",)" : ")");
}

}  // namespace

std::string describe_array(const py::array& array) {
  return "shape " + join_numbers(array.shape(), array.ndim()) + ", dtype " +
         py::str(array.dtype()).cast<std::string>();
}

FrameView view_frame(const py::handle& frame) {
  if (!py::isinstance<py::array>(frame)) {
    throw py::type_error(std::string(kExpected) + "; got an object of type " +
                         py::str(py::type::handle_of(frame).attr("__name__")).cast<std::string>());
  }
  FrameView view{py::reinterpret_borrow<py::array>(frame), cv::Mat()};
  const py::array& array = view.array;
  if (array.dtype().kind() != 'u' || array.itemsize() != 1) {
    throw py::type_error(std::string(kExpected) + "; got " + describe_array(array));
  }
  const py::ssize_t dims = array.ndim();
  const py::ssize_t channels = dims == 3 ? array.shape(2) : 1;
  if ((dims != 2 && dims != 3) || (channels != 1 && channels != 3 && channels != 4)) {
    throw py::value_error(std::string(kExpected) + "; got " + describe_array(array));
  }
  const py::ssize_t rows = array.shape(0);
  const py::ssize_t cols = array.shape(1);
  if (rows == 0 || cols == 0) {
    throw py::value_error("the frame is empty: " + describe_array(array));
  }
  if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max()) {
    throw py::value_error("the frame is larger than a cv::Mat can be: " + describe_array(array));
  }
  // Strides of axes with a single entry are never used, so numpy may give them any value.
  const bool packed_channels = channels == 1 || dims == 2 || array.strides(2) == 1;
  const bool packed_pixels = cols == 1 || array.strides(1) == channels;
  const py::ssize_t row_stride = rows == 1 ? cols * channels : array.strides(0);
  if (!packed_channels || !packed_pixels || row_stride < cols * channels) {
    throw py::value_error(
        "a cv::Mat cannot describe this frame's memory: strides " +
        join_numbers(array.strides(), dims) + " for " + describe_array(array) +
        "; the library needs the channels of a pixel and the pixels of a row side by side and "
        "rows forward (numpy.ascontiguousarray(frame) makes such a copy)");
  }
  // The library reads frames and never writes them, so a read-only array is taken too.
  auto* data = static_cast<std::uint8_t*>(const_cast<void*>(array.data()));
  view.header =
      cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC(static_cast<int>(channels)),
              data, static_cast<std::size_t>(row_stride));
  return view;
}

}  // namespace framelens::python
