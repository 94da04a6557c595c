// Diagnostic lines on standard output: plain text, one line each, flushed at once.
#ifndef FRAMELENS_PLATFORM_STDOUT_LOG_H
#define FRAMELENS_PLATFORM_STDOUT_LOG_H

#include <string_view>

namespace framelens {

// Writes text and a line end as one write, so lines of concurrent callers never interleave.
void log_line(std::string_view text);

}  // namespace framelens

#endif  // FRAMELENS_PLATFORM_STDOUT_LOG_H
