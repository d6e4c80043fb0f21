#pragma once
// ISA-L's compression routines return with the upper halves of the AVX
// registers still in use. Until they are cleared, every SSE instruction the
// thread runs afterwards pays for merging them: after inflating a listing,
// the rest of an idle pass ran far slower. Call this right after such a
// routine; it does nothing on a processor without AVX.
inline void ClearUpperVectorState() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper" ::: "memory");
#endif
}
