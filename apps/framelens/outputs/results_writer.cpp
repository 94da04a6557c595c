/*
 * Turns frame results into JSON lines and keeps the output folder they go to. For each frame the
 * caller stores snapshots with write_snapshot, puts the returned paths into the result, then calls
 * write; if that throws, it passes the same paths to remove_snapshots. Camera threads share one
 * ResultsWriter, and its mutex covers the append to the results file alone. The conversion helpers
 * hold no state.
 */
#include "outputs/results_writer.h"

#include <stdexcept>
#include <system_error>

#include "client/coco_names.h"
#include "client/setup_error.h"

namespace framelens::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json box_json(const cv::Rect& box) {
  return {{"x", box.x}, {"y", box.y}, {"width", box.width}, {"height", box.height}};
}

json point_json(const cv::Point& point) {
  return {{"x", point.x}, {"y", point.y}};
}

// Confidence goes from thousandths to a fraction, 873 becoming 0.873. The raw track id is always
// written, track_id just when the object has one.
json object_json(const ObjectResult& object) {
  json out = {{"class_id", object.class_id},
              {"class", coco_class_name(object.class_id)},
              {"confidence", object.confidence_permille / 1000.0},
              {"box", box_json(object.box)},
              {"raw_track_id", object.raw_track_id}};
  if (object.track) out["track_id"] = *object.track;
  return out;
}

// Crop box and snapshot are written as null when absent, while landmarks, size, quality and
// problem are left out altogether.
json face_json(const FaceResult& face) {
  json out = {{"slot", face.slot}, {"track_id", face.track_id}, {"name", face.name}};
  if (face.parsed) {
    json landmarks = json::array();
    for (const cv::Point& point : face.parsed->landmarks) landmarks.push_back(point_json(point));
    out["landmarks"] = std::move(landmarks);
    out["size"] = {{"width", face.parsed->width}, {"height", face.parsed->height}};
  }
  out["crop_box"] = face.crop_box ? box_json(*face.crop_box) : json(nullptr);
  if (face.crop_box && face.parsed) {
    json in_frame = json::array();
    for (const cv::Point& point : face.parsed->landmarks) {
      // Landmarks are relative to the crop, so its top-left corner is added: (12, 20) in a crop at
      // (300, 100) becomes (312, 120) in the frame.
      in_frame.push_back(point_json(point + face.crop_box->tl()));
    }
    out["landmarks_in_frame"] = std::move(in_frame);
  }
  out["snapshot"] = face.snapshot_file.empty() ? json(nullptr) : json(face.snapshot_file);
  out["jpeg_bytes"] = face.jpeg_bytes;
  if (face.quality) out["quality"] = *face.quality;
  if (face.problem) out["problem"] = *face.problem;
  return out;
}

json vehicle_json(const VehicleResult& vehicle) {
  return {{"box", box_json(vehicle.box)},
          {"kind", vehicle.kind},
          {"kind_name", vehicle_kind_name(vehicle.kind)}};
}

template <typename Item, typename Convert>
json array_of(const std::vector<Item>& items, Convert convert) {
  // Starts as an array, because a default json value is null and an empty list would then not come
  // out as [].
  json out = json::array();
  for (const Item& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

json to_json(const FrameResult& result) {
  json out = {{"camera", result.camera}, {"frame", result.frame}};
  // Images have no place in time: their lines leave timestamp_ms out.
  if (result.timestamp_ms) out["timestamp_ms"] = *result.timestamp_ms;
  out["wall_time"] = utc_iso8601(result.wall_time);
  if (!result.file.empty()) out["file"] = result.file;
  out["width"] = result.width;
  out["height"] = result.height;
  // An unset list leaves its key out, while a set but empty one gives [], so readers can tell the
  // two apart.
  if (result.objects) out["objects"] = array_of(*result.objects, object_json);
  if (result.faces) out["faces"] = array_of(*result.faces, face_json);
  if (result.vehicles) out["vehicles"] = array_of(*result.vehicles, vehicle_json);
  if (result.zones) {
    out["zones"] = array_of(*result.zones, [](const ZoneView& zone) {
      return json{{"name", zone.name},
                  {"state", zone_state_name(zone.state)},
                  {"taken_now", zone.taken_now}};
    });
  }
  out["times_ms"] = result.times_ms;
  return out;
}

ResultsWriter::ResultsWriter(const fs::path& out_dir) : out_dir_(out_dir) {
  std::error_code error;
  // Creates the output folder too, as the parent of snapshots/; folders that already exist are no
  // error.
  fs::create_directories(out_dir_ / kSnapshotsDirName, error);
  if (error) {
    throw SetupError("cannot create the output folder " + out_dir_.string() + ": " +
                     error.message());
  }
  try {
    // Comes before the results file is opened, because opening empties it: when the room is
    // lacking, an existing results.jsonl keeps its content.
    check_free_space(out_dir_ / kSnapshotsDirName, kRoomAtStart);
    results_ = std::make_unique<WholeLineFile>(out_dir_ / kResultsFileName);
  } catch (const std::runtime_error& failure) {
    throw SetupError(std::string("the output folder cannot take the results: ") + failure.what());
  }
}

void ResultsWriter::write(const FrameResult& result) {
  // The line is built before the lock is taken, so threads wait for each other just during the
  // append, which WholeLineFile does not allow from two threads at once.
  const std::string line = to_json(result).dump() + "\n";
  std::lock_guard<std::mutex> guard(mutex_);
  results_->append(line);
}

std::string ResultsWriter::write_snapshot(const std::string& file_name,
                                          const std::vector<unsigned char>& bytes) {
  const fs::path relative = fs::path(kSnapshotsDirName) / file_name;
  write_file_whole(out_dir_ / relative, bytes.data(), bytes.size());
  // Forward slashes on every platform, so the path reads the same in the JSON line.
  return relative.generic_string();
}

// Best effort: a file that cannot be removed is skipped and the rest are still tried.
void ResultsWriter::remove_snapshots(const std::vector<std::string>& relative_paths) {
  for (const std::string& relative : relative_paths) {
    std::error_code ignored;
    fs::remove(out_dir_ / fs::path(relative), ignored);
  }
}

}  // namespace framelens::app
