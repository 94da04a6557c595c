/*
 * Turns argv into run options, a check-models request, or an exit code with the text to print.
 * CLI11 first fills the plain fields of Options and some lists of raw strings; after the parse
 * those strings are resolved against the finished camera list, so sources and analysis flags may
 * come in any order. The helpers report bad values by throwing UsageError, and parse_command_line
 * turns those and CLI11's own errors into returned text. Help passes through HelpFormatter, which
 * rewraps what CLI11 lays out.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/check_models_command.h"
#include "cli/config_file.h"
#include "cli/model_options.h"
#include "cli/number_checks.h"
#include "framelens/framelens.h"
#include "framelens/version.h"

namespace framelens::app {

namespace {

constexpr const char kDescription[] =
    "framelens: analyses videos, streams, cameras and images with the framelens library.\n"
    "Results go to files in the output folder (results.jsonl, tracks.jsonl, snapshots/,\n"
    "best/, annotated/, occupancy.jsonl); the program's own messages, progress and summary\n"
    "go to standard error, and the library's diagnostic lines to standard output.";

// The implications stated here (--track with --objects, --track-faces with --faces) are carried
// out by the lambdas near the end of parse_command_line; change both together.
std::string footer() {
  return std::string(
             R"(Analyses are chosen for every camera (--objects) or for some (--objects=1,3).
--track implies --objects and --track-faces implies --faces for the same cameras.

Models: --models DIR must hold )") +
         kDarknetCfgFile + " and " + kDarknetWeightsFile + " (objects),\n" + kFaceModelFile +
         " (faces) and " + kParkingModelFile + R"( (parking). Single
files given with --yolo-cfg, --yolo-weights, --face-model and --parking-model replace
the folder's and may have any name; only the models the analyses need are checked.
"framelens check-models" with the same model options checks the files themselves.

Examples:
  framelens --models models --objects --track vtest.avi
  framelens --models models --objects --track --faces --track-faces --min-face 60,70 \
            --annotate --out run1 walking.avi
  framelens --yolo-cfg yolov4-tiny.cfg --yolo-weights yolov4-tiny.weights --objects \
            --every 5 --realtime rtsp://camera.local/stream
  framelens --models models --camera 1=lobby.mp4 --camera 2=0 --objects --faces=2 \
            --parking-model lot.onnx --parking=1 --max-frames 100
  framelens --models models --objects --parking photos/
  framelens --models models --objects --track --faces --loop --max-frames 10000 walking.avi
  framelens --models models --parking --parking-zones zones.json --zone-hold 5 lot.mp4
  FRAMELENS_MQTT_PASSWORD=... framelens --models models --track --track-faces \
            --mqtt mqtt://broker.local:1883 --mqtt-user lobby rtsp://camera.local/stream

Exit codes:
  0  done
  1  an analysis error (a library call failed while frames were analysed)
  2  a usage or setup error (bad argument, library, model file or source), before any
     frame was analysed
  3  a live camera gave up: its source stayed lost for --max-reconnects attempts)";
}

// The whole text must be the number: "", "1x", " 1" and "+1" give nothing, while "-1" is accepted.
std::optional<long long> parse_integer(std::string_view text) {
  long long value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || text.empty()) return std::nullopt;
  return value;
}

// Reads into long long first so that an id too large for int is refused instead of being cut down
// by the cast. Negative ids pass.
std::optional<int> parse_camera_id(std::string_view text) {
  const auto value = parse_integer(text);
  if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

// The help fits a terminal of this many columns.
constexpr std::size_t kHelpColumns = 100;

// Breaks the help's lines that are longer than kHelpColumns at spaces. An option's line goes on
// under its description column; any other line under its own indent.
std::string fit_help(const std::string& help, std::size_t description_column) {
  std::string fitted;
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(start, end - start);
    // With a column width of 30, an option line starts with two blanks, has a blank at index 29
    // and its description starting at index 30. A line whose option name runs past the column
    // fails this test and wraps under its own indent.
    const bool option_line = line.size() > description_column && line.rfind("  ", 0) == 0 &&
                             line[description_column - 1] == ' ' && line[description_column] != ' ';
    // find_first_not_of gives npos for an empty or all-blank line; min turns that into the line's
    // length.
    const std::size_t indent =
        option_line ? description_column : std::min(line.find_first_not_of(' '), line.size());
    while (line.size() > kHelpColumns) {
      // Searching back from index 100 leaves at most 100 characters before the cut, because the
      // space itself is dropped.
      const std::size_t space = line.rfind(' ', kHelpColumns);
      // A space inside the indent is no place to cut: the rest would get the same indent back, the
      // line would not shrink and the loop would not end.
      if (space == std::string::npos || space <= indent) break;  // one word longer than a line
      fitted += line.substr(0, space) + "\n";
      line = std::string(indent, ' ') + line.substr(space + 1);
    }
    fitted += line;
    // The last line gets a newline only if the input had one, so the text keeps its original
    // ending.
    if (end < help.size()) fitted += '\n';
    start = end + 1;
  }
  return fitted;
}

// Help without the flags' built-in values ("--objects{all}" reads "--objects"), fitted to
// kHelpColumns.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // The width comes from the formatter itself, so the wrapping follows the column CLI11 used for
    // the descriptions.
    return fit_help(CLI::Formatter::make_help(app, std::move(name), mode), get_column_width());
  }

  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, is_positional);
    // Each pass removes one {...} group, and an option with several names can carry several. An
    // opening brace with no partner ends the loop, as it would otherwise be found again forever.
    for (std::size_t open = name.find('{'); open != std::string::npos; open = name.find('{')) {
      const std::size_t close = name.find('}', open);
      if (close == std::string::npos) break;
      name.erase(open, close - open + 1);
    }
    return name;
  }
};

// Thrown by the helpers below and caught in parse_command_line, which adds the "framelens: "
// prefix and the --help hint, so messages carry neither. It doesn't derive from std::exception, so
// a handler for that type won't catch it.
struct UsageError {
  std::string message;
};

// The pointer refers into the vector and lasts only until the vector grows or moves; null means no
// camera has the id.
CameraSpec* find_camera(std::vector<CameraSpec>& cameras, int id) {
  for (CameraSpec& camera : cameras) {
    if (camera.id == id) return &camera;
  }
  return nullptr;
}

// Applies `set` to the cameras an analysis flag names: every camera for a bare flag (its
// value is then "all"), else the listed camera ids.
void apply_to_cameras(const std::string& option, const std::vector<std::string>& values,
                      std::vector<CameraSpec>& cameras,
                      const std::function<void(CameraAnalyses&)>& set) {
  // CLI11 has already split the values at commas, so --objects=1,3 arrives here as "1" and "3".
  // Setting a flag twice does no harm, and "false" skips its own entry without undoing others.
  for (const std::string& value : values) {
    // "true" and "false" come from a config file's "objects = true".
    if (value == "false") continue;
    if (value == "all" || value == "true") {
      for (CameraSpec& camera : cameras) set(camera.analyses);
      continue;
    }
    const auto id = parse_camera_id(value);
    if (!id) {
      throw UsageError{option + "=" + value + ": expected camera ids such as " + option +
                       "=1,2 (or the bare flag for every camera)"};
    }
    CameraSpec* camera = find_camera(cameras, *id);
    if (camera == nullptr) {
      throw UsageError{option + "=" + value + ": there is no camera " + value};
    }
    set(camera->analyses);
  }
}

// "W,H" for every camera or "ID:W,H" for one.
void apply_min_face(const std::vector<std::string>& values, std::vector<CameraSpec>& cameras) {
  // Values apply in the order given and the last one wins: "60,70" then "2:100,120" gives camera 2
  // its own size, while the reverse order overwrites it with 60 x 70.
  for (const std::string& value : values) {
    const std::string_view text(value);
    const std::size_t colon = text.find(':');
    // For "2:60,70" the colon is at index 1, so size is "60,70" and the comma splits it into 60
    // and 70. A third number, as in "60,70,80", fails because the height text "70,80" is not an
    // integer.
    const std::string_view size = colon == std::string_view::npos ? text : text.substr(colon + 1);
    const std::size_t comma = size.find(',');
    const auto width =
        comma == std::string_view::npos ? std::nullopt : parse_integer(size.substr(0, comma));
    const auto height =
        comma == std::string_view::npos ? std::nullopt : parse_integer(size.substr(comma + 1));
    // The upper bounds must be checked before the casts to int in the lambda below. Zero is
    // allowed and equals the default.
    if (!width || !height || *width < 0 || *height < 0 || *width > INT_MAX || *height > INT_MAX) {
      throw UsageError{"--min-face " + value + ": expected W,H or ID:W,H, e.g. 60,70"};
    }
    const auto set = [&](CameraAnalyses& a) {
      a.min_face_width = static_cast<int>(*width);
      a.min_face_height = static_cast<int>(*height);
    };
    if (colon == std::string_view::npos) {
      for (CameraSpec& camera : cameras) set(camera.analyses);
      continue;
    }
    // An id that can't be read and one that no camera has end in the same message.
    const auto id = parse_camera_id(text.substr(0, colon));
    CameraSpec* camera = id ? find_camera(cameras, *id) : nullptr;
    if (camera == nullptr) {
      throw UsageError{"--min-face " + value + ": there is no camera " +
                       std::string(text.substr(0, colon))};
    }
    set(camera->analyses);
  }
}

// Builds the camera list in the order given, with the bare source first as camera 1. The result is
// never empty and its ids are distinct, which the lookups by id rely on.
std::vector<CameraSpec> collect_cameras(const std::string& bare_source,
                                        const std::vector<std::string>& camera_specs) {
  std::vector<CameraSpec> cameras;
  std::set<int> ids;
  if (!bare_source.empty()) {
    cameras.push_back(CameraSpec{1, bare_source, {}});
    ids.insert(1);
  }
  for (const std::string& source_text : camera_specs) {
    // Split at the first '=': stream URLs may hold more of them.
    const std::size_t equals = source_text.find('=');
    const auto id = equals == std::string::npos
                        ? std::nullopt
                        : parse_camera_id(std::string_view(source_text).substr(0, equals));
    // The id test comes first and also covers a missing '=', where equals + 1 would wrap round to
    // 0. The second test refuses an empty source: "2=" has its '=' at index 1 and a size of 2.
    if (!id || equals + 1 >= source_text.size()) {
      throw UsageError{"--camera " + source_text +
                       ": expected ID=SOURCE, e.g. --camera 2=lobby.mp4"};
    }
    // insert reports false when the id is already present, which also catches --camera 1=... next
    // to a bare source.
    if (!ids.insert(*id).second) {
      throw UsageError{"--camera " + source_text + ": camera " + std::to_string(*id) +
                       " is given twice" +
                       (*id == 1 && !bare_source.empty() ? " (a bare SOURCE is camera 1)" : "")};
    }
    cameras.push_back(CameraSpec{*id, source_text.substr(equals + 1), {}});
  }
  if (cameras.empty()) {
    throw UsageError{"no source: give SOURCE (camera 1) or --camera ID=SOURCE"};
  }
  return cameras;
}

}  // namespace

// Works in a fixed order: declare the options, parse, resolve the raw strings, then check the
// result. CLI11 keeps references to the local variables bound below, so they must stay alive and
// in place until app.parse has returned.
ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{kDescription, "framelens"};
  app.footer(footer() + "\n\nA config file (--config FILE) holds the same options:\n" +
             kConfigExample);
  // The formatter has to be installed before the column width is set, because get_formatter
  // returns the one currently in use.
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(30);
  app.set_version_flag("--version", "framelens " FRAMELENS_VERSION_STRING);
  // app.exit calls this to word a parse error; its ending matches the one given to UsageError
  // below, so both kinds of error look alike to the user.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "framelens: " + describe_parse_error(error) +
           "\nRun with --help for more information.\n";
  });
  add_config_option(app);

  Options options;
  // Per-camera values stay text until the parse is over, since a flag may name a camera whose
  // --camera option comes later on the line.
  std::string bare_source;
  std::vector<std::string> camera_specs;
  std::vector<std::string> objects;
  std::vector<std::string> track;
  std::vector<std::string> faces;
  std::vector<std::string> track_faces;
  std::vector<std::string> parking;
  std::vector<std::string> min_face;

  app.add_option("SOURCE", bare_source,
                 "Video, image, image folder, device index or stream URL: camera 1");
  // A vector option would normally go on taking the bare arguments after it. With extra arguments
  // off, "--camera 2=a.mp4 b.mp4" leaves b.mp4 to SOURCE.
  app.add_option("--camera", camera_specs,
                 "Camera ID analyses SOURCE (repeatable; one thread per camera)")
      ->option_text("ID=SOURCE ...")
      ->allow_extra_args(false)
      ->group("Sources");

  const auto analysis_flag = [&](const char* name, std::vector<std::string>& values,
                                 const char* help) {
    // The "{all}" suffix is the value CLI11 stores for a bare flag, and apply_to_cameras looks for
    // that same word. A flag takes a value only after '=', so in "--objects walking.avi" the file
    // name is still the source.
    app.add_flag(std::string(name) + "{all}", values, help)
        ->delimiter(',')
        ->option_text("[=IDS]")
        ->group("Analyses (all cameras, or =ID,ID,...)");
  };
  analysis_flag("--objects", objects, "Detect objects (detect)");
  analysis_flag("--track", track, "Track objects and give them track ids");
  analysis_flag("--faces", faces, "Capture faces as JPEG snapshots (detect_face)");
  analysis_flag("--track-faces", track_faces, "Track faces; only tracked faces are reported");
  analysis_flag("--parking", parking, "Detect parked vehicles (detect_parking_lot)");
  // Unlike the analysis flags, this option sets no delimiter: the comma belongs to the W,H value
  // and apply_min_face splits it.
  app.add_option("--min-face", min_face,
                 "Smallest face crop (face box + 40 x 50 px) to report, for all cameras or one")
      ->option_text("[ID:]W,H ...")
      ->allow_extra_args(false)
      ->group("Analyses (all cameras, or =ID,ID,...)");

  add_model_options(app, options);
  // The command fills an Options of its own, apart from the one a normal run uses.
  Options check_models_options;
  CLI::App* check_models = add_check_models_command(app, check_models_options);

  const char* output_group = "Output";
  app.add_option("--out", options.out_dir,
                 "Output folder: results.jsonl, snapshots/, summary.json, annotated/")
      ->option_text("DIR (framelens-out)")
      ->group(output_group);
  app.add_flag("--annotate", options.annotate,
               "Also write annotated/: video (or images) with boxes, names, track ids")
      ->group(output_group);
  app.add_option("--conf", options.min_confidence_percent,
                 "Leave out objects below this confidence, in results and drawings")
      ->option_text("PERCENT (0)")
      ->check(decimal_number(0.0, 100.0))
      ->group(output_group);

  const char* pacing_group = "Frames";
  // The range starts at 1 because a step of 0 would select no frame, and ends at INT_MAX because
  // the field is an int.
  app.add_option("--every", options.every, "Analyse every Nth frame")
      ->option_text("N")
      ->check(whole_number(1, INT_MAX))
      ->group(pacing_group);
  app.add_option("--max-frames", options.max_frames,
                 "Stop each camera after N analysed frames (0: no limit)")
      ->option_text("N")
      ->check(whole_number(0, LLONG_MAX))
      ->group(pacing_group);
  app.add_flag("--realtime", options.realtime,
               "Play files at their frame rate, dropping late frames as a live camera would")
      ->group(pacing_group);
  app.add_flag("--loop", options.loop,
               "Read files, images and folders again from the start when they end, frame "
               "numbers counting on, until --max-frames (live sources are not looped)")
      ->group(pacing_group);

  const char* live_group = "Live sources (stream URLs, devices)";
  app.add_option("--reconnect-max", options.reconnect_max_seconds,
                 "A lost source is reopened after 1 s, doubling up to this wait")
      ->option_text("SECONDS (30)")
      ->check(decimal_number(0.01, 86400.0))
      ->group(live_group);
  // The check starts at 0, so the default of -1 (no limit) can't be typed; it holds only when the
  // option is left out.
  app.add_option("--max-reconnects", options.max_reconnects,
                 "Give a camera up after N failed attempts in a row (exit code 3)")
      ->option_text("N (no limit)")
      ->check(whole_number(0, LLONG_MAX))
      ->group(live_group);
  add_event_options(app, options.events);
  add_mqtt_options(app, options.mqtt);

  app.add_option("--library", options.library_path,
                 "The framelens library to load (default: the one next to this program, else the "
                 "installed one)")
      ->option_text("PATH")
      ->group("Library");

  ParsedCommandLine parsed;
  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests also arrive as ParseError, with code 0 and their text in out.
    // CLI11's nonzero codes, such as 105 for a failed check, all become kExitSetupError.
    const int code = app.exit(error, out, err);
    parsed.exit_code = code == 0 ? kExitDone : kExitSetupError;
    parsed.out_text = out.str();
    parsed.err_text = err.str();
    return parsed;
  }
  // Returns before the cameras are collected, because this command would otherwise be refused for
  // having no source.
  if (check_models->parsed()) {
    parsed.check_models = std::move(check_models_options);
    return parsed;
  }

  try {
    // The camera list must be complete before any flag is applied, as the ids are looked up in it.
    options.cameras = collect_cameras(bare_source, camera_specs);
    apply_to_cameras("--objects", objects, options.cameras,
                     [](CameraAnalyses& a) { a.objects = true; });
    // Tracking also switches on detection, so --track alone is enough to pass the any() check
    // below.
    apply_to_cameras("--track", track, options.cameras, [](CameraAnalyses& a) {
      a.objects = true;
      a.track = true;
    });
    apply_to_cameras("--faces", faces, options.cameras, [](CameraAnalyses& a) { a.faces = true; });
    apply_to_cameras("--track-faces", track_faces, options.cameras, [](CameraAnalyses& a) {
      a.faces = true;
      a.track_faces = true;
    });
    apply_to_cameras("--parking", parking, options.cameras,
                     [](CameraAnalyses& a) { a.parking = true; });
    apply_min_face(min_face, options.cameras);
    // A camera that only has a --min-face size still counts as having nothing to analyse, because
    // any() looks at the analyses alone.
    for (const CameraSpec& camera : options.cameras) {
      if (!camera.analyses.any()) {
        throw UsageError{"camera " + std::to_string(camera.id) +
                         " has nothing to analyse: add --objects, --faces or --parking"};
      }
    }
    if (options.out_dir.empty()) throw UsageError{"--out: the output folder name is empty"};
    // Both option checks return their complaint as text; throwing it again as UsageError gives it
    // the same prefix, hint and exit code as the errors above.
    if (const auto problem = check_event_options(options.events)) {
      throw UsageError{*problem};
    }
    if (const auto problem = check_mqtt_options(options.mqtt, argc, argv)) {
      throw UsageError{*problem};
    }
    note_mqtt_password_file(app, options.mqtt);
  } catch (const UsageError& error) {
    parsed.exit_code = kExitSetupError;
    parsed.err_text = "framelens: " + error.message + "\nRun with --help for more information.\n";
    return parsed;
  }
  // Options are handed over only after every check has passed. On failure both optionals stay
  // empty, so a caller can tell the outcomes apart by which one is filled.
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace framelens::app
