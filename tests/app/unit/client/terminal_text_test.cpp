// Control characters in messages are escaped; other text, UTF-8 included, is kept.
#include <string>

#include <gtest/gtest.h>

#include "client/terminal_text.h"

namespace framelens::app {
namespace {

// Checks which bytes of a message are escaped before they reach a terminal.
TEST(TerminalText, ControlCharactersAreEscapedAndTheRestKept) {
  // The zero byte is added as its own string because a literal would end there. U+009B is a
  // control character of two UTF-8 bytes, shown as one escape.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"lobby", "lobby"},
      {"\x1b[2J\x1b[31mA", "\\x1b[2J\\x1b[31mA"},
      {"bell\a and nul " + std::string(1, '\0'), "bell\\x07 and nul \\x00"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"carriage\rreturn", "carriage\\x0dreturn"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"caf\xc3\xa9 \xe6\x9d\xb1", "caf\xc3\xa9 \xe6\x9d\xb1"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace framelens::app
