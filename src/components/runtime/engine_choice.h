// Which engine a network that maps onto the XNNPACK engine runs on. XNNPACK by default;
// FRAMELENS_ENGINE=opencv in the environment forces OpenCV for every network (for comparison,
// and as an escape hatch). Read when a network is loaded.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_ENGINE_CHOICE_H
#define FRAMELENS_COMPONENTS_RUNTIME_ENGINE_CHOICE_H

namespace framelens {

// True when FRAMELENS_ENGINE is "opencv" (in any case).
bool opencv_engine_forced();

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_ENGINE_CHOICE_H
