#include "camera.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "client/entry_point_call.h"
#include "client/model_layout.h"
#include "errors.h"
#include "frame_view.h"
#include "records.h"

namespace framelens::python {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// The current directory is the process's: cameras that load the darknet files from their model
// folder take turns.
std::mutex& working_dir_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<app::ModelFile> needed_model_files(const CameraSettings& settings, const fs::path& dir,
                                               const std::string& given_by) {
  std::vector<app::ModelFile> files;
  const auto add = [&](const char* layout_name, const char* needed_for) {
    files.push_back(
        app::ModelFile{layout_name, (dir / layout_name).lexically_normal(), given_by, needed_for});
  };
  if (settings.objects) {
    add(kDarknetCfgFile, "objects");
    add(kDarknetWeightsFile, "objects");
  }
  if (settings.faces) add(kFaceModelFile, "faces");
  if (settings.parking) add(kParkingModelFile, "parking");
  return files;
}

std::string folder_help(const CameraSettings& settings) {
  std::string items;
  const auto add = [&](const std::string& item) { items += (items.empty() ? "" : ", ") + item; };
  if (settings.objects)
    add(std::string(kDarknetCfgFile) + " and " + kDarknetWeightsFile + " (objects)");
  if (settings.faces) add(std::string(kFaceModelFile) + " (faces)");
  if (settings.parking) add(std::string(kParkingModelFile) + " (parking)");
  return "the model folder must hold " + items;
}

// Runs one library call (app::call_entry_point); its failure is framelens.AnalysisError.
template <typename Call>
int call_entry_point(const char* name, int slots, Call call) {
  try {
    return app::call_entry_point(name, slots, call);
  } catch (const app::EntryPointError& error) {
    throw AnalysisFailure(error.what());
  }
}

// Runs a records call (detect, detect_parking_lot) into the camera's storage, with the GIL
// released and the storage locked, and returns a copy of the records it wrote.
template <typename Storage, typename Call>
auto call_for_records(Storage& storage, const char* name, int slots, Call call) {
  std::vector<typename decltype(storage.records)::value_type> found;
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(storage.mutex);
  const int count = call_entry_point(name, slots, [&] { return call(storage.pointers.data()); });
  found.assign(storage.records.begin(), storage.records.begin() + count);
  return found;
}

FaceSlotContents read_face_slot(const app::FaceSlots& slots, int camera, int slot) {
  const std::string where =
      "detect_face, camera " + std::to_string(camera) + ", face slot " + std::to_string(slot);
  FaceSlotContents face;
  face.track_id = slots.track_id(slot);
  face.name = std::string(slots.name(slot));
  const std::optional<app::SnapshotName> parsed = app::parse_snapshot_name(face.name);
  if (!parsed) {
    throw AnalysisFailure(where + ": the snapshot name \"" + face.name +
                          "\" has not the expected form");
  }
  face.parsed = *parsed;
  const std::string_view text = slots.text(slot);
  if (text.size() >= slots.text_capacity()) {
    throw AnalysisFailure(where + ": the snapshot text fills its whole buffer");
  }
  std::optional<std::vector<unsigned char>> jpeg = app::base64_decode(text);
  if (!jpeg) throw AnalysisFailure(where + ": the snapshot text is not base64");
  face.jpeg = std::move(*jpeg);
  return face;
}

}  // namespace

