#include "components/runtime/engine_choice.h"

#include <cstdlib>
#include <cstring>

namespace framelens {

bool opencv_engine_forced() {
  const char* engine = std::getenv("FRAMELENS_ENGINE");
  return engine != nullptr && std::strcmp(engine, "opencv") == 0;
}

}  // namespace framelens
