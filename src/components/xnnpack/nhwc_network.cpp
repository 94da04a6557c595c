#include "components/xnnpack/nhwc_network.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <pthreadpool.h>
#include <xnnpack.h>

#include "components/xnnpack/buffer_plan.h"
#include "components/xnnpack/conv_bands.h"
#include "components/xnnpack/gemm_conv.h"
#include "components/xnnpack/host_kernels.h"
#include "components/xnnpack/parallel_chunks.h"
#include "components/xnnpack/pool_size_search.h"
#include "components/xnnpack/shared_weights.h"
#include "components/xnnpack/silu_kernel.h"
#include "components/xnnpack/thread_policy.h"
#include "components/xnnpack/winograd_conv.h"

namespace framelens {
namespace nhwc {
namespace {

struct XnnInit {
  xnn_status status = xnn_status_uninitialized;
};

const XnnInit& xnn_init() {
  static XnnInit init;
  static std::once_flag once;
  std::call_once(once, [] { init.status = xnn_initialize(nullptr); });
  return init;
}

const char* status_text(xnn_status s) {
  switch (s) {
    case xnn_status_success:
      return "success";
    case xnn_status_uninitialized:
      return "not initialised";
    case xnn_status_invalid_parameter:
      return "invalid parameter";
    case xnn_status_invalid_state:
      return "invalid state";
    case xnn_status_unsupported_parameter:
      return "unsupported parameter";
    case xnn_status_unsupported_hardware:
      return "unsupported hardware";
    case xnn_status_out_of_memory:
      return "out of memory";
  }
  return "unknown status";
}

// Aligned bytes with kBufferAlignment spare at the end, for the arena and constants.
struct AlignedBuffer {
  std::unique_ptr<unsigned char[]> storage;
  float* data = nullptr;

  explicit AlignedBuffer(std::size_t bytes) {
    storage.reset(new unsigned char[bytes + 2 * kBufferAlignment]());
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    const std::uintptr_t aligned =
        (address + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    data = reinterpret_cast<float*>(aligned);
  }
};

// The pthreadpool seen by a host operation's split work.
class PoolParallel final : public HostOp::Parallel {
 public:
  explicit PoolParallel(pthreadpool_t pool) : pool_(pool) {}
  void run(std::size_t count, void (*task)(void*, std::size_t), void* context) const override {
    pthreadpool_parallelize_1d(pool_, task, context, count, 0);
  }

 private:
  pthreadpool_t pool_;
};

// One step of the forward: an XNNPACK operator with the setup that binds its buffers, or a
// host loop.
struct Step {
  xnn_operator_t op = nullptr;
  std::function<xnn_status(pthreadpool_t)> setup;
  std::function<void(pthreadpool_t)> host;
  std::string name;
  const char* kind = "";  // what the step does, for a profile
};

// The operators of a convolution run in bands of output rows, one per vertical padding that a
// band needs (the first band's top, the last band's bottom, none between).
struct BandOperators {
  struct Entry {
    int pad_top;
    int pad_bottom;
    xnn_operator_t op;
  };
  std::vector<Entry> entries;
  // The middle bands' operator on a pool, whose bands are larger (nullptr: the pool runs the
  // bands of one thread). An operator of its own keeps each operator's indirection buffer set
  // up for one size of band: setting it up for another size fills it afresh, which on 158 rows
  // of 160 pixels costs more than the convolution on 15 threads.
  xnn_operator_t pool_middle = nullptr;

