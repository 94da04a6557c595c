// The x86 vector intrinsics for a source file with kernels chosen at run time (each function
// carries its own target attribute): FRAMELENS_X86_INTRINSICS is defined where they exist.
// Include it last: it silences for the rest of the file a warning GCC 12 gives inside its own
// AVX-512 intrinsics, which take their undefined pass-through operand for an uninitialised
// value once inlined.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_X86_INTRINSICS_H
#define FRAMELENS_COMPONENTS_XNNPACK_X86_INTRINSICS_H

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define FRAMELENS_X86_INTRINSICS 1
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

#endif  // FRAMELENS_COMPONENTS_XNNPACK_X86_INTRINSICS_H
