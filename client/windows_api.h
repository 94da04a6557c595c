// <windows.h> without the parts the program does not use, and without its min and max macros,
// which would break std::min and std::max in every file that includes it.
#ifndef FRAMELENS_CLIENT_WINDOWS_API_H
#define FRAMELENS_CLIENT_WINDOWS_API_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#endif  // FRAMELENS_CLIENT_WINDOWS_API_H
