// The invariant checks of the fuzz targets: a broken invariant aborts, which libFuzzer reports
// as a crash and the corpus replay as a failed test.
#pragma once

#include <cstdlib>

namespace dovrin::fuzz {

inline void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace dovrin::fuzz
