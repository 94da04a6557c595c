/*
 * Converts paths and arguments between the program's UTF-8 text and the forms the operating system
 * uses. On Windows the work goes through wide text: narrow_path tries the full path and then its
 * short name, accepting only a lossless result, and utf8_arguments rereads the command line.
 * Elsewhere both pass the bytes through unchanged.
 */
#include "client/path_text.h"

#include <stdexcept>

#include "client/windows_api.h"

#if defined(_WIN32)
#include <shellapi.h>
#endif

namespace framelens::app {

namespace fs = std::filesystem;

fs::path path_from_utf8(const std::string& text) {
  // u8path reads the bytes as UTF-8 on every system; a path built directly from a std::string
  // would be read in the ANSI code page on Windows.
  return fs::u8path(text);
}

std::string utf8_of(const fs::path& path) {
  return path.u8string();
}

#if defined(_WIN32)

namespace {

// The wide text in the ANSI code page, or false when a character has no exact counterpart
// there (no best-fit substitutes: a substituted path names another file).
bool to_ansi(const std::wstring& wide, std::string& narrow) {
  // WideCharToMultiByte treats a length of zero as an error, so empty text is handled apart.
  if (wide.empty()) {
    narrow.clear();
    return true;
  }
  BOOL lossy = FALSE;
  // A first call without a buffer returns the size needed and already reports whether a character
  // would be replaced.
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                       static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return false;
  narrow.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      narrow.data(), size, nullptr, &lossy);
  return !lossy;
}

std::string utf8_of_wide(const wchar_t* wide) {
  // Length -1 means up to the terminator, which is then counted: "ab" gives 3, and the text is cut
  // back to 2. A size of 1 is empty text, 0 a failure.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size - 1));
  return text;
}

}  // namespace

std::string narrow_path(const fs::path& path) {
  std::string narrow;
  if (to_ansi(path.native(), narrow)) return narrow;
  // Short names are plain ASCII; a volume may have them turned off, and only an existing
  // path has one.
  const std::wstring& wide = path.native();
  const DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size > 0) {
    std::wstring short_path(size, L'\0');
    // The first call's size includes the terminator but this result does not, so the string is
    // shortened to the length written.
    const DWORD written = GetShortPathNameW(wide.c_str(), short_path.data(), size);
    short_path.resize(written);
    if (written > 0 && to_ansi(short_path, narrow)) return narrow;
  }
  throw std::runtime_error("the path " + utf8_of(path) +
                           " cannot be written in this system's ANSI code page and has no "
                           "short name; use a folder whose name has only characters of it");
}

std::vector<std::string> utf8_arguments(int argc, const char* const* argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the two counts differ, the wide list does not describe the caller's argv, and argv is
  // copied as it stands.
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_of_wide(wide[i]));
  LocalFree(wide);
  return arguments;
}

#else

std::string narrow_path(const fs::path& path) {
  return path.string();
}

std::vector<std::string> utf8_arguments(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

#endif

}  // namespace framelens::app
