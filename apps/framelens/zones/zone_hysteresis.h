// A parking zone's state with hysteresis: what each frame shows flips it only once the new
// state has held for the hold time, so a car passing through or one frame with a missed
// detection leaves it as it was.
#ifndef FRAMELENS_APP_ZONE_HYSTERESIS_H
#define FRAMELENS_APP_ZONE_HYSTERESIS_H

#include <optional>

namespace framelens::app {

enum class ZoneState { unknown, free, occupied };

const char* zone_state_name(ZoneState state);

struct ZoneChange {
  ZoneState from = ZoneState::unknown;  // unknown for a zone's first state
  ZoneState to = ZoneState::unknown;
  double since_ms = 0.0;      // the first frame that showed the new state
  double confirmed_ms = 0.0;  // the frame at which it had held for the hold time
  long long since_frame = 0;
  long long confirmed_frame = 0;
};

class ZoneHysteresis {
 public:
  explicit ZoneHysteresis(double hold_ms) : hold_ms_(hold_ms) {}

  // One analysed frame at time_ms showing the zone occupied or not. Returns the change when
  // this frame confirms one. A zone starts unknown; its first state needs the hold as well.
  std::optional<ZoneChange> observe(long long frame, double time_ms, bool occupied);

  ZoneState state() const { return state_; }

 private:
  double hold_ms_;
  ZoneState state_ = ZoneState::unknown;
  std::optional<ZoneState> candidate_;  // a state differing from state_, seen since
  double candidate_since_ms_ = 0.0;
  long long candidate_since_frame_ = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONE_HYSTERESIS_H