  BandOperators() = default;
  BandOperators(const BandOperators&) = delete;
  BandOperators& operator=(const BandOperators&) = delete;
  ~BandOperators() {
    for (const Entry& e : entries) xnn_delete_operator(e.op);
    if (pool_middle != nullptr) xnn_delete_operator(pool_middle);
  }
  xnn_operator_t find(int top, int bottom) const {
    for (const Entry& e : entries) {
      if (e.pad_top == top && e.pad_bottom == bottom) return e.op;
    }
    return nullptr;
  }
};

template <typename Fn>
void parallel_rows(pthreadpool_t pool, std::size_t rows, Fn& fn) {
  pthreadpool_parallelize_1d(
      pool, [](void* context, std::size_t i) { (*static_cast<Fn*>(context))(i); }, &fn, rows, 0);
}

// The floats of one chunk of an element-wise host loop (parallel_chunks.h): a chunk costs more
// than its hand-over, a band of a 608-wide map still spreads over every thread, and a small
// tensor stays on the calling thread, whose threads would cost more to start than they save.
constexpr std::size_t kElementChunk = 16384;
// Of an exponential, which costs several times a sum per float.
constexpr std::size_t kExpChunk = 4096;

// A convolution's epilogue over `count` floats from `y`, in place, in chunks on the pool.
void apply_epilogue(ConvParams::Epilogue epilogue, float* y, std::size_t count,
                    pthreadpool_t pool) {
  parallel_chunks(pool, count, kElementChunk, [&](std::size_t begin, std::size_t end) {
    epilogue(y + begin, y + begin, end - begin);
  });
}

// Output bytes a banded convolution writes before its epilogue runs over them: within the
// last-level cache, so that the epilogue reads what the convolution has just written.
constexpr std::size_t kEpilogueBandBytes = std::size_t{2} << 20;

}  // namespace

bool engine_available() {
  return xnn_init().status == xnn_status_success;
}

std::string engine_unavailable_reason() {
  const xnn_status s = xnn_init().status;
  if (s == xnn_status_success) return "";
  return std::string("XNNPACK does not initialise on this CPU (") + status_text(s) + ")";
}

struct Network::Impl {
  std::string what;
  std::vector<Shape> shapes;
  std::vector<float*> pointers;  // per tensor, its arena slot or constant
  std::unique_ptr<AlignedBuffer> arena;
  std::size_t arena_bytes = 0;
  std::vector<std::unique_ptr<AlignedBuffer>> constants;
  std::vector<Step> steps;
  TensorId input = -1;
  std::vector<TensorId> outputs;
  std::size_t setup_threads = 0;    // the pool size the operators were last set up for
  double alone_ms = -1;             // the fastest forward on one thread so far (the first is one)
  PoolSizeSearch pool_sizes{1, 1};  // the threads this network's forward is worth
  StepObserver observer;
  std::shared_ptr<WinogradScratch> winograd_scratch;  // made with the first Winograd step
  SharedWeights* shared_weights = nullptr;            // during the build only
  std::size_t place = 0;                              // of the op being compiled, in the graph

  ~Impl() {
    for (Step& s : steps) {
      if (s.op != nullptr) xnn_delete_operator(s.op);
    }
  }

  [[noreturn]] void fail(const Op& op, const char* stage, xnn_status s) const {
    throw std::runtime_error(what + ": XNNPACK " + stage + " " + op_name(op.kind) + " '" + op.name +
                             "': " + status_text(s));
  }

  void add_operator(const Op& op, xnn_status created, xnn_operator_t handle,
                    std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup) {
    if (created != xnn_status_success) fail(op, "cannot create", created);
    Step step;
    step.op = handle;
    step.name = op.name;
    step.kind = op_name(op.kind);
    step.setup = [handle, setup = std::move(setup)](pthreadpool_t pool) {
      return setup(handle, pool);
    };
    steps.push_back(std::move(step));
  }

  void add_host(const Op& op, std::function<void(pthreadpool_t)> fn) {
    Step step;
    step.host = std::move(fn);
    step.name = op.name;
    step.kind = op_name(op.kind);
    steps.push_back(std::move(step));
  }

