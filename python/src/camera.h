// One camera of the library as a Python object: registered and given its models on creation
// (initcam, then updatecam, as the host program does), then frames in and records out. Each
// analysis has its own host storage, sized as the host program sizes it, and its own lock, so
// that Python threads may share a camera; the GIL is released while the library works.
#ifndef FRAMELENS_PYTHON_CAMERA_H
#define FRAMELENS_PYTHON_CAMERA_H

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <opencv2/core/mat.hpp>

#include "client/face_snapshots.h"
#include "client/library_loader.h"

namespace framelens::python {

struct CameraSettings {
  bool objects = false;
  bool tracking = false;  // implies objects, as --track does for the host program
  bool faces = false;
  bool parking = false;
  // The folder holding the models under their fixed names; nothing or empty: the current
  // directory, which is where the library itself reads them from.
  std::optional<std::filesystem::path> model_folder;
};

class Camera {
 public:
  // Checks the model files the analyses need, then registers the camera and loads its models;
  // throws ModelLoadFailure naming what is missing or what failed. Call with the GIL held.
  Camera(std::shared_ptr<const app::LoadedLibrary> library, int id, CameraSettings settings);
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Each takes a frame as view_frame does and returns a list of framelens records; errors of
  // the library raise AnalysisFailure. Call with the GIL held.
  pybind11::list detect(const pybind11::handle& frame);
  pybind11::list detect_faces(const pybind11::handle& frame, std::pair<int, int> min_size,
                              bool track);
  pybind11::list detect_parking(const pybind11::handle& frame);
  // initcam(id, false): the library releases the camera's object detector.
  void release_detector();

  int id() const { return id_; }
  const CameraSettings& settings() const { return settings_; }
  std::string repr() const;

 private:
  const app::LibraryFunctions& functions() const { return library_->functions(); }

  struct ObjectStorage {
    std::mutex mutex;
    std::vector<DetectionRecord> records;
    std::vector<DetectionRecord*> pointers;
  };
  struct FaceStorage {
    std::mutex mutex;
    app::FaceSlots slots;
    cv::Mat bgr;  // grey frames widened to BGR (see detect_faces)
  };
  struct ParkingStorage {
    std::mutex mutex;
    std::vector<ParkingRecord> records;
    std::vector<ParkingRecord*> pointers;
  };

  std::shared_ptr<const app::LoadedLibrary> library_;
  int id_;
  CameraSettings settings_;
  ObjectStorage objects_;
  FaceStorage faces_;
  ParkingStorage parking_;
};

}  // namespace framelens::python

#endif  // FRAMELENS_PYTHON_CAMERA_H
