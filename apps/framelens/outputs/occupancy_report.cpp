/*
 * Turns the zones' ledgers into a text table, a JSON array and a chart image saved in the output
 * folder. The table and the JSON both take the end state from final_state, so they agree. The
 * chart needs two passes over the zones: the first finds the time range they cover together, the
 * second draws each zone's spans on that shared scale.
 */
#include "outputs/occupancy_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/path_text.h"
#include "outputs/annotator.h"

namespace framelens::app {

namespace {

// Takes the state of the ledger's last span; a zone without spans counts as unknown.
ZoneState final_state(const ZoneReport& zone) {
  const std::vector<ZoneSpan> spans = zone.ledger.spans();
  return spans.empty() ? ZoneState::unknown : spans.back().state;
}

std::string zone_label(const ZoneReport& zone) {
  return "camera " + std::to_string(zone.camera) + " " + zone.name;
}

}  // namespace

std::string format_zone_summary(const std::vector<ZoneReport>& zones) {
  if (zones.empty()) return {};
  std::string text = "\n";
  char line[256];
  std::snprintf(line, sizeof line, "%7s  %-24s %9s %8s  %s\n", "camera", "zone", "occupied",
                "changes", "state at end");
  text += line;
  for (const ZoneReport& zone : zones) {
    // The name is padded and cut to 24 bytes, so a long one cannot push the later columns out of
    // line; a share of 0.25 prints as 25.0%.
    std::snprintf(line, sizeof line, "%7d  %-24.24s %8.1f%% %8d  %s\n", zone.camera,
                  zone.name.c_str(), 100.0 * zone.ledger.occupied_share(), zone.ledger.changes(),
                  zone_state_name(final_state(zone)));
    text += line;
  }
  return text;
}

nlohmann::json zones_json(const std::vector<ZoneReport>& zones) {
  nlohmann::json out = nlohmann::json::array();
  for (const ZoneReport& zone : zones) {
    out.push_back({{"camera", zone.camera},
                   {"zone", zone.name},
                   {"occupied_share", zone.ledger.occupied_share()},
                   {"changes", zone.ledger.changes()},
                   {"state", zone_state_name(final_state(zone))}});
  }
  return out;
}

cv::Mat draw_occupancy_chart(const std::vector<ZoneReport>& zones) {
  constexpr int kLabelWidth = 220;
  constexpr int kPlotWidth = 800;
  constexpr int kRowHeight = 28;
  constexpr int kMargin = 10;
  constexpr int kAxisHeight = 36;
  // At least one row, so a chart without zones still has room above its axis. Three zones give a
  // height of 10 + 3 * 28 + 36 = 130 pixels.
  const int rows = static_cast<int>(std::max<std::size_t>(zones.size(), 1));
  cv::Mat chart(kMargin + rows * kRowHeight + kAxisHeight, kLabelWidth + kPlotWidth + 2 * kMargin,
                CV_8UC3, cv::Scalar(255, 255, 255));
  double start = 0.0;
  double end = 0.0;
  bool any = false;
  for (const ZoneReport& zone : zones) {
    // A zone without a first time adds nothing to the range but keeps its row and label below.
    if (!zone.ledger.first_ms()) continue;
    start = any ? std::min(start, *zone.ledger.first_ms()) : *zone.ledger.first_ms();
    end = any ? std::max(end, zone.ledger.last_ms()) : zone.ledger.last_ms();
    any = true;
  }
  // At least 1 ms, so that x_of does not divide by zero when there are no times or they all fall
  // on one instant.
  const double span = std::max(end - start, 1.0);
  // Maps a time to a pixel column right of the labels: with a range of 0 to 10000 ms, 2500 ms
  // lands at 220 + 0.25 * 800 = 420.
  const auto x_of = [&](double ms) {
    return kLabelWidth + static_cast<int>(std::lround((ms - start) / span * kPlotWidth));
  };
  const cv::Scalar black(0, 0, 0);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const int top = kMargin + static_cast<int>(i) * kRowHeight;
    cv::putText(chart, zone_label(zones[i]).substr(0, 30), cv::Point(kMargin, top + 19),
                cv::FONT_HERSHEY_SIMPLEX, 0.45, black, 1, cv::LINE_AA);
    for (const ZoneSpan& piece : zones[i].ledger.spans()) {
      const int left = x_of(piece.start_ms);
      // An instant still gets a visible bar.
      const int right = std::max(x_of(piece.end_ms), left + 2);
      cv::rectangle(chart, cv::Rect(left, top + 4, right - left, kRowHeight - 8),
                    zone_colour(piece.state), cv::FILLED);
    }
  }
  const int axis_y = kMargin + rows * kRowHeight + 4;
  cv::line(chart, cv::Point(kLabelWidth, axis_y), cv::Point(kLabelWidth + kPlotWidth, axis_y),
           black, 1);
  for (int tick = 0; tick <= 4; ++tick) {
    const double ms = start + span * tick / 4.0;
    const int x = x_of(ms);
    cv::line(chart, cv::Point(x, axis_y), cv::Point(x, axis_y + 5), black, 1);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    // The last tick is at x 1020; its text starts at 970 instead, so that it has 70 pixels before
    // the chart's right edge at 1040.
    cv::putText(chart, text, cv::Point(std::min(x, kLabelWidth + kPlotWidth - 50), axis_y + 22),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, black, 1, cv::LINE_AA);
  }
  return chart;
}

void write_occupancy_chart(const std::filesystem::path& out_dir,
                           const std::vector<ZoneReport>& zones) {
  const std::filesystem::path path = out_dir / kOccupancyChartName;
  if (!cv::imwrite(narrow_path(path), draw_occupancy_chart(zones))) {
    throw std::runtime_error("cannot write " + utf8_of(path));
  }
}

}  // namespace framelens::app
