// The one place that decides how the library's functions are exported.
#ifndef FRAMELENS_EXPORT_H
#define FRAMELENS_EXPORT_H

#if defined(_WIN32)
#if defined(FRAMELENS_BUILDING_LIBRARY)
#define FRAMELENS_API __declspec(dllexport)
#else
#define FRAMELENS_API __declspec(dllimport)
#endif
#else
#define FRAMELENS_API __attribute__((visibility("default")))
#endif

#endif  // FRAMELENS_EXPORT_H
