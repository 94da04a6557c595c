// A darknet network on the XNNPACK engine: the lowered graph compiled into one instance's
// operators and activations. Not safe for two calls at once (one pool lease, as a cv::dnn net).
#ifndef FRAMELENS_COMPONENTS_DARKNET_ENGINE_NET_H
#define FRAMELENS_COMPONENTS_DARKNET_ENGINE_NET_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/darknet/darknet_input.h"
#include "components/darknet/darknet_lowering.h"
#include "components/xnnpack/nhwc_graph.h"

namespace framelens {

struct DarknetFiles;

namespace nhwc {
class Network;
class SharedWeights;
}  // namespace nhwc

// Whether the darknet network of `files` runs on the XNNPACK engine, and if not, why.
struct DarknetEngineChoice {
  bool xnnpack = false;
  std::string reason;  // why OpenCV ("" on XNNPACK)
};
// XNNPACK when the build has the engine and it initialises, FRAMELENS_ENGINE does not force
// OpenCV, the target is the CPU and every layer maps (lowering).
DarknetEngineChoice choose_darknet_engine(const DarknetLowering& lowering, bool cpu_target);

class DarknetEngineNet {
 public:
  // Reads the parameters from the checked files, builds the graph and compiles it. Throws
  // std::runtime_error naming the cfg when the engine refuses the network. `shared_weights`:
  // the weights that the instances of one pool share (shared_weights.h), none by default.
  explicit DarknetEngineNet(const DarknetFiles& files,
                            nhwc::SharedWeights* shared_weights = nullptr);
  ~DarknetEngineNet();
  DarknetEngineNet(const DarknetEngineNet&) = delete;
  DarknetEngineNet& operator=(const DarknetEngineNet&) = delete;

  // height x width x 3 floats to fill before run().
  float* input();
  void run();
  // One forward whose input `input` makes from `frame` on the forward's own threads, after the
  // pool is leased: the input's work wakes the pool's workers before the first step, and the
  // cores it uses are the ones the forward holds.
  // `read`, when given, is called after the last step on the same threads (the heads are
  // ready; see nhwc::Network::run), so that decoding and suppression use them too.
  using HeadsRead =
      std::function<void(const nhwc::HostOp::Parallel& parallel, std::size_t threads)>;
  void run(DarknetInput& input, const cv::Mat& frame, const HeadsRead& read = HeadsRead());
  // The rows of [yolo] layer i (in the cfg's order) after run(): a CV_32F matrix over the
  // engine's output, valid until the next run().
  std::size_t heads() const { return heads_.size(); }
  const cv::Mat& head_rows(std::size_t i) const { return heads_[i]; }

 private:
  std::unique_ptr<nhwc::Network> network_;
  std::vector<cv::Mat> heads_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_ENGINE_NET_H
