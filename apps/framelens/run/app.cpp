/*
 * Takes the program from its command line to its exit code. run() loads the library, checks the
 * model files, opens a source per camera, loads the models and only then creates the outputs;
 * later steps hold references to what earlier ones made, so the order of declarations matters for
 * lifetimes too. One thread per camera then runs its CameraWorker while a ProgressReporter draws,
 * and after the joins the workers' statistics become the summary. Setup failures reach the end of
 * run() as exceptions, and one interrupt flag is shared by setup, reconnecting sources and
 * workers.
 */
#include "run/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/check_models_command.h"
#include "cli/model_plan.h"
#include "cli/options.h"
#include "client/library_loader.h"
#include "client/model_layout.h"
#include "client/path_text.h"
#include "client/setup_error.h"
#include "events/event_log.h"
#include "models/model_check.h"
#include "mqtt/mqtt_run.h"
#include "outputs/occupancy_report.h"
#include "outputs/results_writer.h"
#include "outputs/whole_line_file.h"
#include "run/camera_worker.h"
#include "run/progress.h"
#include "run/run_outputs.h"
#include "run/run_warnings.h"
#include "run/summary.h"
#include "sources/frame_source.h"
#include "sources/reconnecting_source.h"
#include "zones/parking_zones.h"

#if defined(_WIN32)
#include <io.h>
// The Windows C runtime spells these two calls with a leading underscore; the common names let
// run() ask on either platform whether standard error is a terminal.
#define framelens_isatty _isatty
#define framelens_fileno _fileno
#else
#include <unistd.h>
#define framelens_isatty isatty
#define framelens_fileno fileno
#endif

namespace framelens::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set in the signal handler and polled elsewhere: by stop_if_interrupted() during setup, and
// through references given to the workers and the reconnecting sources.
std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) {
  interrupted = true;
}

// Ctrl-C and SIGTERM only raise the flag, from before the program creates anything until after
// it removed it all: setup stops at its next step and the run ends with the frames so far,
// either way with every temporary file removed and exit code 0.
class InterruptHandlers {
 public:
  InterruptHandlers() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
  }
  ~InterruptHandlers() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// Thrown between setup steps once interrupted; the run ends cleanly, before any frame.
struct SetupInterrupted {};

// SetupInterrupted does not derive from std::exception, so the handlers for std::exception let it
// pass and run() can end with kExitDone instead of a setup error.
void stop_if_interrupted() {
  if (interrupted) throw SetupInterrupted{};
}

// Every message of the program goes to standard error: standard output belongs to the
// library's diagnostic lines.
// While the progress lines are drawn, messages go above them through the reporter.
std::atomic<ProgressReporter*> active_reporter{nullptr};

