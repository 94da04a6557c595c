// The framelens module: Library, Camera, the record types and the exceptions. Everything it
// does goes through the six functions of the library it loads; it prints nothing of its own.
#include <filesystem>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "camera.h"
#include "errors.h"
#include "library.h"
#include "records.h"

namespace py = pybind11;
using framelens::python::Camera;
using framelens::python::CameraSettings;
using framelens::python::Library;

namespace {

constexpr const char* kModuleDoc =
    R"doc(Camera-frame analysis with the framelens library, on numpy frames.

framelens.Library() loads libframelens.so (framelens.dll on Windows) at run time and resolves
its six functions by name, as the framelens host program does; lib.camera(...) registers a
camera and loads its models; the camera's detect, detect_faces and detect_parking analyse
frames: numpy uint8 arrays of shape (H, W, 3) BGR (as cv2 gives them), (H, W) grey or
(H, W, 4) BGRA, contiguous or a slice of a larger image, handed to the library without a copy.
The GIL is released while the library works, so threads can analyse several cameras at once.

The library writes its own diagnostic lines ("init ImgProcessing ...", "model path ...",
"error vector ") to standard output; the module adds none.)doc";

constexpr const char* kLibraryDoc = R"doc(The framelens library, loaded at run time.

path: the library file. Without it, the library next to this module is loaded (libframelens.so),
else the one in the library folder of the prefix this module was installed into
(libframelens.so.0, of the runtime package), else the one the system's search finds by that
name. Loading calls the library's initialize(). Raises framelens.LibraryError
when the library is missing, cannot be loaded or lacks one of its six functions.)doc";

constexpr const char* kCameraDoc =
    R"doc(Registers camera `id` with the library and loads its models.

Calls initcam(id, objects) and then updatecam(id, objects, tracking, faces, parking, folder),
as the framelens program does; tracking implies objects. The analyses:
  objects  -- detect objects (Camera.detect), with the YOLOv4 darknet network;
  tracking -- give the objects track ids across frames;
  faces    -- capture faces (Camera.detect_faces), with the SCRFD model;
  parking  -- detect vehicles (Camera.detect_parking), with the parking-lot model.

model_folder holds the models under the names the library opens, as for the program's
--models DIR:
  cfg/yolov4.cfg and yolov4.weights      (objects)
  scrfd_2.5g_bnkps_shape640x640.onnx     (faces)
  parking_lot.onnx                       (parking)
The library reads the darknet pair relative to the current directory, so with objects the
folder is made the process's current directory while the models load (other threads' relative
paths see it meanwhile). Without model_folder (or with ""), the library reads every file from
the current directory itself. Missing files, or models the library cannot load, raise
framelens.ModelLoadError.)doc";

constexpr const char* kDetectDoc = R"doc(Detects objects in frame (the library's detect).

Returns a list of framelens.Detection, at most 551. A camera without objects, or after
release_detector(), finds nothing. Raises TypeError or ValueError for a frame that is not a
uint8 array of shape (H, W, 3), (H, W) or (H, W, 4), framelens.AnalysisError when the library
fails.)doc";

constexpr const char* kDetectFacesDoc = R"doc(Captures faces in frame (the library's detect_face).

min_size: (width, height), the smallest face crop reported (the crop is the face box widened
by 40 x 50 pixels); track: pass the faces through the camera's face tracker, which gives them
track ids. Returns a list of framelens.Face, at most nine, each with its snapshot as JPEG
bytes. Grey frames are widened to BGR for this call, as the framelens program does with every
image, so that snapshots are colour JPEGs equal to the program's. Raises as detect does.)doc";

constexpr const char* kDetectParkingDoc =
    R"doc(Detects vehicles in frame (the library's detect_parking_lot).

Returns a list of framelens.Vehicle, at most ten. Raises as detect does.)doc";

constexpr const char* kReleaseDoc =
    R"doc(Releases the camera's object detector (the library's initcam(id, False)).

Afterwards detect finds nothing; the face and parking models stay.)doc";

std::filesystem::path module_file() {
  return py::module_::import("framelens").attr("__file__").cast<std::filesystem::path>();
}

}  // namespace

PYBIND11_MODULE(framelens, module) {
  module.doc() = kModuleDoc;

  py::register_exception<framelens::python::LibraryLoadFailure>(module, "LibraryError",
                                                                PyExc_OSError);
  py::register_exception<framelens::python::ModelLoadFailure>(module, "ModelLoadError",
                                                              PyExc_RuntimeError);
  py::register_exception<framelens::python::AnalysisFailure>(module, "AnalysisError",
                                                             PyExc_RuntimeError);
  module.attr("LibraryError").attr("__doc__") =
      "The framelens library cannot be found or loaded, or lacks one of its six functions.";
  module.attr("ModelLoadError").attr("__doc__") =
      "A camera's model files are missing, or the library could not load them.";
  module.attr("AnalysisError").attr("__doc__") =
      "A library call raised an error, returned a count outside its slots, or wrote a snapshot "
      "that cannot be read.";

  framelens::python::define_record_types(module);

  py::class_<Camera>(module, "Camera",
                     "A camera of the library; made by Library.camera. Its calls may come from "
                     "any thread.")
      .def("detect", &Camera::detect, py::arg("frame"), kDetectDoc)
      .def("detect_faces", &Camera::detect_faces, py::arg("frame"),
           py::arg("min_size") = std::pair<int, int>(0, 0), py::arg("track") = false,
           kDetectFacesDoc)
      .def("detect_parking", &Camera::detect_parking, py::arg("frame"), kDetectParkingDoc)
      .def("release_detector", &Camera::release_detector, kReleaseDoc)
      .def_property_readonly("id", &Camera::id, "The camera id.")
      .def_property_readonly(
          "objects", [](const Camera& camera) { return camera.settings().objects; },
          "Whether the camera has its object detector (until release_detector).")
      .def_property_readonly(
          "tracking", [](const Camera& camera) { return camera.settings().tracking; },
          "Whether the camera tracks objects.")
      .def_property_readonly(
          "faces", [](const Camera& camera) { return camera.settings().faces; },
          "Whether the camera captures faces.")
      .def_property_readonly(
          "parking", [](const Camera& camera) { return camera.settings().parking; },
          "Whether the camera detects parking lots.")
      .def("__repr__", &Camera::repr);

  py::class_<Library>(module, "Library", kLibraryDoc)
      .def(py::init([](const std::optional<std::filesystem::path>& path) {
             const std::filesystem::path file = module_file();
             py::gil_scoped_release release;
             return std::make_unique<Library>(path, file);
           }),
           py::arg("path") = py::none())
      .def(
          "camera",
          [](const Library& library, int id, bool objects, bool tracking, bool faces, bool parking,
             const std::optional<std::filesystem::path>& model_folder) {
            CameraSettings settings{objects, tracking, faces, parking, model_folder};
            return std::make_unique<Camera>(library.loaded(), id, std::move(settings));
          },
          py::arg("id"), py::kw_only(), py::arg("objects") = false, py::arg("tracking") = false,
          py::arg("faces") = false, py::arg("parking") = false,
          py::arg("model_folder") = py::none(), kCameraDoc)
      .def_property_readonly(
          "path", [](const Library& library) { return library.path(); },
          "The library file that was loaded (a bare file name when the system's search found "
          "it).")
      .def("__repr__", [](const Library& library) {
        return "framelens.Library(" +
               py::repr(py::str(library.path().string())).cast<std::string>() + ")";
      });
}