  // `band_bytes`: the most indirection bytes of one band, for a convolution, on one thread;
  // `pool_band_bytes` of a middle band on a pool (0: the bands of one thread).
  void compile(const Op& op, std::size_t band_bytes, std::size_t pool_band_bytes);
  void add_banded_conv(const Op& op, const std::vector<ConvBand>& bands,
                       std::size_t pool_band_bytes, Shape in, Shape out, const float* x, float* y);
};

void Network::Impl::add_banded_conv(const Op& op, const std::vector<ConvBand>& bands,
                                    std::size_t pool_band_bytes, Shape in, Shape out,
                                    const float* x, float* y) {
  const ConvParams& p = op.conv;
  auto ops = std::make_shared<BandOperators>();
  const std::size_t group_in = static_cast<std::size_t>(in.c / p.groups);
  const std::size_t group_out = static_cast<std::size_t>(p.out_channels / p.groups);
  auto create = [&](int pad_top, int pad_bottom) {
    xnn_operator_t handle = nullptr;
    const xnn_status s = xnn_create_convolution2d_nhwc_f32(
        static_cast<std::uint32_t>(pad_top), p.pad.right, static_cast<std::uint32_t>(pad_bottom),
        p.pad.left, p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.dilation_h, p.dilation_w,
        p.groups, group_in, group_out, in.c, p.out_channels, p.weights.data(), p.bias.data(),
        p.clamp.min, p.clamp.max, 0, &handle);
    if (s != xnn_status_success) fail(op, "cannot create", s);
    return handle;
  };
  for (const ConvBand& band : bands) {
    if (ops->find(band.pad_top, band.pad_bottom) != nullptr) continue;
    ops->entries.push_back({band.pad_top, band.pad_bottom, create(band.pad_top, band.pad_bottom)});
  }
  // On a pool, middle bands of up to as many times the bytes as the engine takes threads
  // (conv_bands.h), from an operator of their own; the edge bands stay those of one thread.
  std::vector<ConvBand> pool_bands;
  int alone_rows = 0;
  for (const ConvBand& band : bands) {
    if (band.pad_top == 0 && band.pad_bottom == 0)
      alone_rows = std::max(alone_rows, band.output_rows);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(p.kernel_h) * p.kernel_w *
                                static_cast<std::size_t>(out.w) * sizeof(void*);
  const std::size_t alone_bytes = static_cast<std::size_t>(alone_rows) * row_bytes;
  if (alone_rows > 0 && p.weights.size() * sizeof(float) <= kMostPoolBandWeightBytes) {
    const std::size_t most =
        std::min({pool_band_bytes, engine_thread_limit() * alone_bytes,
                  static_cast<std::size_t>(std::max(out.h - 1, 1)) * row_bytes});
    std::vector<ConvBand> cut = conv_bands(p, in.h, out.h, out.w, most);
    int cut_rows = 0;
    bool edges_alike = !cut.empty();
    for (const ConvBand& band : cut) {
      if (band.pad_top == 0 && band.pad_bottom == 0) {
        cut_rows = std::max(cut_rows, band.output_rows);
      } else {
        edges_alike =
            edges_alike && std::any_of(bands.begin(), bands.end(), [&](const ConvBand& a) {
              return a.output_begin == band.output_begin && a.output_rows == band.output_rows &&
                     a.pad_top == band.pad_top && a.pad_bottom == band.pad_bottom;
            });
      }
    }
    if (edges_alike && cut_rows > alone_rows) {
      ops->pool_middle = create(0, 0);
      pool_bands = std::move(cut);
    }
  }
  const std::size_t in_row = static_cast<std::size_t>(in.w) * in.c;
  const std::size_t out_row = static_cast<std::size_t>(out.w) * p.out_channels;
  const std::string label = what + ": XNNPACK fails to run '" + op.name + "': ";
  const int in_w = in.w;
  const ConvParams::Epilogue epilogue = p.epilogue;
  add_host(op, [ops, bands, pool_bands, x, y, in_row, out_row, in_w, label,
                epilogue](pthreadpool_t pool) {
    const bool on_pool = !pool_bands.empty() && pthreadpool_get_threads_count(pool) > 1;
    const std::vector<ConvBand>& run_bands = on_pool ? pool_bands : bands;
    // Each band is set up afresh: one operator's indirection buffer serves every band of its
    // padding, so its size follows the band and not the whole output.
    std::size_t pending = 0;  // the first output float the epilogue has not yet run over
    for (std::size_t b = 0; b < run_bands.size(); ++b) {
      const ConvBand& band = run_bands[b];
      xnn_operator_t h = on_pool && band.pad_top == 0 && band.pad_bottom == 0
                             ? ops->pool_middle
                             : ops->find(band.pad_top, band.pad_bottom);
      xnn_status s = xnn_setup_convolution2d_nhwc_f32(
          h, 1, static_cast<std::size_t>(band.input_rows), static_cast<std::size_t>(in_w),
          x + static_cast<std::size_t>(band.input_begin) * in_row,
          y + static_cast<std::size_t>(band.output_begin) * out_row, pool);
      if (s == xnn_status_success) s = xnn_run_operator(h, pool);
      if (s != xnn_status_success) throw std::runtime_error(label + status_text(s));
      const std::size_t written =
          static_cast<std::size_t>(band.output_begin + band.output_rows) * out_row;
      // The epilogue runs before the next band would take the rows written past the cache.
      const std::size_t next =
          b + 1 < run_bands.size()
              ? static_cast<std::size_t>(run_bands[b + 1].output_rows) * out_row
              : 0;
      if (epilogue != nullptr &&
          (next == 0 || (written - pending + next) * sizeof(float) > kEpilogueBandBytes)) {
        apply_epilogue(epilogue, y + pending, written - pending, pool);
        pending = written;
      }
    }
  });
  steps.back().kind = "conv in bands";
}

void Network::Impl::compile(const Op& op, std::size_t band_bytes, std::size_t pool_band_bytes) {
  const Shape in = shapes[static_cast<std::size_t>(op.inputs.empty() ? op.output : op.inputs[0])];
  const Shape out = shapes[static_cast<std::size_t>(op.output)];
  const float* x = op.inputs.empty() ? nullptr : pointers[static_cast<std::size_t>(op.inputs[0])];
  float* y = pointers[static_cast<std::size_t>(op.output)];
  const std::size_t pixels = static_cast<std::size_t>(in.h) * in.w;
  xnn_operator_t handle = nullptr;
  switch (op.kind) {
    case OpKind::kConv: {
      const ConvParams& p = op.conv;
      if (winograd_suits(p, in, out)) {
        std::shared_ptr<const WinogradConv> conv =
            shared_weights != nullptr ? shared_weights->winograd(place, p, in, out)
                                      : std::make_shared<const WinogradConv>(p, in, out);
        // One scratch for all of the network's Winograd steps, a buffer per thread of a pool
        // (and the calling thread); a pool larger than the limit now only shares the spares.
        if (!winograd_scratch) {
          winograd_scratch = std::make_shared<WinogradScratch>(engine_thread_limit() + 1);
        }
        add_host(op, [conv, x, y, scratch = winograd_scratch](pthreadpool_t pool) {
          conv->run(x, y, PoolParallel(pool), *scratch);
        });
        steps.back().kind = "winograd conv";
        return;
      }
      if (gemm_conv_suits(p, in, out)) {
        std::shared_ptr<const GemmConv> conv = shared_weights != nullptr
                                                   ? shared_weights->gemm(place, p, in, out)
                                                   : std::make_shared<const GemmConv>(p, in, out);
        add_host(op, [conv, x, y](pthreadpool_t pool) { conv->run(x, y, PoolParallel(pool)); });
        steps.back().kind = "gemm conv";
        return;
      }
      if (conv_indirection_bytes(p, out) > band_bytes) {
        const std::vector<ConvBand> bands = conv_bands(p, in.h, out.h, out.w, band_bytes);
        if (!bands.empty()) {
          add_banded_conv(op, bands, pool_band_bytes, in, out, x, y);
          return;
        }
      }
      const std::size_t out_row_bytes = static_cast<std::size_t>(out.w) * out.c * sizeof(float);
      if (p.epilogue != nullptr && out.elements() * sizeof(float) > kEpilogueBandBytes &&
          p.pad.top == 0 && p.pad.bottom == 0) {
        // A map larger than the cache runs in bands too, so that the epilogue finds each band
        // in cache: bands of the rows that fit, as conv_bands cuts them by indirection bytes.
        // Only without vertical padding, where every band is one operator: an operator per
        // padding would pack the weights once more each.
        const std::size_t rows = std::max<std::size_t>(1, kEpilogueBandBytes / out_row_bytes);
        const std::size_t row_pointers = static_cast<std::size_t>(p.kernel_h) * p.kernel_w *
                                         static_cast<std::size_t>(out.w) * sizeof(void*);
        const std::vector<ConvBand> bands = conv_bands(p, in.h, out.h, out.w, rows * row_pointers);
        if (!bands.empty()) {
          add_banded_conv(op, bands, 0, in, out, x, y);
          return;
        }
      }
      const std::size_t group_in = static_cast<std::size_t>(in.c / p.groups);
      const std::size_t group_out = static_cast<std::size_t>(p.out_channels / p.groups);
      const xnn_status s = xnn_create_convolution2d_nhwc_f32(
          p.pad.top, p.pad.right, p.pad.bottom, p.pad.left, p.kernel_h, p.kernel_w, p.stride_h,
          p.stride_w, p.dilation_h, p.dilation_w, p.groups, group_in, group_out, in.c,
          p.out_channels, p.weights.data(), p.bias.data(), p.clamp.min, p.clamp.max, 0, &handle);
      add_operator(op, s, handle, [in, x, y](xnn_operator_t h, pthreadpool_t pool) {
        return xnn_setup_convolution2d_nhwc_f32(h, 1, in.h, in.w, x, y, pool);
      });
      if (p.epilogue != nullptr) {
        const ConvParams::Epilogue epilogue = p.epilogue;
        const std::size_t total = out.elements();
        add_host(op, [epilogue, y, total](pthreadpool_t pool) {
          apply_epilogue(epilogue, y, total, pool);
        });
      }
      return;
    }
    case OpKind::kAdd:
    case OpKind::kMultiply: {
      const Shape b = shapes[static_cast<std::size_t>(op.inputs[1])];
      const float* xb = pointers[static_cast<std::size_t>(op.inputs[1])];
      if (op.kind == OpKind::kAdd && b == in) {
        // Two tensors of one shape (a residual sum): one pass in chunks, as SiLU.
        const std::size_t total = out.elements();
        const Clamp clamp = op.clamp;
        add_host(op, [x, xb, y, total, clamp](pthreadpool_t pool) {
          parallel_chunks(pool, total, kElementChunk, [&](std::size_t begin, std::size_t end) {
            add_clamped(x + begin, xb + begin, y + begin, end - begin, clamp.min, clamp.max);
          });
        });
        return;
      }
      const bool add = op.kind == OpKind::kAdd;
      const xnn_status s = add ? xnn_create_add_nd_f32(op.clamp.min, op.clamp.max, 0, &handle)
                               : xnn_create_multiply_nd_f32(op.clamp.min, op.clamp.max, 0, &handle);
      add_operator(op, s, handle, [in, b, x, xb, y, add](xnn_operator_t h, pthreadpool_t pool) {
        const std::size_t sa[4] = {1, static_cast<std::size_t>(in.h),
                                   static_cast<std::size_t>(in.w), static_cast<std::size_t>(in.c)};
        const std::size_t sb[4] = {1, static_cast<std::size_t>(b.h), static_cast<std::size_t>(b.w),
                                   static_cast<std::size_t>(b.c)};
        return add ? xnn_setup_add_nd_f32(h, 4, sa, 4, sb, x, xb, y, pool)
                   : xnn_setup_multiply_nd_f32(h, 4, sa, 4, sb, x, xb, y, pool);
      });
      return;
    }
    case OpKind::kSigmoid: {
      const xnn_status s = xnn_create_sigmoid_nc_f32(in.c, in.c, in.c, 0, &handle);
      add_operator(op, s, handle, [pixels, x, y](xnn_operator_t h, pthreadpool_t pool) {
        return xnn_setup_sigmoid_nc_f32(h, pixels, x, y, pool);
      });
      return;
    }
    case OpKind::kSilu: {
      // One pass of x * sigmoid(x) (silu_kernel.h).
      const std::size_t total = out.elements();
      add_host(op, [x, y, total](pthreadpool_t pool) {
        parallel_chunks(pool, total, kElementChunk, [&](std::size_t begin, std::size_t end) {
          silu(x + begin, y + begin, end - begin);
        });
      });
      return;
    }
    case OpKind::kMaxPool:
    case OpKind::kAveragePool: {
      const PoolParams& p = op.pool;
      const xnn_status s =
          op.kind == OpKind::kMaxPool
              ? xnn_create_max_pooling2d_nhwc_f32(
                    p.pad.top, p.pad.right, p.pad.bottom, p.pad.left, p.kernel_h, p.kernel_w,
                    p.stride_h, p.stride_w, 1, 1, in.c, in.c, in.c, -INFINITY, INFINITY, 0, &handle)
              : xnn_create_average_pooling2d_nhwc_f32(
                    p.pad.top, p.pad.right, p.pad.bottom, p.pad.left, p.kernel_h, p.kernel_w,
                    p.stride_h, p.stride_w, in.c, in.c, in.c, -INFINITY, INFINITY, 0, &handle);
      const bool max = op.kind == OpKind::kMaxPool;
      add_operator(op, s, handle, [in, x, y, max](xnn_operator_t h, pthreadpool_t pool) {
        return max ? xnn_setup_max_pooling2d_nhwc_f32(h, 1, in.h, in.w, x, y, pool)
                   : xnn_setup_average_pooling2d_nhwc_f32(h, 1, in.h, in.w, x, y, pool);
      });
      return;
    }
    case OpKind::kConcat: {
      // One step for all the parts, each task copying every part's channels of its pixels: the
      // threads meet once per concatenation instead of once per part, and a small one stays on
      // the calling thread.
      std::vector<std::pair<const float*, std::size_t>> parts;  // source, channels
      for (TensorId id : op.inputs) {
        parts.emplace_back(pointers[static_cast<std::size_t>(id)],
                           static_cast<std::size_t>(shapes[static_cast<std::size_t>(id)].c));
      }
      const std::size_t out_c = static_cast<std::size_t>(out.c);
      const std::size_t per_task = std::max<std::size_t>(1, kElementChunk / out_c);
      add_host(op, [parts, pixels, out_c, per_task, y](pthreadpool_t pool) {
        parallel_chunks(pool, pixels, per_task, [&](std::size_t begin, std::size_t end) {
          for (std::size_t px = begin; px < end; ++px) {
            float* dst = y + px * out_c;
            for (const auto& part : parts) {
              std::memcpy(dst, part.first + px * part.second, part.second * sizeof(float));
              dst += part.second;
            }
          }
        });
      });
      return;
    }
    case OpKind::kChannelSlice: {
      const float* src = x + op.channel_begin;
      const xnn_status s = xnn_create_copy_nc_x32(out.c, in.c, out.c, 0, &handle);
      add_operator(op, s, handle, [pixels, src, y](xnn_operator_t h, pthreadpool_t pool) {
        return xnn_setup_copy_nc_x32(h, pixels, src, y, pool);
      });
      return;
    }
    case OpKind::kUpsampleNearest: {
      const int fh = op.factor_h, fw = op.factor_w;
      add_host(op, [in, out, x, y, fh, fw](pthreadpool_t pool) {
        auto row = [&](std::size_t r) {
          upsample_nearest_row(x, in, fh, fw, static_cast<int>(r), y);
        };
        parallel_rows(pool, static_cast<std::size_t>(out.h), row);
      });
      return;
    }
    case OpKind::kSpatialSlice: {
      const SpatialSliceParams p = op.spatial;
      add_host(op, [in, out, x, y, p](pthreadpool_t pool) {
        auto row = [&](std::size_t r) { spatial_slice_row(x, in, p, out, static_cast<int>(r), y); };
        parallel_rows(pool, static_cast<std::size_t>(out.h), row);
      });
      return;
    }
    case OpKind::kSpaceToDepth: {
      add_host(op, [in, out, x, y](pthreadpool_t pool) {
        auto row = [&](std::size_t r) { space_to_depth_row(x, in, static_cast<int>(r), y); };
        parallel_rows(pool, static_cast<std::size_t>(out.h), row);
      });
      return;
    }
    case OpKind::kExp: {
      const std::size_t total = out.elements();
      add_host(op, [x, y, total](pthreadpool_t pool) {
        parallel_chunks(pool, total, kExpChunk,
                        [&](std::size_t begin, std::size_t end) { exp_range(x, y, begin, end); });
      });
      return;
    }
    case OpKind::kConcatRows: {
      float* dst = y;
      for (TensorId id : op.inputs) {
        const float* src = pointers[static_cast<std::size_t>(id)];
        const std::size_t count = shapes[static_cast<std::size_t>(id)].elements();
        add_host(
            op, [src, dst, count](pthreadpool_t) { std::memcpy(dst, src, count * sizeof(float)); });
        dst += count;
      }
      return;
    }
    case OpKind::kHost: {
      std::vector<const float*> ins;
      std::vector<Shape> in_shapes;
      for (TensorId id : op.inputs) {
        ins.push_back(pointers[static_cast<std::size_t>(id)]);
        in_shapes.push_back(shapes[static_cast<std::size_t>(id)]);
      }
      std::shared_ptr<const HostOp> kernel = op.host;
      add_host(op, [kernel, ins, in_shapes, y](pthreadpool_t pool) {
        kernel->run(ins, in_shapes, y, PoolParallel(pool));
      });
      steps.back().kind = kernel->name();
      return;
    }
  }
  throw std::runtime_error(what + ": unknown operation");
}

Network::Network(const Graph& graph, const std::string& what, std::uint64_t most_arena_bytes,
                 std::size_t most_indirection_bytes, SharedWeights* shared_weights)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.what = what;
  m.shared_weights = shared_weights;
  if (!engine_available()) throw std::runtime_error(what + ": " + engine_unavailable_reason());
  if (graph.input() < 0 || graph.outputs().empty()) {
    throw std::runtime_error(what + ": the network has no input or no output");
  }
  const std::vector<BufferLife> lives = tensor_lives(graph);
  const BufferPlan plan = plan_buffers(lives);
  if (plan.arena_bytes > most_arena_bytes) {
    throw std::runtime_error(what + ": the network's tensors need " +
                             std::to_string(plan.arena_bytes >> 20) + " MiB, more than the " +
                             std::to_string(most_arena_bytes >> 20) + " MiB allowed");
  }
  m.arena_bytes = plan.arena_bytes;
  m.arena = std::make_unique<AlignedBuffer>(plan.arena_bytes);
  m.shapes.resize(graph.tensor_count());
  m.pointers.resize(graph.tensor_count(), nullptr);
  for (std::size_t id = 0; id < graph.tensor_count(); ++id) {
    const Tensor& t = graph.tensor(static_cast<TensorId>(id));
    m.shapes[id] = t.shape;
    if (t.is_constant()) {
      m.constants.push_back(std::make_unique<AlignedBuffer>(t.constant.size() * sizeof(float)));
      std::memcpy(m.constants.back()->data, t.constant.data(), t.constant.size() * sizeof(float));
      m.pointers[id] = m.constants.back()->data;
    } else if (lives[id].bytes > 0) {
      m.pointers[id] = m.arena->data + plan.offsets[id] / sizeof(float);
    }
  }
  m.input = graph.input();
  m.outputs = graph.outputs();
  // The convolutions' indirection buffers share one budget (conv_bands.h).
  std::vector<std::size_t> whole_bytes;
  for (const Op& op : graph.ops()) {
    if (op.kind == OpKind::kConv) {
      const Shape out = graph.tensor(op.output).shape;
      const Shape in = graph.tensor(op.inputs[0]).shape;
      // The engine's own convolutions read their taps in place.
      const bool own = winograd_suits(op.conv, in, out) || gemm_conv_suits(op.conv, in, out);
      whole_bytes.push_back(own ? 0 : conv_indirection_bytes(op.conv, out));
    }
  }
  // Bands of at most kMostBandBytes, and smaller ones where those would pass the budget.
  std::vector<std::size_t> band_bytes = whole_bytes;
  std::size_t total = 0;
  for (std::size_t& b : band_bytes) {
    b = std::min(b, kMostBandBytes);
    total += b;
  }
  if (total > most_indirection_bytes) {
    const std::vector<std::size_t> shares = band_byte_limits(whole_bytes, most_indirection_bytes);
    for (std::size_t i = 0; i < band_bytes.size(); ++i) {
      band_bytes[i] = std::min(band_bytes[i], shares[i]);
    }
  }
  const std::vector<std::size_t> pool_band_bytes =
      pool_band_byte_limits(whole_bytes, band_bytes, most_indirection_bytes);
  std::size_t conv_index = 0;
  for (const Op& op : graph.ops()) {
    const bool conv = op.kind == OpKind::kConv;
    m.compile(op, conv ? band_bytes[conv_index] : 0, conv ? pool_band_bytes[conv_index] : 0);
    if (conv) ++conv_index;
    ++m.place;
  }
  m.shared_weights = nullptr;
}

Network::~Network() = default;

float* Network::input() {
  return impl_->pointers[static_cast<std::size_t>(impl_->input)];
}

Shape Network::input_shape() const {
  return impl_->shapes[static_cast<std::size_t>(impl_->input)];
}

void Network::run() {
  run(InputFill());
}

void Network::run(const InputFill& fill) {
  run(fill, OutputRead());
}

void Network::run(const InputFill& fill, const OutputRead& read) {
  Impl& m = *impl_;
  // The first forward runs on the calling thread alone: its time, and that of any faster forward
  // on one thread after it (the first also pays for touching its pages for the first time), is
  // the yardstick of a forward that its threads slow down instead of speeding up
  // (thread_policy.h).
  const bool first = m.alone_ms < 0;
  const std::size_t limit = engine_thread_limit();
  if (m.pool_sizes.limit() != limit) m.pool_sizes = PoolSizeSearch(limit, m.steps.size());
  ThreadLease lease(first ? 1 : m.pool_sizes.most());
  pthreadpool_t pool = lease.pool();
  const std::size_t threads = lease.threads();
  // Setup binds the buffers and splits the work for the pool's size; it is repeated only when a
  // forward runs on a pool of another size than the one before.
  if (m.setup_threads != threads) {
    for (Step& step : m.steps) {
      if (!step.setup) continue;
      const xnn_status s = step.setup(pool);
      if (s != xnn_status_success) {
        m.setup_threads = 0;
        throw std::runtime_error(m.what + ": XNNPACK cannot set up '" + step.name +
                                 "': " + status_text(s));
      }
    }
    m.setup_threads = threads;
  }
  if (fill) fill(PoolParallel(pool), threads);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start +
      std::chrono::microseconds(static_cast<long long>(1000.0 * forward_deadline_ms(m.alone_ms)));
  bool late = false;
  const bool timed = static_cast<bool>(m.observer) && !first;
  for (Step& step : m.steps) {
    const Clock::time_point step_start = timed ? Clock::now() : Clock::time_point();
    if (pool != nullptr && Clock::now() > deadline) {
      pool = nullptr;  // the rest on this thread: the split work runs in order here
      late = true;
    }
    if (step.op != nullptr) {
      const xnn_status s = xnn_run_operator(step.op, pool);
      if (s != xnn_status_success) {
        throw std::runtime_error(m.what + ": XNNPACK fails to run '" + step.name +
                                 "': " + status_text(s));
      }
    } else {
      step.host(pool);
    }
    if (timed) {
      m.observer(step.kind, step.name,
                 std::chrono::duration<double, std::milli>(Clock::now() - step_start).count());
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (threads == 1 && (first || ms < m.alone_ms)) m.alone_ms = ms;
  if (!first) note_forward(threads, late);
  if (!first && !late) m.pool_sizes.note(threads, ms);
  if (read) read(PoolParallel(pool), pool != nullptr ? threads : 1);
}

std::size_t Network::output_count() const {
  return impl_->outputs.size();
}

const float* Network::output(std::size_t i) const {
  return impl_->pointers[static_cast<std::size_t>(impl_->outputs.at(i))];
}

Shape Network::output_shape(std::size_t i) const {
  return impl_->shapes[static_cast<std::size_t>(impl_->outputs.at(i))];
}

std::size_t Network::arena_bytes() const {
  return impl_->arena_bytes;
}

void Network::set_step_observer(StepObserver observer) {
  impl_->observer = std::move(observer);
}

}  // namespace nhwc
}  // namespace framelens
