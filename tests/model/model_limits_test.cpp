// The real models stay far inside the limits that refuse absurd networks: the cfg plan of
// YOLOv4 at 608 x 608 and the layer buffers cv::dnn plans for SCRFD and the parking model.
#include <string>

#include <gtest/gtest.h>

#include "components/darknet/darknet_cfg.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/network_limits.h"
#include "components/runtime/planned_memory.h"
#include "support/shared_files.h"

namespace framelens {
namespace {

TEST(ModelLimitsTest, RealDarknetPlansAreFarInside) {
  for (const char* name : {"yolov4.cfg", "yolov4-tiny.cfg", "yolo-fastest-1.1-xl.cfg"}) {
    FRAMELENS_REQUIRE_SHARED_FILE(cfg, std::string("models/") + name);
    const DarknetNetwork plan = read_darknet_cfg(cfg.string());
    EXPECT_NO_THROW(check_darknet_limits(plan)) << name;
    EXPECT_LT(darknet_activation_bytes(plan), kMostDarknetActivationBytes / 5) << name;
    EXPECT_LT(plan.parameter_floats * 4, kMostDarknetParameterBytes / 5) << name;
    EXPECT_LE(plan.width * 6, kLargestInputSide) << name;
  }
}

TEST(ModelLimitsTest, RealOnnxModelsPlanFewLayerBuffers) {
  for (const char* name : {"scrfd_2.5g_bnkps_shape640x640.onnx", "yolox_nano_yolov6io_416.onnx"}) {
    FRAMELENS_REQUIRE_SHARED_FILE(path, std::string("models/") + name);
    const OnnxNet model =
        load_onnx_net(path.string(), InferenceTarget::cpu(), name, cv::Size(640, 640));
    const std::uint64_t planned = check_planned_activations(
        model.net, {1, 3, model.input_size.height, model.input_size.width},
        kMostOnnxActivationBytes, name);
    EXPECT_LT(planned, kMostOnnxActivationBytes / 10) << name;
  }
}

}  // namespace
}  // namespace framelens
