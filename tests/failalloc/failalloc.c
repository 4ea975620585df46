// An LD_PRELOAD library that makes one chosen allocation fail. Once armed, it
// counts the allocations of at least `min_bytes` made while the library's code
// (libzorvane) is on the allocating thread's stack, optionally only those of
// the thread that armed it, and makes the k-th of them return null (operator
// new calls malloc, so it then throws std::bad_alloc). Every other allocation
// goes straight to the C library. Allocations the dynamic loader makes for a
// thread's thread-local block are never failed: the C library ends the
// process when one does. Written in C so that preloading it brings in no C++
// runtime ahead of the program's.
//
// Driven through ctypes: zq_failalloc_arm, zq_failalloc_disarm,
// zq_failalloc_seen, zq_failalloc_failed. ZQ_FAILALLOC_ALSO, read at arming,
// names (a part of its file name) one more library whose code counts as the
// library's: the extension module, to fail its conversions too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#define EXPORT __attribute__((visibility("default")))

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

typedef struct {
  uintptr_t lo, hi;
} Range;

#define MAX_RANGES 8
static Range ours[MAX_RANGES];  // executable segments of libzorvane
static int our_count;
static Range loader;            // the dynamic loader's executable segment

static atomic_bool armed;
static atomic_long target, seen;
static atomic_size_t failed_bytes;
static size_t min_bytes;
static long only_thread;  // 0: every thread

static int trace;         // print the failed allocation's stack on stderr
static __thread int busy __attribute__((tls_model("initial-exec")));

static int holds(const Range* r, uintptr_t p) { return p >= r->lo && p < r->hi; }

static int find_ranges(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  const char* also = data;
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  const int mine = strstr(name, "libzorvane.so") != NULL || (also && *also && strstr(name, also));
  const int ld = strstr(name, "/ld-linux") != NULL;
  if (!mine && !ld) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
    Range r = {info->dlpi_addr + ph->p_vaddr, info->dlpi_addr + ph->p_vaddr + ph->p_memsz};
    if (ld) loader = r;
    else if (our_count < MAX_RANGES) ours[our_count++] = r;
  }
  return 0;
}

static _Unwind_Reason_Code look_for_ours(struct _Unwind_Context* ctx, void* found) {
  const uintptr_t ip = _Unwind_GetIP(ctx);
  for (int i = 0; i < our_count; ++i) {
    if (holds(&ours[i], ip)) {
      *(int*)found = 1;
      return _URC_END_OF_STACK;
    }
  }
  return _URC_NO_REASON;
}

static _Unwind_Reason_Code print_frame(struct _Unwind_Context* ctx, void* depth) {
  if (++*(int*)depth > 40) return _URC_END_OF_STACK;
  const uintptr_t ip = _Unwind_GetIP(ctx);
  Dl_info info;
  char line[512];
  int n;
  if (dladdr((void*)ip, &info) && info.dli_fname) {
    n = snprintf(line, sizeof line, "  %s %s+0x%lx\n", strrchr(info.dli_fname, '/') ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname,
                 info.dli_sname ? info.dli_sname : "?", (unsigned long)(ip - (uintptr_t)(info.dli_saddr ? info.dli_saddr : info.dli_fbase)));
  } else {
    n = snprintf(line, sizeof line, "  0x%lx\n", (unsigned long)ip);
  }
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  return _URC_NO_REASON;
}

// Whether this allocation is the one to fail.
static int should_fail(size_t bytes, void* caller) {
  if (!atomic_load(&armed) || bytes < min_bytes || busy) return 0;
  if (holds(&loader, (uintptr_t)caller)) return 0;
  if (only_thread && syscall(SYS_gettid) != only_thread) return 0;
  busy = 1;
  int found = 0;
  _Unwind_Backtrace(look_for_ours, &found);
  busy = 0;
  if (!found || atomic_fetch_add(&seen, 1) + 1 != atomic_load(&target)) return 0;
  atomic_store(&failed_bytes, bytes ? bytes : 1);
  if (trace) {
    busy = 1;
    char head[96];
    const int n = snprintf(head, sizeof head, "failing an allocation of %zu bytes:\n", bytes);
    if (n > 0) (void)!write(2, head, (size_t)n);
    int depth = 0;
    _Unwind_Backtrace(print_frame, &depth);
    busy = 0;
  }
  return 1;
}

// Fails the k-th allocation (k >= 1) of at least `min` bytes made with the
// library's code on the stack, counting only the arming thread's when
// `this_thread`. Returns -1 when the library is not loaded.
EXPORT int zq_failalloc_arm(size_t min, long k, int this_thread) {
  atomic_store(&armed, 0);
  our_count = 0;
  dl_iterate_phdr(find_ranges, getenv("ZQ_FAILALLOC_ALSO"));
  if (our_count == 0) return -1;
  min_bytes = min;
  only_thread = this_thread ? (long)syscall(SYS_gettid) : 0;
  trace = getenv("ZQ_FAILALLOC_TRACE") != NULL;
  atomic_store(&seen, 0);
  atomic_store(&failed_bytes, 0);
  atomic_store(&target, k);
  atomic_store(&armed, 1);
  return 0;
}

EXPORT void zq_failalloc_disarm(void) { atomic_store(&armed, 0); }

// Allocations counted since arming.
EXPORT long zq_failalloc_seen(void) { return atomic_load(&seen); }

// Bytes asked for by the allocation that was failed; 0 when none was.
EXPORT size_t zq_failalloc_failed(void) { return atomic_load(&failed_bytes); }

EXPORT void* malloc(size_t n) {
  if (should_fail(n, __builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(n);
}

EXPORT void* calloc(size_t n, size_t size) {
  const size_t bytes = size && n > SIZE_MAX / size ? SIZE_MAX : n * size;
  if (should_fail(bytes, __builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(n, size);
}

EXPORT void* realloc(void* p, size_t n) {
  if (n && should_fail(n, __builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, n);
}

EXPORT void* memalign(size_t align, size_t n) {
  if (should_fail(n, __builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(align, n);
}

EXPORT void* aligned_alloc(size_t align, size_t n) {
  if (should_fail(n, __builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(align, n);
}

EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  if (should_fail(n, __builtin_return_address(0))) return ENOMEM;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
