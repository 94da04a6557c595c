// The end-of-run summary fitted to the terminal's width.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "run/summary.h"

namespace framelens::app {

namespace {

constexpr const char* kEntryPoints[] = {"initialize", "initcam",     "updatecam",
                                        "detect",     "detect_face", "detect_parking_lot"};

struct Column {
  const char* name;
  const char* short_name;
  bool left = false;  // text (the source), else a right-aligned number
};

// A row's cells under the columns; a camera's name, when it has one, follows them, so that
// the source column keeps it whole when it narrows.
using Row = std::vector<std::string>;

// The source cell of row in at most width characters.
std::string source_cell(const std::vector<Column>& columns, const Row& row, std::size_t width) {
  return source_with_name(row[1], row.size() > columns.size() ? row.back() : "", width);
}

std::string number(long long value) {
  return std::to_string(value);
}

std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The rows under their headers in lines of at most `room` characters: column 1 (the source)
// takes what the others leave, between min_flexible and 28 characters; nothing when even that
// does not fit.
std::optional<std::string> table(const std::vector<Column>& columns, const std::vector<Row>& rows,
                                 bool short_names, std::size_t room, std::size_t min_flexible) {
  std::vector<std::size_t> widths;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::size_t width = std::string(short_names ? columns[i].short_name : columns[i].name).size();
    for (const Row& row : rows) {
      width = std::max(width, i == 1 ? source_cell(columns, row, SIZE_MAX).size() : row[i].size());
    }
    widths.push_back(width);
  }
  const std::size_t flexible = 1;
  // A camera's name stays whole, with a few characters of its source before it.
  for (const Row& row : rows) {
    if (row.size() > columns.size()) min_flexible = std::max(min_flexible, row.back().size() + 7);
  }
  // A column with neither header nor cells (the entry points have no source) is left out.
  const bool without_flexible = widths[flexible] == 0;
  if (without_flexible) min_flexible = 0;
  std::size_t fixed = columns.size() - (without_flexible ? 2 : 1);  // a space between columns
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != flexible) fixed += widths[i];
  }
  if (fixed + min_flexible > room) return std::nullopt;
  widths[flexible] =
      std::max(min_flexible, std::min({widths[flexible], std::size_t{28}, room - fixed}));
  const auto line = [&](const Row& cells) {
    std::string text;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i == flexible && without_flexible) continue;
      const std::string cell = i == flexible ? source_cell(columns, cells, widths[i]) : cells[i];
      const std::string pad(widths[i] - std::min(widths[i], cell.size()), ' ');
      if (i > 0) text += ' ';
      text += columns[i].left ? cell + pad : pad + cell;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  Row header;
  for (const Column& column : columns)
    header.push_back(short_names ? column.short_name : column.name);
  std::string text = line(header);
  for (const Row& row : rows) text += line(row);
  return text;
}

// A title line (the camera and its source), then "name value" pairs, as many to a line as
// fit.
std::string block(const std::string& title, const std::vector<Column>& columns, const Row& row,
                  std::size_t room) {
  std::string text = title;
  if (!row[1].empty() && title.size() + 2 < room) {
    text += " " + source_cell(columns, row, room - title.size() - 1);
  }
  text += "\n";
  std::string line = " ";
  for (std::size_t i = 2; i < columns.size(); ++i) {
    const std::string item = std::string(" ") + columns[i].name + " " + row[i];
    if (line.size() + item.size() > room && line.size() > 1) {
      text += line + "\n";
      line = " ";
    }
    line += item;
  }
  return text + line + "\n";
}

// block_title names a row's block ("camera" 2); without one the tables are not cameras' and
// stay tables below 60 columns while their abbreviated form fits.
std::string fitted(const std::vector<Column>& columns, const std::vector<Row>& rows,
                   std::size_t columns_wide, const std::string& block_title) {
  const std::size_t room = columns_wide - 1;  // the last column is left free, as progress does
  if (columns_wide >= 100) {
    if (auto text = table(columns, rows, false, room, 12)) return *text;
  }
  if (columns_wide >= 60 || block_title.empty()) {
    if (auto text = table(columns, rows, true, room, 8)) return *text;
  }
  std::string text;
  for (const Row& row : rows) {
    // "camera 2", but "total" and the entry points by their names alone.
    const bool named = block_title.empty() || row[0] == "total";
    text += block(named ? row[0] : block_title + " " + row[0], columns, row, room);
  }
  return text;
}

}  // namespace

