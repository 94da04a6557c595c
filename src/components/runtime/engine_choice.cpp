#include "components/runtime/engine_choice.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace framelens {

bool opencv_engine_forced() {
  const char* engine = std::getenv("FRAMELENS_ENGINE");
  if (engine == nullptr) return false;
  std::string value(engine);
  for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return value == "opencv";
}

}  // namespace framelens