// Called from several threads. The pointer is set only while the camera threads run, so before and
// after that the text goes straight to standard error.
void say(const std::string& text) {
  if (ProgressReporter* reporter = active_reporter.load()) {
    reporter->print("framelens: " + text);
    return;
  }
  // One write, so that the lines of camera threads do not interleave.
  std::cerr << ("framelens: " + text + "\n") << std::flush;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds the line that announces a camera: its source, the length and rate when they are known,
// then the analyses it runs. A negative frame_count means an unknown length and leaves out the
// whole bracket, rate included.
std::string describe(const CameraSpec& camera, const FrameSource& source) {
  std::string text = "camera " + std::to_string(camera.id) + ": " +
                     source_kind_name(source.kind()) + " " + displayed_source(camera.source);
  if (source.frame_count() >= 0) {
    text += " (" + std::to_string(source.frame_count()) +
            (source.frame_count() == 1 ? " frame" : " frames");
    if (source.fps() > 0.0) {
      char fps[32];
      // Three significant digits without trailing zeros: 12.5 stays 12.5, and 29.97 is shown as
      // 30.
      std::snprintf(fps, sizeof fps, ", %.3g fps", source.fps());
      text += fps;
    }
    text += ")";
  }
  const CameraAnalyses& a = camera.analyses;
  std::string analyses;
  const auto add = [&](const std::string& item) {
    analyses += (analyses.empty() ? "" : ", ") + item;
  };
  if (a.objects) add(a.track ? "objects (tracked)" : "objects");
  if (a.faces) {
    std::string faces = a.track_faces ? "faces (tracked)" : "faces";
    // One limit above zero is enough to show both, so a width of 40 with no height limit reads
    // "from 40x0 crops".
    if (a.min_face_width > 0 || a.min_face_height > 0) {
      faces += " from " + std::to_string(a.min_face_width) + "x" +
               std::to_string(a.min_face_height) + " crops";
    }
    add(faces);
  }
  if (a.parking) add("parking");
  return text + ": " + analyses;
}

// Registers each camera with the library and loads its models. The library opens the darknet
// files relative to the current directory, so the private model folder is current meanwhile;
// everything else the program uses is an absolute path.
void configure_cameras(const LibraryFunctions& library, const std::vector<CameraSpec>& cameras,
                       const ModelWorkspace& workspace, const std::vector<ModelFile>& files,
                       CallTimes& times) {
  // Lives until the function returns or throws, so the updatecam calls for all cameras happen
  // inside the model folder.
  ScopedWorkingDir working_dir(workspace.dir());
  for (const CameraSpec& camera : cameras) {
    const CameraAnalyses& a = camera.analyses;
    Clock::time_point start = Clock::now();
    const int registered = library.initcam(camera.id, a.objects);
    times.add("initcam", milliseconds_since(start));
    // Both library calls report success as exactly 1; another value ends the setup with the number
    // in the message.
    if (registered != 1) {
      throw SetupError("camera " + std::to_string(camera.id) + ": initcam returned " +
                       std::to_string(registered));
    }
    start = Clock::now();
    const int loaded = library.updatecam(camera.id, a.objects, a.track, a.faces, a.parking,
                                         workspace.model_folder().c_str());
    times.add("updatecam", milliseconds_since(start));
    // Looked at before the result, so that an interrupt during a long load ends as an interrupt
    // even if the load failed as well.
    stop_if_interrupted();
    if (loaded != 1) {
      // The library says only that loading failed; the program's own check says why.
      std::string list;
      for (const ModelCheck& check : check_models(files)) list += "\n  " + check.line;
      throw SetupError("camera " + std::to_string(camera.id) +
                       ": the library could not load the models (updatecam returned " +
                       std::to_string(loaded) +
                       "; its own line is on standard output); the model check says:" + list);
    }
  }
}

// The zones file, checked against the cameras: each camera it names must run --parking.
ZonesByCamera load_zones(const Options& options, const fs::path& start_dir) {
  // Without a zones file the map stays empty, which run() later reads as "no zones" when it opens
  // the event log.
  if (options.events.parking_zones.empty()) return {};
  ZonesByCamera zones;
  try {
    // Joining with an absolute path yields that path unchanged, so start_dir matters only for
    // relative ones.
    zones = load_parking_zones(start_dir / path_from_utf8(options.events.parking_zones));
  } catch (const ZoneFileError& error) {
    throw SetupError(std::string("--parking-zones ") + error.what());
  }
  for (const auto& [id, specs] : zones) {
    const auto camera =
        std::find_if(options.cameras.begin(), options.cameras.end(),
                     [id = id](const CameraSpec& candidate) { return candidate.id == id; });
    if (camera == options.cameras.end()) {
      throw SetupError("--parking-zones: there is no camera " + std::to_string(id));
    }
    if (!camera->analyses.parking) {
      throw SetupError("--parking-zones: camera " + std::to_string(id) +
                       " has zones but does not run --parking");
    }
  }
  return zones;
}

EventSettings event_settings(const Options& options, const ZonesByCamera& zones, int camera) {
  EventSettings settings;
  // Options hold seconds and the events work in milliseconds: 2.5 becomes 2500.
  settings.track_timeout_ms = options.events.track_timeout_s * 1000.0;
  // A camera without an entry keeps the default zones of EventSettings; find() is used so that the
  // const map is only read.
  if (const auto found = zones.find(camera); found != zones.end()) settings.zones = found->second;
  settings.zone_rule.overlap = options.events.zone_overlap;
  settings.zone_hold_ms = options.events.zone_hold_s * 1000.0;
  return settings;
}

// A failed write is reported here and returned as false, not thrown, so the run still lists its
// outputs and reaches its own exit code.
bool write_summary_file(const fs::path& out_dir, const nlohmann::json& summary) {
  const std::string text = summary.dump(2) + "\n";
  try {
    write_file_whole(out_dir / "summary.json", text.data(), text.size());
  } catch (const std::runtime_error& error) {
    say(error.what());
    return false;
  }
  return true;
}

}  // namespace

