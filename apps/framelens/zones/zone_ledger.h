// The history of one zone's state over a run: the spans of time it was unknown, free or
// occupied, its share of time occupied and its number of changes.
#ifndef FRAMELENS_APP_ZONE_LEDGER_H
#define FRAMELENS_APP_ZONE_LEDGER_H

#include <optional>
#include <vector>

#include "zones/zone_hysteresis.h"

namespace framelens::app {

struct ZoneSpan {
  double start_ms = 0.0;
  double end_ms = 0.0;
  ZoneState state = ZoneState::unknown;
};

class ZoneLedger {
 public:
  // Every analysed frame's time, in order.
  void frame_at(double time_ms);
  // A confirmed change; the new state counts from the first frame that showed it.
  void change(const ZoneChange& change);

  // From the first analysed frame to the last: unknown until the first state, then each state
  // until the next began.
  std::vector<ZoneSpan> spans() const;
  // Time occupied over the whole time analysed; for a run of one instant, 1 when the zone
  // ended occupied, else 0.
  double occupied_share() const;
  // Changes between free and occupied (the first state is not a change).
  int changes() const;
  std::optional<double> first_ms() const { return first_ms_; }
  double last_ms() const { return last_ms_; }

 private:
  std::optional<double> first_ms_;
  double last_ms_ = 0.0;
  std::vector<ZoneChange> changes_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONE_LEDGER_H