Camera::Camera(std::shared_ptr<const app::LoadedLibrary> library, int id, CameraSettings settings)
    : library_(std::move(library)), id_(id), settings_(std::move(settings)) {
  settings_.objects = settings_.objects || settings_.tracking;
  objects_.records.resize(kDetectionRecords);
  for (DetectionRecord& record : objects_.records) objects_.pointers.push_back(&record);
  parking_.records.resize(kParkingRecords);
  for (ParkingRecord& record : parking_.records) parking_.pointers.push_back(&record);

  const std::string camera = "camera " + std::to_string(id_);
  // The ONNX files are named after the folder text verbatim and the darknet files relative to
  // the current directory, so a folder becomes an absolute path ending in a separator, and the
  // current directory while the library loads.
  const bool has_folder = settings_.model_folder && !settings_.model_folder->empty();
  fs::path dir;
  std::string folder_text;
  std::string given_by = "the current directory";
  try {
    dir = has_folder ? fs::absolute(*settings_.model_folder) : fs::current_path();
  } catch (const fs::filesystem_error& error) {
    throw ModelLoadFailure(camera + ": " + error.what());
  }
  if (has_folder) {
    folder_text = dir.string();
    if (folder_text.back() != '/' &&
        folder_text.back() != static_cast<char>(fs::path::preferred_separator)) {
      folder_text += static_cast<char>(fs::path::preferred_separator);
    }
    given_by = "model_folder";
  }
  const std::vector<std::string> problems =
      app::check_model_files(needed_model_files(settings_, dir, given_by));
  if (!problems.empty()) {
    std::string text;
    for (const std::string& problem : problems) text += problem + "; ";
    throw ModelLoadFailure(camera + ": " + text + folder_help(settings_));
  }

  py::gil_scoped_release release;
  std::unique_lock<std::mutex> working_dir_turn(working_dir_mutex(), std::defer_lock);
  std::optional<app::ScopedWorkingDir> working_dir;
  if (has_folder && settings_.objects) {
    working_dir_turn.lock();
    try {
      working_dir.emplace(dir);
    } catch (const fs::filesystem_error& error) {
      throw ModelLoadFailure(
          camera + ": cannot make the model folder the current directory: " + error.what());
    }
  }
  const int registered = functions().initcam(id_, settings_.objects);
  if (registered != 1) {
    throw ModelLoadFailure(camera + ": initcam returned " + std::to_string(registered) +
                           " (the library's own line is on standard output)");
  }
  const int loaded = functions().updatecam(id_, settings_.objects, settings_.tracking,
                                           settings_.faces, settings_.parking, folder_text.c_str());
  if (loaded != 1) {
    throw ModelLoadFailure(camera + ": the library could not load the models from " + dir.string() +
                           " (updatecam returned " + std::to_string(loaded) +
                           "; its own line is on standard output); are they valid models? " +
                           folder_help(settings_));
  }
}

py::list Camera::detect(const py::handle& frame) {
  const FrameView view = view_frame(frame);
  const std::vector<DetectionRecord> found = call_for_records(
      objects_, "detect", kDetectionRecords,
      [&](DetectionRecord** records) { return functions().detect(view.header, id_, records); });
  py::list out;
  for (const DetectionRecord& record : found)
    out.append(detection_object(record, settings_.tracking));
  return out;
}

py::list Camera::detect_faces(const py::handle& frame, std::pair<int, int> min_size, bool track) {
  if (min_size.first < 0 || min_size.second < 0) {
    throw py::value_error("min_size is a (width, height) of at least 0, not (" +
                          std::to_string(min_size.first) + ", " + std::to_string(min_size.second) +
                          ")");
  }
  const FrameView view = view_frame(frame);
  std::vector<FaceSlotContents> found;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(faces_.mutex);
    // The library would encode the crops of a grey frame as grey JPEGs; the host program hands
    // it every image as BGR, and so does this for snapshots equal to the program's.
    const cv::Mat* image = &view.header;
    if (view.header.channels() == 1) {
      cv::cvtColor(view.header, faces_.bgr, cv::COLOR_GRAY2BGR);
      image = &faces_.bgr;
    }
    app::FaceSlots& slots = faces_.slots;
    slots.ensure_capacity(image->cols, image->rows);
    slots.clear();
    const int count = call_entry_point("detect_face", kFaceSlots, [&] {
      return functions().detect_face(*image, id_, min_size.first, min_size.second, track,
                                     slots.texts(), slots.names(), slots.track_ids());
    });
    for (int slot = 0; slot < count; ++slot) found.push_back(read_face_slot(slots, id_, slot));
  }
  py::list out;
  for (const FaceSlotContents& face : found) out.append(face_object(face));
  return out;
}

py::list Camera::detect_parking(const py::handle& frame) {
  const FrameView view = view_frame(frame);
  const std::vector<ParkingRecord> found = call_for_records(
      parking_, "detect_parking_lot", kParkingRecords, [&](ParkingRecord** records) {
        return functions().detect_parking_lot(view.header, id_, records);
      });
  py::list out;
  for (const ParkingRecord& record : found) out.append(vehicle_object(record));
  return out;
}

void Camera::release_detector() {
  int released = 0;
  {
    py::gil_scoped_release release;
    released = functions().initcam(id_, false);
  }
  if (released != 1) {
    throw AnalysisFailure("camera " + std::to_string(id_) + ": initcam returned " +
                          std::to_string(released) +
                          " (the library's own line is on standard output)");
  }
  settings_.objects = false;
}

std::string Camera::repr() const {
  const auto flag = [](bool value) { return value ? "True" : "False"; };
  return "framelens.Camera(" + std::to_string(id_) + ", objects=" + flag(settings_.objects) +
         ", tracking=" + flag(settings_.tracking) + ", faces=" + flag(settings_.faces) +
         ", parking=" + flag(settings_.parking) + ")";
}

}  // namespace framelens::python
