#pragma once

// Symbols of the host framework libraries (libhxbase, libhxutility, libhxui).
// The component is built with hidden visibility; everything it uses from the
// framework must stay visible across the library boundary.
#define HX_EXPORT __attribute__((visibility("default")))
