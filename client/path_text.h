// Paths as text. The program keeps text in UTF-8 (arguments, messages, JSON); the wide path
// types of the operating system hold the paths themselves. Narrow file APIs (OpenCV's image and
// video files, the library's model folder) get the path in the encoding they read: on Windows the
// ANSI code page, elsewhere the bytes of the path.
#ifndef FRAMELENS_CLIENT_PATH_TEXT_H
#define FRAMELENS_CLIENT_PATH_TEXT_H

#include <filesystem>
#include <string>
#include <vector>

namespace framelens::app {

// A path from UTF-8 text (an argument, a config value).
std::filesystem::path path_from_utf8(const std::string& text);

// A path as UTF-8 text, for messages and output files.
std::string utf8_of(const std::filesystem::path& path);

// A path for narrow file APIs. On Windows: in the ANSI code page, or, for a path with characters
// that code page lacks, its short (8.3) form; throws std::runtime_error when neither exists.
std::string narrow_path(const std::filesystem::path& path);

// The command line as UTF-8 text. On Windows it is read again from the wide command line, since
// argv holds it in the ANSI code page, which loses characters.
std::vector<std::string> utf8_arguments(int argc, const char* const* argv);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_PATH_TEXT_H
