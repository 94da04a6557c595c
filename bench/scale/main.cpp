// Performance and scale of the library as a host uses it: per-call overhead of the three
// detection entry points beyond the bare network forward, throughput of many cameras on shared
// networks against as many bare cv::dnn streams, resident memory of many cameras on one
// network, and lookup latency of other cameras while cameras detect. bench/run.sh runs the
// commands and turns their result rows into one table; `scale_bench --help` lists them.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>
#include <opencv2/core/utility.hpp>

#include "scale/harness.h"

int main(int argc, char** argv) {
  using namespace framelens::bench;
  CLI::App app{"framelens scale benchmarks: result rows for bench/run.sh"};
  app.require_subcommand(1);
  app.fallthrough();  // the options below may come after the command too
  CommonOptions common;
  app.add_option("--results", common.results, "append the result rows to FILE (default: stdout)");
  app.add_option("--yolov4-weights", common.yolov4_weights,
                 "random weights for the shared yolov4.cfg (gen_darknet_weights.py)");
  app.add_option("--cv-threads", common.cv_threads,
                 "cv::setNumThreads(N) before anything runs, as a host may do")
      ->check(CLI::NonNegativeNumber);
  add_overhead(app, common);
  add_throughput(app, common);
  add_memory(app, common);
  add_lock(app, common);
  add_sweep(app, common);
  app.parse_complete_callback([&] {
    if (common.cv_threads >= 0) cv::setNumThreads(common.cv_threads);
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
