// The fuzz targets' check of a property: a broken one aborts, which libFuzzer reports.
#pragma once

#include <cstdio>
#include <cstdlib>

/// Aborts with the property's name when it does not hold.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}
