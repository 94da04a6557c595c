// Per-call cost of each detection entry point against the bare forward of its network, both
// alternating on one thread.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "detect/detect.h"
#include "face/detect_face.h"
#include "parking/detect_parking_lot.h"
#include "scale/harness.h"
#include "testkit/call_buffers.h"
#include "testkit/face_snapshots.h"

namespace framelens::bench {
namespace {

void overhead(const CommonOptions& common, double seconds) {
  Results results(common.results);
  const DarknetFiles xl = darknet_files("yolo-fastest", common);
  Library library(&xl);
  constexpr int kObjects = 1, kFaces = 2, kParking = 3;
  library.load(kObjects, true, false, false);
  library.load(kFaces, false, true, false);
  library.load(kParking, false, false, true);
  {
    const cv::Mat frame = frame_1280x720("media/dog.jpg");
    BareNet bare = bare_darknet(xl, frame);
    testing::DetectionRecords records;
    int found = 0;
    const Paired p = paired([&] { found = detect(library.state, frame, kObjects, records.data()); },
                            [&] { bare.forward(); }, seconds, 20);
    results.row(
        "a1",
        "`detect` per call, yolo-fastest-1.1-xl, 1280x720 (" + std::to_string(found) + " objects)",
        fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms", p.ratio,
        "<= 1.05", p.ratio <= 1.05);
  }
  {
    const cv::Mat frame = faces_frame();
    BareNet bare =
        bare_onnx(required_shared_file(kScrfdModel), cv::Size(640, 640), scrfd_blob_style(), frame);
    testing::SnapshotSlotBuffers slots(kFaceSlots, 1 << 20);
    std::vector<BoxfWithLandmarksType> faces;
    library.state.registry.at(kFaces).faces.model->detect(frame, faces);
    int reported = 0;
    const Paired p = paired(
        [&] {
          reported = detect_face(library.state, frame, kFaces, 0, 0, false, slots.texts(),
                                 slots.names(), slots.track_ids());
        },
        [&] { bare.forward(); }, seconds, 20);
    results.row("a2",
                "`detect_face` per call, faces_group_26 on 1280x720 (" +
                    std::to_string(faces.size()) + " faces, " + std::to_string(reported) +
                    " snapshots)",
                fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms",
                p.ratio, "<= 1.10", p.ratio <= 1.10);
  }
  {
    const cv::Mat frame = frame_1280x720("media/parking_cctv_qengineering.jpg");
    BareNet bare = bare_onnx(required_shared_file(kParkingModel), cv::Size(416, 416),
                             yolov6_blob_style(), frame);
    testing::ParkingRecords records;
    int found = 0;
    const Paired p =
        paired([&] { found = detect_parking_lot(library.state, frame, kParking, records.data()); },
               [&] { bare.forward(); }, seconds, 20);
    results.row("a3",
                "`detect_parking_lot` per call, parking lot 1280x720 (" + std::to_string(found) +
                    " records)",
                fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms",
                p.ratio, "<= 1.05", p.ratio <= 1.05);
  }
}

}  // namespace

void add_overhead(CLI::App& app, const CommonOptions& common) {
  auto* command = app.add_subcommand("overhead", "per-call cost of the three entry points");
  auto seconds = std::make_shared<double>(6.0);
  command->add_option("--seconds", *seconds, "time per entry point")->capture_default_str();
  command->callback([&common, seconds] { overhead(common, *seconds); });
}

}  // namespace framelens::bench
