// Linked into every benchmark program: its first line names the build it measures, so that
// figures from a debug or sanitizer build are not taken for the shipped program's.

#include <cstdio>

namespace {

[[maybe_unused]] const bool kBannerPrinted = [] {
  std::printf("build: %s (%s), %s\n", PLANOMAT_BUILD_TYPE, PLANOMAT_BUILD_FLAGS, PLANOMAT_COMPILER);
  std::fflush(stdout);
  return true;
}();

}  // namespace
