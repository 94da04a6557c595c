/*
 * Keeps the first and last frame times and the confirmed changes of one zone, and works out spans
 * and shares from them on request. Changes have to arrive in time order, since spans() walks them
 * as stored.
 */
#include "zones/zone_ledger.h"

#include <algorithm>

namespace framelens::app {

void ZoneLedger::frame_at(double time_ms) {
  if (!first_ms_) first_ms_ = time_ms;
  last_ms_ = std::max(last_ms_, time_ms);
}

void ZoneLedger::change(const ZoneChange& change) {
  changes_.push_back(change);
}

std::vector<ZoneSpan> ZoneLedger::spans() const {
  std::vector<ZoneSpan> spans;
  if (!first_ms_) return spans;
  ZoneSpan current{*first_ms_, *first_ms_, ZoneState::unknown};
  for (const ZoneChange& change : changes_) {
    // A change counts from when it was first seen, held between the current span's start and the
    // last frame so that spans neither overlap nor run backwards.
    const double at = std::clamp(change.since_ms, current.start_ms, last_ms_);
    current.end_ms = at;
    // Drops empty spans, such as the unknown one when the first frame already showed the first
    // confirmed state.
    if (current.end_ms > current.start_ms) spans.push_back(current);
    current = ZoneSpan{at, at, change.to};
  }
  current.end_ms = last_ms_;
  spans.push_back(current);
  return spans;
}

double ZoneLedger::occupied_share() const {
  if (!first_ms_) return 0.0;
  const double total = last_ms_ - *first_ms_;
  // A single instant has no length to divide by, so the last state decides.
  if (total <= 0.0) {
    return !changes_.empty() && changes_.back().to == ZoneState::occupied ? 1.0 : 0.0;
  }
  double occupied = 0.0;
  for (const ZoneSpan& span : spans()) {
    if (span.state == ZoneState::occupied) occupied += span.end_ms - span.start_ms;
  }
  return occupied / total;
}

int ZoneLedger::changes() const {
  return static_cast<int>(std::count_if(changes_.begin(), changes_.end(), [](const ZoneChange& c) {
    return c.from != ZoneState::unknown;
  }));
}

}  // namespace framelens::app
