// The x86-64 instruction-set forms that the library picks at run time, and the
// one list of features per form that both its build and its check read.
//
// A list names every extension beyond baseline x86-64 (SSE2) that the form's
// code is compiled for, written out in full rather than left to the
// compiler's implications (-mavx2 alone also enables SSE3 to SSE4.2, POPCNT,
// AVX and XSAVE): each list is closed under those implications, so compiling
// for it enables exactly the named extensions. The form's target is the list
// (ZQ_X86_TARGET_PUSH, target attributes, or the -m flags that CMakeLists.txt
// reads from here), and the form runs only where zq_x86_has(list) holds, so
// no instruction of a form reaches a processor that lacks its extension.
// tests/check_form_isa.py checks the built libraries' code against these lists.
#pragma once

#include <string_view>

// The float engine's forms (core/zq_sgemm_avx512.cpp, core/zq_sgemm_avx2.cpp)
// and the block dot product core/zq_block_dot.h: block_dot_avx2.
#define ZQ_X86_AVX512 "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,avx2,fma,avx512f,avx512vl,avx512dq,avx512bw"
#define ZQ_X86_AVX2_FMA "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,avx2,fma"
// The integer dot kernels' forms (core/zq_neon_*.cpp); all widen fp16 fields with F16C.
#define ZQ_X86_AVX2_FMA_F16C "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,avx2,fma,f16c"
#define ZQ_X86_AVXVNNI "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,avx2,fma,f16c,avxvnni"
#define ZQ_X86_AVX512VNNI "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,avx2,fma,f16c,avx512f,avx512vl,avx512vnni"
// float16 stores (core/dequant_dispatch.cpp: store_floats_f16c).
#define ZQ_X86_AVX_F16C "sse3,ssse3,sse4.1,sse4.2,popcnt,xsave,avx,f16c"

// Compiles the functions that follow, up to ZQ_X86_TARGET_POP, for a list.
#define ZQ_X86_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define ZQ_X86_TARGET_PUSH(list) \
  ZQ_X86_PRAGMA(clang attribute push(__attribute__((target(list))), apply_to = function))
#define ZQ_X86_TARGET_POP ZQ_X86_PRAGMA(clang attribute pop)
#else
#define ZQ_X86_TARGET_PUSH(list) ZQ_X86_PRAGMA(GCC push_options) ZQ_X86_PRAGMA(GCC target(list))
#define ZQ_X86_TARGET_POP ZQ_X86_PRAGMA(GCC pop_options)
#endif

#if defined(__x86_64__)
namespace zorvane::detail {

// Every name a list may hold. __builtin_cpu_supports takes only literals, and
// reports a vector extension only where the operating system saves its registers.
#define ZQ_X86_FEATURES(X)                                                                  \
  X("sse3") X("ssse3") X("sse4.1") X("sse4.2") X("popcnt") X("xsave") X("avx") X("avx2")   \
  X("fma") X("f16c") X("avxvnni") X("avx512f") X("avx512vl") X("avx512dq") X("avx512bw")  \
  X("avx512vnni")

// Calls f on each name of a comma-separated list; stops at the first false.
template <typename F>
constexpr bool zq_x86_each(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (!f(list.substr(0, comma))) return false;
    list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

constexpr bool zq_x86_known(std::string_view list) {
  return zq_x86_each(list, [](std::string_view name) {
#define ZQ_X86_KNOWN(n) name == n ||
    return ZQ_X86_FEATURES(ZQ_X86_KNOWN) false;
#undef ZQ_X86_KNOWN
  });
}
// A name missing from the table would leave its form never picked.
static_assert(zq_x86_known(ZQ_X86_AVX512) && zq_x86_known(ZQ_X86_AVX2_FMA) &&
              zq_x86_known(ZQ_X86_AVX2_FMA_F16C) && zq_x86_known(ZQ_X86_AVXVNNI) &&
              zq_x86_known(ZQ_X86_AVX512VNNI) && zq_x86_known(ZQ_X86_AVX_F16C));

// Whether this processor and its operating system support every feature named
// in the list. Names outside ZQ_X86_FEATURES count as missing.
inline bool zq_x86_has(std::string_view list) {
  __builtin_cpu_init();
  return zq_x86_each(list, [](std::string_view name) {
#define ZQ_X86_SUPPORTS(n) \
  if (name == n) return __builtin_cpu_supports(n) != 0;
    ZQ_X86_FEATURES(ZQ_X86_SUPPORTS)
#undef ZQ_X86_SUPPORTS
    return false;
  });
}

}  // namespace zorvane::detail
#endif