std::string format_summary(const std::vector<CameraStats>& cameras, const CallTimes& setup_times,
                           std::size_t columns) {
  const std::string wide = format_summary(cameras, setup_times);
  std::size_t widest = 0;
  for (std::size_t start = 0; start < wide.size();) {
    const std::size_t end = std::min(wide.find('\n', start), wide.size());
    widest = std::max(widest, end - start);
    start = end + 1;
  }
  if (columns == 0 || widest < columns) return wide;
  columns = std::max<std::size_t>(columns, 20);

  std::string text = "\nframelens summary\n";
  const std::vector<Column> counts = {{"camera", "cam"},          {"source", "source", true},
                                      {"read", "read"},           {"analysed", "anl"},
                                      {"dropped", "drop"},        {"objects", "obj"},
                                      {"faces", "faces"},         {"vehicles", "veh"},
                                      {"object tracks", "o.trk"}, {"face tracks", "f.trk"}};
  std::vector<Row> rows;
  CameraStats total;
  std::size_t object_tracks = 0;
  std::size_t face_tracks = 0;
  for (const CameraStats& c : cameras) {
    rows.push_back({number(c.camera), c.source, number(c.frames_read), number(c.frames_analysed),
                    number(c.frames_dropped), number(c.objects), number(c.faces),
                    number(c.vehicles), std::to_string(c.object_tracks.size()),
                    std::to_string(c.face_tracks.size())});
    if (!c.name.empty()) rows.back().push_back(c.name);
    total.frames_read += c.frames_read;
    total.frames_analysed += c.frames_analysed;
    total.frames_dropped += c.frames_dropped;
    total.objects += c.objects;
    total.faces += c.faces;
    total.vehicles += c.vehicles;
    object_tracks += c.object_tracks.size();
    face_tracks += c.face_tracks.size();
  }
  if (cameras.size() > 1) {
    rows.push_back({"total", "", number(total.frames_read), number(total.frames_analysed),
                    number(total.frames_dropped), number(total.objects), number(total.faces),
                    number(total.vehicles), std::to_string(object_tracks),
                    std::to_string(face_tracks)});
  }
  text += fitted(counts, rows, columns, "camera");

  std::vector<Row> live;
  for (const CameraStats& c : cameras) {
    if (c.live) {
      live.push_back({number(c.camera), c.source, number(c.losses), decimal(c.lost_seconds),
                      c.gave_up ? "gave up" : "connected"});
      if (!c.name.empty()) live.back().push_back(c.name);
    }
  }
  if (!live.empty()) {
    const std::vector<Column> connection = {{"camera", "cam"},
                                            {"live source", "live source", true},
                                            {"losses", "losses"},
                                            {"lost s", "lost s"},
                                            {"end", "end", true}};
    text += "\n" + fitted(connection, live, columns, "camera");
  }

  const CallTimes times = all_times(cameras, setup_times);
  std::vector<Row> calls;
  for (const char* name : kEntryPoints) {
    const auto found = times.by_entry_point().find(name);
    if (found == times.by_entry_point().end() || found->second.empty()) continue;
    calls.push_back({name, "", std::to_string(found->second.size()), decimal(median(found->second)),
                     decimal(percentile(found->second, 95.0))});
  }
  if (!calls.empty()) {
    // The entry point's name leads, where the other tables have the camera and its source.
    const std::vector<Column> call_columns = {{"entry point", "entry point", true},
                                              {"", "", true},
                                              {"calls", "calls"},
                                              {"median ms", "median"},
                                              {"p95 ms", "p95"}};
    text += "\n" + fitted(call_columns, calls, columns, "");
  }
  return text;
}

}  // namespace framelens::app
