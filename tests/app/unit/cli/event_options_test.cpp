// The command line of events: defaults, values, and what is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"

namespace framelens::app {
namespace {

// Checks the event settings that come out of the command line. This helper puts the program name
// in front and hands the arguments to the parser as C strings; two tests go through it, one for
// accepted values and one for refused ones. The remaining test calls resolve_snapshot_mode
// directly, the step that turns the automatic mode into a concrete one once it is known whether
// faces are tracked.
ParsedCommandLine parse_events(std::vector<std::string> args) {
  args.insert(args.begin(), "framelens");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(EventOptions, DefaultsAndValues) {
  const ParsedCommandLine defaults = parse_events({"--faces", "v.avi"});
  ASSERT_TRUE(defaults.options) << defaults.err_text;
  const EventOptions& d = defaults.options->events;
  EXPECT_EQ(d.track_timeout_s, 2.0);
  EXPECT_EQ(d.snapshots, SnapshotMode::automatic);
  EXPECT_TRUE(d.parking_zones.empty());
  // The overlap is optional: not given is a state of its own and differs from any number.
  EXPECT_FALSE(d.zone_overlap);
  EXPECT_EQ(d.zone_hold_s, 3.0);

  // The values differ from the defaults above, so an option that was read but not stored would
  // show. A hold of 0 is accepted, while an overlap of 0 is refused further down.
  const ParsedCommandLine set =
      parse_events({"--parking", "--track-timeout", "0.5", "--snapshots", "none", "--parking-zones",
                    "z.json", "--zone-overlap", "0.4", "--zone-hold", "0", "v.avi"});
  ASSERT_TRUE(set.options) << set.err_text;
  const EventOptions& s = set.options->events;
  EXPECT_EQ(s.track_timeout_s, 0.5);
  EXPECT_EQ(s.snapshots, SnapshotMode::none);
  EXPECT_EQ(s.parking_zones, "z.json");
  EXPECT_EQ(s.zone_overlap, 0.4);
  EXPECT_EQ(s.zone_hold_s, 0.0);
}

TEST(EventOptions, SnapshotModeFollowsFaceTrackingUnlessGiven) {
  // Only the automatic mode looks at face tracking: it becomes best with it and all without it. A
  // mode given by the user stays as it is, as the last row shows with best and no face tracking.
  const struct {
    SnapshotMode given;
    bool track_faces;
    SnapshotMode used;
  } cases[] = {
      {SnapshotMode::automatic, true, SnapshotMode::best},
      {SnapshotMode::automatic, false, SnapshotMode::all},
      {SnapshotMode::all, true, SnapshotMode::all},
      {SnapshotMode::none, false, SnapshotMode::none},
      {SnapshotMode::best, false, SnapshotMode::best},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_snapshot_mode(c.given, c.track_faces), c.used);
  }
}

TEST(EventOptions, RefusesValuesOutOfRange) {
  // Each row pairs the arguments with a part of the expected message. The overlap is tested on
  // both sides of its range: 1.5 is too large and 0 is too small, since it must be above 0.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--track-timeout", "-1"}, "--track-timeout"}, {{"--snapshots", "some"}, "--snapshots"},
      {{"--zone-overlap", "1.5"}, "--zone-overlap"},  {{"--zone-overlap", "0"}, "above 0"},
      {{"--zone-hold", "-2"}, "--zone-hold"},
  };
  for (const auto& [args, message] : cases) {
    // The row is const, so it is copied before --parking and a source are added. With these the
    // command line is otherwise complete, and the value under test is the only thing left to
    // refuse.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--parking", "v.avi"});
    const ParsedCommandLine parsed = parse_events(all);
    EXPECT_FALSE(parsed.options) << args[0];
    EXPECT_EQ(parsed.exit_code, kExitSetupError);
    EXPECT_NE(parsed.err_text.find(message), std::string::npos) << parsed.err_text;
  }
}

}  // namespace
}  // namespace framelens::app
