/*
 * Turns an ONNX model into an engine network and reports where one typical forward spends its
 * time. print_step_profile reads, parses and lowers the file, then hands the network and its graph
 * on together, because the convolution table finds an op's shapes by matching step names with op
 * names. print_network_profile warms the network up, attaches an observer that files each step
 * under the forward being run, and detaches it before evaluating. The tables describe the single
 * forward with the median total, not averages, so their times add up to the printed total.
 */
#include "step_profile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bench/side_by_side.h"
#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_lowering.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/model_file.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {

void print_step_profile(const std::string& path, const std::string& title, int side, int threads,
                        int count) {
  const std::vector<unsigned char> bytes = read_model_file(path, kMostOnnxModelBytes, title);
  const OnnxGraph graph = read_onnx_graph(bytes.data(), bytes.size());
  const LoweredOnnx lowered = lower_onnx(graph, cv::Size(side, side));
  // The one is 64 bits wide because shifting a 32-bit int by 32 places is undefined.
  nhwc::Network network(lowered.graph, title, std::uint64_t{1} << 32);
  print_network_profile(network, lowered.graph, title, threads, count);
}

void print_network_profile(nhwc::Network& network, const nhwc::Graph& graph,
                           const std::string& title, int threads, int count, int slowest_count) {
  std::fill(network.input(), network.input() + network.input_shape().elements(), 0.5f);
  nhwc::set_engine_thread_limit(static_cast<std::size_t>(threads));
  // Taken ahead of the runs, so that the load these forwards cause is not in the "before" figure.
  const std::string load_before = bench::load_average();
  network.run();  // the first forward, alone and untimed
  network.run();  // the pool of this size set up

  // One forward's steps, in order: (kind, name, ms).
  struct Timed {
    // Only the pointer is kept, so the text behind it must stay alive until the tables are
    // printed.
    const char* kind;
    std::string name;
    double ms;
  };
  std::vector<std::vector<Timed>> forwards(static_cast<std::size_t>(count));
  std::size_t current = 0;
  // The observer holds references to forwards and current. It files steps by the value current has
  // at that moment, so current must be the index of the running forward, and the observer must be
  // removed before these locals go away.
  network.set_step_observer([&](const char* kind, const std::string& name, double ms) {
    forwards[current].push_back({kind, name, ms});
  });
  std::vector<std::pair<double, std::size_t>> totals;
  for (current = 0; current < forwards.size(); ++current) {
    network.run();
    double sum = 0;
    for (const Timed& t : forwards[current]) sum += t.ms;
    totals.emplace_back(sum, current);
  }
  network.set_step_observer({});
  std::sort(totals.begin(), totals.end());
  // With five forwards this is index 2, the true middle; with four it is also index 2, the slower
  // of the two middle ones. The pair's second part leads back to that forward's steps.
  const std::pair<double, std::size_t> mid = totals[totals.size() / 2];
  const std::vector<Timed>& steps = forwards[mid.second];

  struct Sum {
    int steps = 0;
    double ms = 0;
  };
  // Keyed by std::string, so equal texts at different addresses fall into one group.
  std::map<std::string, Sum> by_kind;
  for (const Timed& t : steps) {
    Sum& s = by_kind[t.kind];
    ++s.steps;
    s.ms += t.ms;
  }
  std::vector<std::pair<std::string, Sum>> kinds(by_kind.begin(), by_kind.end());
  std::sort(kinds.begin(), kinds.end(),
            [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  std::printf(
      "\n%s, %d threads (cap %zu at the end): %.2f ms a forward (median of %d, fastest %.2f), "
      "%zu steps; load average %s before, %s after\n\n",
      title.c_str(), threads, nhwc::engine_thread_cap(), mid.first, count, totals.front().first,
      steps.size(), load_before.c_str(), bench::load_average().c_str());
  std::printf("| step kind | steps | ms | share |\n|---|---|---|---|\n");
  for (const auto& k : kinds) {
    std::printf("| %s | %d | %.3f | %.1f %% |\n", k.first.c_str(), k.second.steps, k.second.ms,
                100.0 * k.second.ms / mid.first);
  }
  std::vector<Timed> slowest = steps;
  std::sort(slowest.begin(), slowest.end(),
            [](const Timed& a, const Timed& b) { return a.ms > b.ms; });
  // A network with fewer steps than slowest_count lists them all, since resize must not pad the
  // table with blank entries.
  slowest.resize(std::min<std::size_t>(slowest.size(), static_cast<std::size_t>(slowest_count)));
  std::printf("\n| slowest steps | kind | ms |\n|---|---|---|\n");
  for (const Timed& t : slowest) std::printf("| %s | %s | %.3f |\n", t.name.c_str(), t.kind, t.ms);

  // Each convolution's rate (multiply-adds x 2 / time), to find those far from the machine's
  // peak: its shape and kernel beside it.
  std::map<std::string, const nhwc::Op*> convs;
  for (const nhwc::Op& op : graph.ops()) {
    if (op.kind == nhwc::OpKind::kConv) convs[op.name] = &op;
  }
  std::printf(
      "\n| convolution | in -> out | kernel | GFLOP | ms | GFLOP/s |\n|---|---|---|---|---|---|\n");
  for (const Timed& t : steps) {
    const auto found = convs.find(t.name);
    // A "space to depth" step is left out even if it bears a convolution's name, as its time is
    // not that of the multiply-adds. The std::string makes this a comparison of text, not of
    // pointers.
    if (found == convs.end() || t.kind == std::string("space to depth")) continue;
    const nhwc::Op& op = *found->second;
    const nhwc::Shape in = graph.tensor(op.inputs[0]).shape;
    const nhwc::Shape out = graph.tensor(op.output).shape;
    // Each output element takes kernel_h x kernel_w x (input channels / groups) multiply-adds,
    // counted as two operations each. An 80x80x64 output from 32 channels with a 3x3 kernel and
    // one group gives 2 x 409600 x 9 x 32 = 235.9 million, printed as 0.236 GFLOP; at 2 ms that is
    // 118.0 GFLOP/s.
    const double flops = 2.0 * static_cast<double>(out.elements()) * op.conv.kernel_h *
                         op.conv.kernel_w * (in.c / op.conv.groups);
    std::printf("| %s | %s -> %s | %dx%d/%d%s | %.3f | %.3f | %.1f |\n", t.name.c_str(),
                nhwc::describe(in).c_str(), nhwc::describe(out).c_str(), op.conv.kernel_h,
                op.conv.kernel_w, op.conv.stride_h, op.conv.groups > 1 ? " dw" : "", flops * 1e-9,
                t.ms, flops * 1e-6 / t.ms);
  }
  std::fflush(stdout);
  // The limit outlives this call, so it is handed back to the engine for whatever runs next.
  nhwc::set_engine_thread_limit(0);
}

}  // namespace framelens
