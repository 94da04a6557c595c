/*
 * Follows one zone from frame to frame: a state that differs from the current one becomes a
 * candidate, and replaces it once it has been seen without a break for the hold time.
 */
#include "zones/zone_hysteresis.h"

namespace framelens::app {

const char* zone_state_name(ZoneState state) {
  switch (state) {
    case ZoneState::free:
      return "free";
    case ZoneState::occupied:
      return "occupied";
    case ZoneState::unknown:
      break;
  }
  return "unknown";
}

std::optional<ZoneChange> ZoneHysteresis::observe(long long frame, double time_ms, bool occupied) {
  const ZoneState seen = occupied ? ZoneState::occupied : ZoneState::free;
  if (seen == state_) {
    candidate_.reset();  // the new state did not hold
    return std::nullopt;
  }
  // While the zone is unknown the candidate can switch between free and occupied, and each switch
  // restarts the hold.
  if (!candidate_ || *candidate_ != seen) {
    candidate_ = seen;
    candidate_since_ms_ = time_ms;
    candidate_since_frame_ = frame;
  }
  // With a hold of 1000 ms, a state first seen at 5000 is confirmed by a frame at 6000, and
  // since_ms stays 5000. A hold of 0 confirms at once.
  if (time_ms - candidate_since_ms_ < hold_ms_) return std::nullopt;
  ZoneChange change;
  change.from = state_;
  change.to = seen;
  change.since_ms = candidate_since_ms_;
  change.confirmed_ms = time_ms;
  change.since_frame = candidate_since_frame_;
  change.confirmed_frame = frame;
  state_ = seen;
  candidate_.reset();
  return change;
}

}  // namespace framelens::app