int run(int argc, const char* const* argv) {
  const std::vector<std::string> arguments = utf8_arguments(argc, argv);
  std::vector<const char*> utf8_argv;
  // These pointers refer to the strings in arguments, which must stay unchanged until parsing is
  // over.
  for (const std::string& argument : arguments) utf8_argv.push_back(argument.c_str());
  const ParsedCommandLine parsed =
      parse_command_line(static_cast<int>(utf8_argv.size()), utf8_argv.data());
  // Neither a run nor a model check was asked for, so the parser's own texts and exit code are the
  // whole answer.
  if (!parsed.options && !parsed.check_models) {
    std::cout << parsed.out_text << std::flush;
    std::cerr << parsed.err_text << std::flush;
    return parsed.exit_code;
  }
  if (parsed.check_models) {
    return run_check_models(*parsed.check_models, fs::current_path(), std::cout, std::cerr);
  }
  const Options& options = *parsed.options;
  // Taken before configure_cameras() changes the current directory; the relative paths of the
  // options are joined to this one.
  const fs::path start_dir = fs::current_path();
  // Declared outside the try block, so the handlers outlive everything created inside it,
  // including during the unwinding after an exception.
  const InterruptHandlers handlers;

  try {
    // The library first: without its six functions nothing else matters.
    const fs::path library_path =
        options.library_path.empty()
            ? default_library_path(executable_dir(argc > 0 ? argv[0] : nullptr))
            : start_dir / path_from_utf8(options.library_path);
    std::unique_ptr<LoadedLibrary> library;
    try {
      library = LoadedLibrary::load(library_path);
    } catch (const LibraryError& error) {
      throw SetupError(error.what());
    }
    const LibraryFunctions& functions = library->functions();
    stop_if_interrupted();

    // Every model file the analyses need, checked before any source is opened.
    const ModelNeeds needs = model_needs(options);
    const std::vector<ModelFile> files = plan_model_files(options, needs, start_dir);
    const std::vector<std::string> problems = check_model_files(files);
    if (!problems.empty()) {
      // All problems are printed before the throw, so the user can mend several missing files in
      // one go.
      for (const std::string& problem : problems) say(problem);
      // Passing an error_code keeps is_directory() from throwing, which would replace the model
      // message with a file system one.
      std::error_code error;
      if (!options.models_dir.empty() &&
          !fs::is_directory(start_dir / path_from_utf8(options.models_dir), error)) {
        say("the models folder " + utf8_of(start_dir / path_from_utf8(options.models_dir)) +
            " does not exist");
      }
      throw SetupError(models_folder_help(needs));
    }
    stop_if_interrupted();

    const ZonesByCamera zones = load_zones(options, start_dir);

    // Kept in the order of options.cameras: sources[i] belongs to cameras[i] when the workers are
    // built.
    std::vector<std::unique_ptr<FrameSource>> sources;
    for (const CameraSpec& camera : options.cameras) {
      try {
        sources.push_back(open_source(camera.source));
      } catch (const SetupError& error) {
        throw SetupError("camera " + std::to_string(camera.id) + ": " + error.what());
      }
      const bool looped = options.loop && !sources.back()->is_live();
      // Described before any wrapping, so the frame count shown is the one the opened source
      // itself reports.
      say(describe(camera, *sources.back()) + (looped ? ", looped" : ""));
      if (looped) {
        sources.back() = loop_source(std::move(sources.back()), [source_text = camera.source] {
          return open_source(source_text);
        });
      }
      if (sources.back()->is_live()) {
        ReconnectPolicy policy;
        policy.max_wait_seconds = options.reconnect_max_seconds;
        policy.max_attempts = options.max_reconnects;
        // Built in a statement of its own because it reads the source, which the call below moves
        // away.
        std::string name = "camera " + std::to_string(camera.id) + ": " +
                           source_kind_name(sources.back()->kind()) + " " +
                           displayed_source(camera.source);
        sources.back() = reconnecting_source(
            std::move(sources.back()),
            [source_text = camera.source] { return open_source(source_text); }, policy, interrupted,
            say, std::move(name));
      }
      const long long expected =
          expected_frames(sources.back()->frame_count(), options.every, options.max_frames);
      if (const auto warning = tracking_warning(camera, expected)) say(*warning);
      stop_if_interrupted();
    }

    CallTimes setup_times;
    const ModelWorkspace workspace(files);
    stop_if_interrupted();
    Clock::time_point start = Clock::now();
    // Runs once, before any camera is registered through initcam.
    functions.initialize();
    setup_times.add("initialize", milliseconds_since(start));
    stop_if_interrupted();
    configure_cameras(functions, options.cameras, workspace, files, setup_times);

    const fs::path out_dir = (start_dir / path_from_utf8(options.out_dir)).lexically_normal();
    // Made only once the models are loaded. The writer starts results.jsonl afresh, so a setup
    // that fails earlier leaves the results of a previous run in place.
    ResultsWriter writer(out_dir);
    say("results go to " + utf8_of(out_dir / kResultsFileName));
    stop_if_interrupted();
    EventLog event_log(out_dir, !zones.empty());
    // Plain pointers: event_log and mqtt are declared before the workers, so they are destroyed
    // after them.
    std::vector<EventSink*> sinks{&event_log};
    const std::unique_ptr<MqttRun> mqtt = start_mqtt(options.mqtt, say);
    if (mqtt) sinks.push_back(&mqtt->sink());

    RunSettings settings;
    settings.every = options.every;
    settings.max_frames = options.max_frames;
    settings.realtime = options.realtime;
    settings.annotate = options.annotate;
    settings.min_confidence_percent = options.min_confidence_percent;
    settings.snapshots = options.events.snapshots;
    std::vector<std::unique_ptr<CameraWorker>> workers;
    for (std::size_t i = 0; i < options.cameras.size(); ++i) {
      try {
        // Takes over the source, leaving sources[i] empty. The library functions, the writer and
        // the interrupt flag are passed by reference and must outlive the worker.
        workers.push_back(std::make_unique<CameraWorker>(
            options.cameras[i], std::move(sources[i]), functions, writer, settings, interrupted,
            event_settings(options, zones, options.cameras[i].id), sinks));
      } catch (const std::exception& error) {
        throw SetupError(error.what());
      }
    }

    std::vector<const CameraProgress*> progress;
    // The workers are held by unique_ptr, so these addresses stay valid while the reporter reads
    // them.
    for (const auto& worker : workers) progress.push_back(&worker->progress());
    ProgressReporter reporter(progress, std::cerr, framelens_isatty(framelens_fileno(stderr)) != 0);
    // Set before the first thread starts and cleared after the last has joined, so messages from
    // camera threads go through the reporter while it draws.
    active_reporter = &reporter;
    std::vector<std::thread> threads;
    // The reference captured is to an element of workers, so that vector must not change until the
    // joins. CameraWorker::run() is noexcept and keeps its errors in the worker's statistics.
    for (const auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
    for (std::thread& thread : threads) thread.join();
    active_reporter = nullptr;
    // Stopped after the joins, so the last drawing shows the final counts and the summary starts
    // below it.
    reporter.stop();

    // Every event is out of the cameras now: what is still queued gets its chance to leave.
    const nlohmann::json mqtt_summary = mqtt ? mqtt->finish() : nlohmann::json();
    bool any_error = false;
    bool any_lost = false;
    std::vector<CameraStats> stats;
    for (const auto& worker : workers) {
      stats.push_back(worker->stats());
      for (const std::string& error : worker->stats().errors) say("error: " + error);
      // A worker can hold errors without having failed, for example a face slot that could not be
      // read; either is enough for the error exit code.
      any_error = any_error || worker->failed() || !worker->stats().errors.empty();
      any_lost = any_lost || worker->gave_up();
    }
    std::vector<ZoneReport> zone_reports;
    for (const auto& worker : workers) {
      for (ZoneReport& report : worker->zone_reports()) zone_reports.push_back(std::move(report));
    }
    std::cerr << format_summary(stats, setup_times) << format_zone_summary(zone_reports)
              << (mqtt_summary.is_null() ? std::string() : format_mqtt_summary(mqtt_summary))
              << std::flush;
    nlohmann::json summary = summary_json(stats, setup_times);
    OtherOutputs other;
    other.events = event_log.counts();
    other.zones = !zones.empty();
    if (!zone_reports.empty()) {
      summary["zones"] = zones_json(zone_reports);
      // A chart that cannot be written changes the exit code, but the summary file and the list of
      // outputs still follow.
      try {
        write_occupancy_chart(out_dir, zone_reports);
        other.occupancy_chart = true;
      } catch (const std::exception& error) {
        say(error.what());
        any_error = true;
      }
    }
    if (!mqtt_summary.is_null()) summary["mqtt"] = mqtt_summary;
    other.summary = write_summary_file(out_dir, summary);
    std::cerr << format_outputs(out_dir, stats, other) << std::flush;
    if (interrupted) say("interrupted: the results hold the frames analysed until then");
    // Errors outrank lost cameras: if one camera gave up and another had an error, the result is
    // kExitAnalysisError. An interrupt by itself does not change the code.
    if (any_error) return kExitAnalysisError;
    return any_lost ? kExitCameraLost : kExitDone;
  } catch (const SetupInterrupted&) {
    say("interrupted during setup: no frame was analysed");
    return kExitDone;
  } catch (const std::exception& error) {  // a SetupError, or anything else before the run
    say(error.what());
    return kExitSetupError;
  }
}

}  // namespace framelens::app
