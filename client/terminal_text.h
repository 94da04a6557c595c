// Text for the terminal. Names a user gives (zone names, sources, paths, config keys) reach
// messages; a control character among them would steer the terminal (an escape sequence can
// clear it, recolour it or retitle the window), so messages show such characters escaped.
#ifndef FRAMELENS_CLIENT_TERMINAL_TEXT_H
#define FRAMELENS_CLIENT_TERMINAL_TEXT_H

#include <string>

namespace framelens::app {

// `text` with every control character but newline and tab written as \xNN (C0 and DEL) or
// \u00NN (C1, in UTF-8), and backslashes left as they are; other text, UTF-8 included, is kept.
std::string terminal_safe(const std::string& text);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_TERMINAL_TEXT_H
