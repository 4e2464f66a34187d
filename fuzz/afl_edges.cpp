// Feeds g++'s -fsanitize-coverage=trace-pc callback into AFL's edge map, so
// afl-fuzz sees the coverage of code that AFL's own compilers cannot build.
// An edge is the pair (previous block, this block), hashed as AFL does.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // afl-compiler-rt.o; a dummy map until afl-fuzz attaches

namespace {
constexpr uintptr_t kMapMask = (uintptr_t{1} << 16) - 1;  // AFL's default map size
thread_local uintptr_t previous_block = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  block = ((block >> 4) ^ (block << 8)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
