#include "core/zq_qmm_cpu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/codec.h"
#include "core/zq_block_dot.h"
#include "core/zq_fork.h"
#include "core/zq_memory.h"
#include "core/zq_neon.h"
#include "core/zq_parallel.h"
#include "core/zq_sgemm.h"

namespace zorvane {

namespace {

constexpr size_t kConvertGrain = 65536;
constexpr int kMaxRowPathM = 16;

// What the buffers of several places hold, as failed allocations name them.
constexpr const char* kRoundedActivations = "the activations rounded to 8-bit integers";
constexpr const char* kFloatActivations = "the float copy of the activations";
constexpr const char* kFloatResults = "the float results";

// Uninitialised scratch for `purpose`; new[] throws bad_alloc
// (bad_array_new_length) when the byte size does not fit, so oversized
// requests never wrap around. A failure is reported with the bytes asked for.
template <typename U>
std::unique_ptr<U[]> scratch(size_t n, const char* purpose) {
  try {
    return std::unique_ptr<U[]>(new U[n]);
  } catch (const std::bad_alloc&) {
    throw ZqAllocError("", zq_bytes_of<U>(n), purpose);
  }
}

const ZorqCodec& qmm_codec(const std::string& codec) {
  const ZorqCodec* c = codec_by_name(codec);
  if (!c) throw std::runtime_error("[zorvane] quantized_matmul: unsupported codec: " + codec);
  return *c;
}

using BlockDot = float (*)(const float*, const float*, int);

using detail::block_dot_portable;

// Chosen when the library loads rather than under a static's guard in the
// first product, where a fork() could catch the guard held.
const BlockDot fastest_block_dot =
#if defined(__x86_64__)
    detail::zq_x86_has(ZQ_X86_AVX2_FMA) ? detail::block_dot_avx2 : block_dot_portable;
#elif defined(__aarch64__)
    detail::block_dot_neon;
#else
    block_dot_portable;
#endif

void fused_rows(BlockDot dot, float* out, const float* x, const uint8_t* w, int M, int N, int K,
                size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq, size_t r0, size_t r1) {
  if (r0 >= r1 || M <= 0) return;
  const int nb = K / wpb;
  // Small blocks are decoded several at a time; each block still sums on its own.
  const int per_decode = 256 / wpb;
  float buf[256];
  // Rows of several batch matrices share each decoded block; every row keeps
  // its own sum in block order, so its bits do not depend on the others.
  float acc_rows[kMaxRowPathM];
  std::unique_ptr<float[]> acc_many;
  if (M > kMaxRowPathM) acc_many = scratch<float>(size_t(M), "the sums of the float row kernel");
  float* acc = acc_many ? acc_many.get() : acc_rows;
  for (size_t r = r0; r < r1; ++r) {
    std::fill_n(acc, M, 0.0f);
    const uint8_t* row = w + r * row_bytes;
    for (int i = 0; i < nb; i += per_decode) {
      const int blocks = std::min(per_decode, nb - i);
      deq(row + size_t(i) * bpb, buf, size_t(blocks) * wpb);
      for (int j = 0; j < blocks; ++j) {
        const float* b = buf + j * wpb;
        for (int m = 0; m < M; ++m) {
          acc[m] = acc[m] + dot(x + size_t(m) * K + size_t(i + j) * wpb, b, wpb);
        }
      }
    }
    for (int m = 0; m < M; ++m) out[size_t(m) * N + r] = acc[m];
  }
}

// ---- element conversions ----

// One activation as a product with results of type T reads it: exact, except
// float activations of a bfloat16 product, rounded to bfloat16 first.
template <typename X, typename T>
inline float act_value(const X* p) {
  if constexpr (std::is_same_v<X, float> && std::is_same_v<T, bfloat16_t>) {
    return zq_bf16_to_f32(zq_f32_to_bf16(*p));
  } else {
    return zq_load(p);
  }
}

bool rows_row_major(ZqSteps st, size_t M, size_t K) {
  return (K <= 1 || st.col == 1) && (M <= 1 || st.row == int64_t(K));
}

// The M x K matrix at src (elements at `st`) as row-major floats in dst.
template <typename X, typename T>
void read_matrix(const X* src, size_t M, size_t K, ZqSteps st, float* dst) {
  if (rows_row_major(st, M, K)) {
    zq_parallel_for(M * K, kConvertGrain, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) dst[i] = act_value<X, T>(src + i);
    });
    return;
  }
  zq_parallel_for(M, std::max<size_t>(1, kConvertGrain / K), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const X* row = src + int64_t(r) * st.row;
      for (size_t c = 0; c < K; ++c) dst[r * K + c] = act_value<X, T>(row + int64_t(c) * st.col);
    }
  });
}

template <typename T>
void convert_from_f32(const float* src, T* dst, size_t n) {
  if constexpr (std::is_same_v<T, float>) {
    std::copy_n(src, n, dst);
  } else {
    zq_parallel_for(n, kConvertGrain, [&](size_t lo, size_t hi) {
      zq_store_floats(src + lo, dst + lo, hi - lo);
    });
  }
}

template <typename T>
void store_zeros(T* out, size_t n) {
  for (size_t i = 0; i < n; ++i) zq_store(out + i, 0.0f);
}

// ---- the float product ----

// out[m * N] = dot of one weight row with activation rows m = 0..M - 1 (arow
// bytes apart), all rows in one call so the weight codes are built once.
void dot_all_rows(detail::NeonDotRows rows, float* out, size_t N, const uint8_t* w, const uint8_t* acts,
                  size_t arow, int M, int nb) {
  float dots[kMaxRowPathM];
  for (int m0 = 0; m0 < M; m0 += kMaxRowPathM) {
    const int n = std::min(M - m0, kMaxRowPathM);
    rows(w, acts + size_t(m0) * arow, arow, n, nb, dots);
    for (int m = 0; m < n; ++m) out[size_t(m0 + m) * N] = dots[m];
  }
}

// The integer kernels of one codec in one form, for weight rows [r0, r1)
// against M activation rows: with one activation row, the weight rows go to
// the several-weight-rows kernel, which reads each activation block once for
// several of them. Null members where the codec has no integer kernels.
struct IntegerKernels {
  const NeonDotKernel* kernel;  // the activation quantizer
  detail::NeonDotRows rows;
  detail::NeonDotWeightRows weight_rows;

  void run(float* out, size_t N, const uint8_t* w, size_t row_bytes, const uint8_t* acts, size_t arow, int M,
           int nb, size_t r0, size_t r1) const {
    if (M == 1) {
      weight_rows(w + r0 * row_bytes, row_bytes, int(r1 - r0), acts, nb, out + r0);
      return;
    }
    for (size_t r = r0; r < r1; ++r) dot_all_rows(rows, out + r, N, w + r * row_bytes, acts, arow, M, nb);
  }
};

// The kernels the entry points use (none when ZQ_CPU_NEON is "0"), or those of `form`.
IntegerKernels integer_kernels(const std::string& codec) {
  const NeonDotKernel* kernel = zq_neon_kernel(codec);
  if (!kernel) return {};
  return {kernel, detail::zq_neon_dot_rows(codec), detail::zq_neon_dot_weight_rows(codec)};
}

IntegerKernels integer_kernels(const std::string& codec, detail::NeonForm form) {
  return {detail::zq_neon_kernel_form(codec, form), detail::zq_neon_dot_rows_form(codec, form),
          detail::zq_neon_dot_weight_rows_form(codec, form)};
}

// Least weight rows per chunk of a row-path loop over n weight rows of
// `weight_bytes` against `rows` activation rows. Waking a sleeping worker
// costs its waker and takes some 50-90 us, about what one thread needs to
// stream 3/4 MiB of weights against one activation row: a smaller product is
// done before the workers would help and runs on the caller alone, larger ones
// are split as finely as ever. Each weight row is computed alone, so the split
// never changes a result.
constexpr size_t kSoloWork = size_t(768) << 10;

size_t row_grain(size_t n, size_t weight_bytes, size_t rows) {
  return weight_bytes * std::max<size_t>(rows, 1) < kSoloWork ? n : 1;
}

void integer_rows(const IntegerKernels& kernels, float* out, const float* x, const uint8_t* w, int M, int N,
                  int K, size_t row_bytes, int wpb) {
  const int nb = K / wpb;
  const NeonDotKernel& kernel = *kernels.kernel;
  const size_t arow = kernel.act_block_bytes * size_t(nb);
  auto acts = scratch<uint8_t>(size_t(M) * arow, kRoundedActivations);
  const size_t grain = row_grain(size_t(N), size_t(N) * row_bytes, size_t(M));
  zq_parallel_wake(size_t(N) / grain);  // the workers wake while the activations are quantized
  for (int m = 0; m < M; ++m) kernel.quantize_act_row(x + size_t(m) * K, acts.get() + m * arow, K);
  zq_parallel_for(size_t(N), grain, [&](size_t lo, size_t hi) {
    kernels.run(out, size_t(N), w, row_bytes, acts.get(), arow, M, nb, lo, hi);
  });
}

// The least largest magnitude of a block of activations the integer kernels
// take: below it the block's scale amax / 127, or its inverse, leaves float's
// normal range, and under about 3.7e-37 the inverse overflows to infinity,
// turning the product into zeros or noise.
constexpr float kLeastIntegerBlockMax = 127.0f * std::numeric_limits<float>::min();

// Whether the integer kernels represent a row of K activations quantized in
// whole blocks of `block` (a multiple of 32): no NaN or infinity, and no
// nonzero block below kLeastIntegerBlockMax. Magnitudes order as their bit
// patterns do, infinity and NaN above every finite value; flags gathered over
// runs of 32 leave the compiler a loop it vectorises.
bool integer_representable(const float* row, size_t K, size_t block) {
  constexpr int32_t kInfinity = std::bit_cast<int32_t>(std::numeric_limits<float>::infinity());
  constexpr int32_t kLeast = std::bit_cast<int32_t>(kLeastIntegerBlockMax);
  for (size_t b = 0; b + block <= K; b += block) {
    int32_t nonfinite = 0, normal = 0, nonzero = 0;
    for (const float* p = row + b; p < row + b + block; p += 32) {
      for (size_t k = 0; k < 32; ++k) {
        const int32_t a = std::bit_cast<int32_t>(p[k]) & 0x7fffffff;
        nonfinite |= -int32_t(a >= kInfinity);
        normal |= -int32_t(a >= kLeast);
        nonzero |= a;
      }
    }
    if (nonfinite || (nonzero && !normal)) return false;
  }
  return true;
}

// Activation rows the integer kernels cannot represent, computed again with
// the float row kernel: rows holding a NaN or an infinity (the integer kernels
// give NaN for every product with such a row, where a float product keeps an
// infinity, NaN only where it meets a zero weight or an opposite infinity),
// and rows with a nonzero block too small for an activation scale. `block` is
// the activation block, which pairs with one weight block.
std::vector<int> unrepresentable_rows(const float* x, int M, size_t K, size_t block) {
  return zq_allocating("the list of activation rows the integer kernels cannot represent", [&] {
    std::vector<int> rows;
    for (int m = 0; m < M; ++m) {
      if (!integer_representable(x + size_t(m) * K, K, block)) rows.push_back(m);
    }
    return rows;
  });
}

// Rows `rows` of out (row stride N) from the same rows of x, on the float row kernel.
void float_rows(const std::vector<int>& rows, float* out, const float* x, const uint8_t* w, int N, int K,
                size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq) {
  const size_t grain = row_grain(size_t(N), size_t(N) * row_bytes, 1);
  for (int m : rows) {
    zq_parallel_for(size_t(N), grain, [&](size_t lo, size_t hi) {
      detail::qmv_fused_rows(out + size_t(m) * N, x + size_t(m) * K, w, 1, N, K, row_bytes, wpb, bpb, deq,
                             lo, hi);
    });
  }
}

// Whether any of the 32 floats at p is an infinity or a NaN: a fixed count of
// flags the compiler gathers with vector compares.
bool any_nonfinite32(const float* p) {
  constexpr int32_t kInfinity = std::bit_cast<int32_t>(std::numeric_limits<float>::infinity());
  int32_t nonfinite = 0;
  for (size_t k = 0; k < 32; ++k) nonfinite |= -int32_t((std::bit_cast<int32_t>(p[k]) & 0x7fffffff) >= kInfinity);
  return nonfinite != 0;
}

// Results of the integer kernels in rows [0, M) of out (row stride N) that
// are not finite, leaving out `skip` (ascending), the rows they cannot
// represent. From finite activations they are overflows: some intermediate of
// the integer arithmetic passed FLT_MAX where the float row kernel's may not
// (an activation block's scaled sum, a block's scale times its integer sum
// before a late factor, a scale term before its minimum term cancels it, the
// product of an activation and a weight scale met by codes of zero, the sum
// over blocks). An overflow never comes back finite, so every other result
// keeps its integer bits.
std::vector<size_t> overflowed_results(const float* out, int M, size_t N, const std::vector<int>& skip) {
  return zq_allocating("the list of results the integer kernels overflowed", [&] {
    std::vector<size_t> at;
    auto collect = [&](const float* row, size_t m, size_t c0, size_t c1) {
      for (size_t c = c0; c < c1; ++c) {
        if (!std::isfinite(row[c])) at.push_back(m * N + c);
      }
    };
    size_t s = 0;
    for (int m = 0; m < M; ++m) {
      if (s < skip.size() && skip[s] == m) {
        ++s;
        continue;
      }
      const float* row = out + size_t(m) * N;
      size_t c = 0;
      for (; c + 32 <= N; c += 32) {
        if (any_nonfinite32(row + c)) collect(row, size_t(m), c, c + 32);
      }
      collect(row, size_t(m), c, N);
    }
    return at;
  });
}

// The results at `at` (places in out, row stride N) again on the float row
// kernel, each from its activation row and its weight row alone.
void float_results(const std::vector<size_t>& at, float* out, const float* x, const uint8_t* w, int N, int K,
                   size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq) {
  if (at.empty()) return;
  const size_t Nz = size_t(N);
  const size_t grain = row_grain(at.size(), at.size() * row_bytes, 1);
  zq_parallel_for(at.size(), grain, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const size_t m = at[i] / Nz, r = at[i] % Nz;
      detail::qmv_fused_rows(out + m * Nz, x + m * size_t(K), w, 1, N, K, row_bytes, wpb, bpb, deq, r, r + 1);
    }
  });
}

// After the integer kernels filled rows [0, M) of out: the rows they cannot
// represent (`rows`, from unrepresentable_rows), and the results they
// overflowed, on the float row kernel, with the bits it gives them under
// ZQ_CPU_NEON=0.
void float_fallbacks(const std::vector<int>& rows, float* out, const float* x, const uint8_t* w, int M, int N,
                     int K, size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq) {
  const std::vector<size_t> overflowed = overflowed_results(out, M, size_t(N), rows);
  float_rows(rows, out, x, w, N, K, row_bytes, wpb, bpb, deq);
  float_results(overflowed, out, x, w, N, K, row_bytes, wpb, bpb, deq);
}

// ---- the GEMM path ----

// Output columns per panel, and the decoded floats one panel may hold: enough
// for the SGEMM to run near full speed, little enough to stay in a core's cache.
constexpr size_t kPanelColumns = 128;
constexpr size_t kPanelFloats = size_t(1) << 18;

// Float buffers kept from product to product, so that decoding and the
// products do not fault in fresh pages each time. A thread leases one for a
// stretch of work and hands it back; the buffers belong to no thread. (Thread-
// local buffers would be allocated by the C library on a thread's first touch,
// and when that allocation fails it ends the process.) A kept buffer grows to
// the largest request up to `keep` floats; a larger request gets an
// allocation of its own, freed with the lease. Never destroyed: a product may
// still run on another thread while the process exits.
class ReusedBuffers {
  struct Node {
    std::unique_ptr<float[]> data;
    size_t capacity = 0;
    Node* next = nullptr;
  };

 public:
  // `purpose` names what the buffers hold when one cannot be allocated.
  ReusedBuffers(size_t keep, const char* purpose) : keep_(keep), purpose_(purpose) {}

  class Lease {
   public:
    explicit Lease(ReusedBuffers& from) : from_(from), node_(from.take()) {}
    ~Lease() {
      if (node_) from_.give(node_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    float* get(size_t floats) {
      if (floats > from_.keep_) {
        large_ = scratch<float>(floats, from_.purpose_);
        return large_.get();
      }
      if (!node_) {
        node_ = new (std::nothrow) Node;
        if (!node_) throw ZqAllocError("", sizeof(Node), from_.purpose_);
      }
      if (node_->capacity < floats) {
        // Free first to keep the peak low; if the allocation then fails, the
        // buffer goes back empty and a later lease allocates afresh.
        node_->data.reset();
        node_->capacity = 0;
        node_->data = scratch<float>(floats, from_.purpose_);
        node_->capacity = floats;
      }
      return node_->data.get();
    }

   private:
    ReusedBuffers& from_;
    Node* node_;
    std::unique_ptr<float[]> large_;
  };

 private:
  Node* take() {
    std::lock_guard lk(mutex_);
    Node* n = free_;
    if (n) free_ = n->next;
    return n;
  }

  void give(Node* n) {
    std::lock_guard lk(mutex_);
    n->next = free_;
    free_ = n;
  }

  ZqForkSafeMutex mutex_;  // guards free_
  Node* free_ = nullptr;
  const size_t keep_;
  const char* const purpose_;
};

// The cache in `slot`, made on first use. Its lock is a ZqForkSafeMutex, so
// making it takes the fork handlers' list lock: zq_lazy lets no fork catch a
// thread inside a static's initialisation while it waits for that lock.
ReusedBuffers& kept_buffers(std::atomic<ReusedBuffers*>& slot, size_t keep, const char* purpose) {
  return zq_lazy(slot, [keep, purpose] {
    return zq_allocating(purpose, [keep, purpose] { return new ReusedBuffers(keep, purpose); });
  });
}

// Decoded weights of a panel (at most kPanelFloats), and the panel's float
// outputs (M x panel width) when the output is not float.
std::atomic<ReusedBuffers*> panel_weight_buffers{nullptr};
std::atomic<ReusedBuffers*> panel_output_buffers{nullptr};

ReusedBuffers& panel_weights() {
  return kept_buffers(panel_weight_buffers, kPanelFloats, "the decoded weights of a panel");
}
ReusedBuffers& panel_outputs() {
  return kept_buffers(panel_output_buffers, kPanelFloats, "the float results of a panel");
}

// The output is cut into panels of columns, one parallel item each; a panel's
// weights are decoded slice by slice of the reduction into the thread's
// buffer and multiplied by a single-threaded SGEMM into the panel's columns of
// the output, later slices accumulating. Decoding and multiplication of
// different panels overlap across threads. The panels depend on the shapes
// only, so the result does not depend on the thread count. A float16 or
// bfloat16 output is accumulated in float, panel by panel, and rounded once.
//
// `count` batch matrices share the weights: x holds their rows one matrix
// after another, and matrix i's result goes to out + mats[i] * M * N. Each
// decoded slice serves every matrix, through the same SGEMM call per matrix
// as a product of that matrix alone.
template <typename T>
void gemm_path(T* out, const size_t* mats, size_t count, const float* x, const uint8_t* w, int M,
               int N, int K, bool transpose, ZqDequantFnF32 deq, size_t wpb, size_t bpb, size_t row_bytes) {
  constexpr bool kFloatOut = std::is_same_v<T, float>;
  const size_t Mz = size_t(M), Nz = size_t(N), Kz = size_t(K);
  // Decoding runs along the stored rows, so cuts in that direction fall on
  // block boundaries: the reduction with transposed weights, else the columns.
  const size_t width = transpose ? kPanelColumns : std::max(wpb, kPanelColumns / wpb * wpb);
  const size_t step = transpose ? wpb : 1;
  const size_t depth = std::min(Kz, std::max(step, kPanelFloats / width / step * step));
  const size_t panels = (Nz + width - 1) / width;
  ReusedBuffers& weight_buffers = panel_weights();
  ReusedBuffers& output_buffers = panel_outputs();
  zq_parallel_for(panels, 1, [&](size_t p0, size_t p1) {
    ReusedBuffers::Lease tile_lease(weight_buffers), acc_lease(output_buffers);
    float* tile = tile_lease.get(width * depth);
    float* acc = kFloatOut ? nullptr : acc_lease.get(count * Mz * width);
    for (size_t p = p0; p < p1; ++p) {
      const size_t o0 = p * width, cols = std::min(width, Nz - o0);
      for (size_t k0 = 0; k0 < Kz; k0 += depth) {
        const size_t kd = std::min(depth, Kz - k0);
        if (transpose) {
          for (size_t r = 0; r < cols; ++r) {
            deq(w + (o0 + r) * row_bytes + k0 / wpb * bpb, tile + r * kd, kd);
          }
        } else {
          for (size_t k = 0; k < kd; ++k) {
            deq(w + (k0 + k) * row_bytes + o0 / wpb * bpb, tile + k * cols, cols);
          }
        }
        for (size_t i = 0; i < count; ++i) {
          float* c;
          int ldc;
          if constexpr (kFloatOut) {
            c = out + mats[i] * Mz * Nz + o0;
            ldc = N;
          } else {
            c = acc + i * Mz * cols;
            ldc = int(cols);
          }
          detail::zq_sgemm(transpose, M, int(cols), int(kd), x + i * Mz * Kz + k0, K, tile,
                           int(transpose ? kd : cols), k0 == 0 ? 0.0f : 1.0f, c, ldc);
        }
      }
      if constexpr (!kFloatOut) {
        for (size_t i = 0; i < count; ++i) {
          for (size_t m = 0; m < Mz; ++m) {
            zq_store_floats(acc + (i * Mz + m) * cols, out + (mats[i] * Mz + m) * Nz + o0, cols);
          }
        }
      }
    }
  });
}

// Requires M, N, K > 0, a known codec with a float decoder and transposed
// weights. M may exceed kMaxRowPathM when the rows of several batch matrices
// are stacked: every output element depends on its own activation row only.
// Runs on `kernels`, or on the float row kernel where they are null.
void row_path(const IntegerKernels& kernels, float* out, const float* x, const uint8_t* w, int M, int N,
              int K, const ZorqCodec& c, ZqDequantFnF32 deq, size_t row_bytes) {
  const int wpb = c.weights_per_block, bpb = c.bytes_per_block;
  if (kernels.kernel) {
    integer_rows(kernels, out, x, w, M, N, K, row_bytes, wpb);
    float_fallbacks(unrepresentable_rows(x, M, size_t(K), size_t(wpb)), out, x, w, M, N, K, row_bytes, wpb, bpb,
                    deq);
  } else {
    const size_t grain = row_grain(size_t(N), size_t(N) * row_bytes, size_t(M));
    zq_parallel_for(size_t(N), grain, [&](size_t lo, size_t hi) {
      detail::qmv_fused_rows(out, x, w, M, N, K, row_bytes, wpb, bpb, deq, lo, hi);
    });
  }
}

// The float activations of a float16 / bfloat16 product, or of batch
// matrices that do not lie one after another.
std::atomic<ReusedBuffers*> activation_copy_buffers{nullptr};

ReusedBuffers& activation_copies() {
  return kept_buffers(activation_copy_buffers, size_t(1) << 23, kFloatActivations);
}

// ---- batch matrices sharing one weight matrix ----

// Batch matrices that read the same activations (a broadcast batch) are
// computed once: home[j] is the first batch matrix with j's activations.
template <typename T>
std::vector<size_t> home_matrices(const T* const* xs, size_t B) {
  std::vector<size_t> home = zq_vector<size_t>(B, "the list of batch matrices computed once");
  // Addresses in order (a plain or a broadcast batch) need no sort.
  if (std::is_sorted(xs, xs + B, std::less<const T*>())) {
    for (size_t j = 0; j < B; ++j) home[j] = j > 0 && xs[j] == xs[j - 1] ? home[j - 1] : j;
    return home;
  }
  std::vector<size_t> order = zq_vector<size_t>(B, "the batch matrices in order of address");
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [xs](size_t a, size_t b) {
    return xs[a] == xs[b] ? a < b : std::less<const T*>()(xs[a], xs[b]);
  });
  for (size_t i = 0; i < B; ++i) {
    const size_t j = order[i];
    home[j] = i > 0 && xs[j] == xs[order[i - 1]] ? home[order[i - 1]] : j;
  }
  return home;
}

// Batch matrices computed together: enough activation rows that the weights
// are read once for many of them, few enough that the float copies of the
// activations, the row path's float outputs and the GEMM path's per-thread
// panel outputs stay modest.
constexpr size_t kRowPathGroupRows = 64;
constexpr size_t kGemmGroupRows = kPanelFloats / kPanelColumns;
constexpr size_t kGroupActivationFloats = size_t(1) << 22;

size_t matrices_per_group(size_t M, size_t K, bool row_path) {
  const size_t rows = row_path ? kRowPathGroupRows : kGemmGroupRows;
  return std::max<size_t>(1, std::min(rows / M, kGroupActivationFloats / (M * K)));
}

// The float rows of batch matrices mats[0 .. count), one matrix after another:
// float activations of a float product lying so already are used in place.
template <typename X, typename T>
const float* stacked_activations(const X* const* xs, const size_t* mats, size_t count, size_t M,
                                 size_t K, ZqSteps st, ReusedBuffers::Lease& lease) {
  const size_t MK = M * K;
  if constexpr (std::is_same_v<X, float> && std::is_same_v<T, float>) {
    bool in_place = rows_row_major(st, M, K);
    for (size_t i = 1; i < count && in_place; ++i) in_place = xs[mats[i]] == xs[mats[0]] + i * MK;
    if (in_place) return xs[mats[0]];
  }
  float* xf = lease.get(count * MK);
  for (size_t i = 0; i < count; ++i) read_matrix<X, T>(xs[mats[i]], M, K, st, xf + i * MK);
  return xf;
}

// Batch matrices mats[0 .. count) of out = x . W^T (or x . W), against one
// weight matrix; requires M, N, K > 0, a known codec and a float decoder.
template <typename X, typename T>
void qmm_group(T* out, const X* const* xs, const size_t* mats, size_t count, ZqSteps st,
               const uint8_t* w, int M, int N, int K, bool transpose, const ZorqCodec& c,
               ZqDequantFnF32 deq) {
  const size_t Mz = size_t(M), Nz = size_t(N), Kz = size_t(K), MN = Mz * Nz;
  const size_t wpb = size_t(c.weights_per_block), bpb = size_t(c.bytes_per_block);
  const size_t row_bytes = (transpose ? Kz : Nz) / wpb * bpb;
  ReusedBuffers::Lease x_lease(activation_copies());
  const float* x = stacked_activations<X, T>(xs, mats, count, Mz, Kz, st, x_lease);
  if (!transpose || M > kMaxRowPathM) {
    gemm_path(out, mats, count, x, w, M, N, K, transpose, deq, wpb, bpb, row_bytes);
    return;
  }
  // The row path runs over the rows of all the matrices at once; its float
  // outputs go straight to a float output lying in the same order.
  float* of = nullptr;
  if constexpr (std::is_same_v<T, float>) {
    if (mats[count - 1] - mats[0] == count - 1) of = out + mats[0] * MN;
  }
  std::unique_ptr<float[]> staged;
  if (!of) {
    staged = scratch<float>(count * MN, "the float results of the row path");
    of = staged.get();
  }
  row_path(integer_kernels(c.name), of, x, w, int(count * Mz), N, K, c, deq, row_bytes);
  if (!staged) return;
  for (size_t i = 0; i < count; ++i) convert_from_f32(of + i * MN, out + mats[i] * MN, MN);
}

// out holds B results of M x N, one after another; xs[j] is batch matrix j
// (M rows of K). Each result has the bits of a product of its matrix alone.
template <typename X, typename T>
void qmm_shared(T* out, const X* const* xs, size_t B, ZqSteps st, const uint8_t* w, int M, int N,
                int K, bool transpose, const std::string& codec) {
  const ZorqCodec& c = qmm_codec(codec);
  // Empty products never reach the BLAS, which rejects zero leading dimensions.
  if (B == 0 || M <= 0 || N <= 0) return;
  const size_t MN = size_t(M) * size_t(N);
  if (K <= 0) {
    store_zeros(out, B * MN);
    return;
  }
  const ZqDequantFnF32 deq = dequant_fn_f32(c.name);
  if (!deq) throw std::runtime_error("[zorvane] quantized_matmul: unsupported codec: " + c.name);
  if (B == 1) {
    const size_t only = 0;
    qmm_group(out, xs, &only, 1, st, w, M, N, K, transpose, c, deq);
    return;
  }
  const std::vector<size_t> home = home_matrices(xs, B);
  std::vector<size_t> mats = zq_vector<size_t>(B, "the list of distinct batch matrices");
  size_t distinct = 0;
  for (size_t j = 0; j < B; ++j) {
    if (home[j] == j) mats[distinct++] = j;
  }
  const bool row = transpose && M <= kMaxRowPathM;
  const size_t per_group = matrices_per_group(size_t(M), size_t(K), row);
  for (size_t g = 0; g < distinct; g += per_group) {
    qmm_group(out, xs, mats.data() + g, std::min(per_group, distinct - g), st, w, M, N, K, transpose,
              c, deq);
  }
  for (size_t j = 0; j < B; ++j) {
    if (home[j] != j) std::copy_n(out + home[j] * MN, MN, out + j * MN);
  }
}

// ---- the batch ----

template <typename X>
struct ActEntry {
  const X* x;
  int M;
  size_t first_row;  // rows of all earlier entries
};

std::string batch_rows_message(int M) {
  return "[zorvane] quantized_matmul: batch task has " + std::to_string(M) +
         " activation rows (0 to 16 without the integer dot kernels)";
}

template <typename X, typename T>
void qmm_batch(const ZQmvTask<T, X>* tasks, int count, ZqSteps st, int N, int K,
               const std::string& codec) {
  if (count <= 0) return;
  const ZorqCodec* c = codec_by_name(codec);
  const ZqDequantFnF32 deq = dequant_fn_f32(codec);
  if (!c || !deq) throw std::runtime_error("[zorvane] quantized_matmul: unsupported codec: " + codec);
  const IntegerKernels kernels = integer_kernels(codec);
  const NeonDotKernel* kernel = kernels.kernel;
  for (int t = 0; t < count; ++t) {
    const int M = tasks[t].M;
    if (M < 0 || (!kernel && M > kMaxRowPathM)) throw std::invalid_argument(batch_rows_message(M));
  }
  if (N <= 0) return;
  const int wpb = c->weights_per_block, bpb = c->bytes_per_block;
  const int nb = K > 0 ? K / wpb : 0;
  const size_t Kz = size_t(std::max(K, 0));
  const size_t row_bytes = size_t(bpb) * size_t(nb);

  // One activation entry per distinct (x, M).
  std::vector<ActEntry<X>> entries;
  std::vector<size_t> entry_of = zq_vector<size_t>(size_t(count), "the list of distinct activations");
  size_t total_rows = 0;
  zq_allocating("the list of distinct activations", [&] {
    for (int t = 0; t < count; ++t) {
      size_t e = 0;
      while (e < entries.size() && !(entries[e].x == tasks[t].x && entries[e].M == tasks[t].M)) ++e;
      if (e == entries.size()) {
        entries.push_back({tasks[t].x, tasks[t].M, total_rows});
        total_rows += size_t(tasks[t].M);
      }
      entry_of[size_t(t)] = e;
    }
  });

  // Float activations: the tasks' own for a float product reading row-major
  // rows, else one widened copy.
  bool in_place = std::is_same_v<X, float> && std::is_same_v<T, float>;
  for (const auto& en : entries) in_place = in_place && rows_row_major(st, size_t(en.M), Kz);
  std::unique_ptr<float[]> xf_owned;
  auto entry_x = [&](size_t e) -> const float* {
    if constexpr (std::is_same_v<X, float>) {
      if (in_place) return entries[e].x;
    }
    return xf_owned.get() + entries[e].first_row * Kz;
  };
  if (!in_place) {
    xf_owned = scratch<float>(total_rows * Kz, kFloatActivations);
    for (const auto& en : entries)
      read_matrix<X, T>(en.x, size_t(en.M), Kz, st, xf_owned.get() + en.first_row * Kz);
  }

  size_t task_rows = 0;
  for (int t = 0; t < count; ++t) task_rows += size_t(std::max(tasks[t].M, 1));
  const size_t grain = row_grain(size_t(count) * size_t(N), size_t(N) * row_bytes, task_rows);
  std::unique_ptr<uint8_t[]> acts;
  const size_t arow = kernel ? kernel->act_block_bytes * size_t(nb) : 0;
  if (kernel) {
    acts = scratch<uint8_t>(total_rows * arow, kRoundedActivations);
    zq_parallel_wake(size_t(count) * size_t(N) / grain);
    for (size_t e = 0; e < entries.size(); ++e) {
      for (int m = 0; m < entries[e].M; ++m) {
        kernel->quantize_act_row(entry_x(e) + size_t(m) * Kz,
                                 acts.get() + (entries[e].first_row + size_t(m)) * arow, int(Kz));
      }
    }
  }

  // Float outputs: the tasks' own for float, else one buffer, task after task.
  std::vector<size_t> out_offset = zq_vector<size_t>(size_t(count), "the places of the tasks' results");
  std::unique_ptr<float[]> outf_owned;
  if constexpr (!std::is_same_v<T, float>) {
    size_t total = 0;
    for (int t = 0; t < count; ++t) {
      out_offset[size_t(t)] = total;
      total += size_t(tasks[t].M) * size_t(N);
    }
    outf_owned = scratch<float>(total, kFloatResults);
  }
  auto task_out = [&](size_t t) -> float* {
    if constexpr (std::is_same_v<T, float>) return tasks[t].out;
    else return outf_owned.get() + out_offset[t];
  };

  const size_t Nz = size_t(N);
  auto run_rows = [&](size_t t, size_t r0, size_t r1) {
    const ZQmvTask<T, X>& task = tasks[t];
    float* out = task_out(t);
    const size_t e = entry_of[t];
    if (kernel) {
      kernels.run(out, Nz, task.w, row_bytes, acts.get() + entries[e].first_row * arow, arow, task.M, nb, r0, r1);
    } else {
      detail::qmv_fused_rows(out, entry_x(e), task.w, task.M, N, int(Kz), row_bytes, wpb, bpb, deq,
                             r0, r1);
    }
  };
  zq_parallel_for(size_t(count) * Nz, grain, [&](size_t lo, size_t hi) {
    while (lo < hi) {
      const size_t t = lo / Nz;
      const size_t r0 = lo - t * Nz;
      const size_t r1 = std::min(Nz, hi - t * Nz);
      run_rows(t, r0, r1);
      lo = t * Nz + r1;
    }
  });
  if (kernel) {
    auto unrepresentable =
        zq_vector<std::vector<int>>(entries.size(), "the lists of rows the integer kernels cannot represent");
    for (size_t e = 0; e < entries.size(); ++e)
      unrepresentable[e] = unrepresentable_rows(entry_x(e), entries[e].M, Kz, size_t(wpb));
    for (int t = 0; t < count; ++t) {
      const size_t e = entry_of[size_t(t)];
      float_fallbacks(unrepresentable[e], task_out(size_t(t)), entry_x(e), tasks[t].w, tasks[t].M, N, int(Kz),
                      row_bytes, wpb, bpb, deq);
    }
  }

  if constexpr (!std::is_same_v<T, float>) {
    for (int t = 0; t < count; ++t) {
      const float* src = outf_owned.get() + out_offset[size_t(t)];
      for (size_t i = 0; i < size_t(tasks[t].M) * Nz; ++i) zq_store(tasks[t].out + i, src[i]);
    }
  }
}

}  // namespace

namespace detail {

void qmv_fused_rows(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                    size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq, size_t r0, size_t r1) {
  fused_rows(fastest_block_dot, out, x, w, M, N, K, row_bytes, wpb, bpb, deq, r0, r1);
}

void qmv_fused_rows_portable(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                             size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq, size_t r0,
                             size_t r1) {
  fused_rows(block_dot_portable, out, x, w, M, N, K, row_bytes, wpb, bpb, deq, r0, r1);
}

void qmm_rows_form(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                   const std::string& codec, NeonForm form) {
  const ZorqCodec& c = qmm_codec(codec);
  const IntegerKernels kernels = integer_kernels(c.name, form);
  const ZqDequantFnF32 deq = dequant_fn_f32(c.name);
  if (!kernels.kernel || !deq) {
    throw std::invalid_argument("[zorvane] qmm_rows_form: no integer kernels of this form for " + codec);
  }
  if (M < 1 || N < 1 || K < 1 || K % c.weights_per_block != 0) {
    throw std::invalid_argument("[zorvane] qmm_rows_form: needs M, N, K > 0 and whole blocks");
  }
  const size_t row_bytes = size_t(K / c.weights_per_block) * size_t(c.bytes_per_block);
  row_path(kernels, out, x, w, M, N, K, c, deq, row_bytes);
}

}  // namespace detail

template <typename T>
void zorq_dequantize_parallel(const uint8_t* src, T* dst, size_t n, const std::string& codec) {
  const ZorqCodec* c = codec_by_name(codec);
  if (!c) throw std::runtime_error("[zorvane] dequantize: unsupported codec: " + codec);
  const size_t wpb = size_t(c->weights_per_block), bpb = size_t(c->bytes_per_block);
  zq_parallel_for(n / wpb, 1, [&](size_t b0, size_t b1) {
    zorq_dequantize_dispatch<T>(src + b0 * bpb, dst + b0 * wpb, (b1 - b0) * wpb, codec);
  });
}

template <typename T>
void zorq_qmm_cpu(T* out, const T* x, const uint8_t* w, int M, int N, int K, bool transpose,
                  const std::string& codec) {
  qmm_shared(out, &x, 1, ZqSteps{K, 1}, w, M, N, K, transpose, codec);
}

template <typename T>
void zorq_qmm_cpu_shared(T* out, const T* const* xs, size_t B, const uint8_t* w, int M, int N, int K,
                         bool transpose, const std::string& codec) {
  qmm_shared(out, xs, B, ZqSteps{K, 1}, w, M, N, K, transpose, codec);
}

template <typename X, typename T>
void zorq_qmm_cpu_strided(T* out, const X* const* xs, size_t B, ZqSteps steps, const uint8_t* w,
                          int M, int N, int K, bool transpose, const std::string& codec) {
  qmm_shared(out, xs, B, steps, w, M, N, K, transpose, codec);
}

template <typename T>
void zorq_qmm_cpu_batch(const ZQmvTask<T>* tasks, int count, int N, int K,
                        const std::string& codec) {
  qmm_batch(tasks, count, ZqSteps{K, 1}, N, K, codec);
}

template <typename X, typename T>
void zorq_qmm_cpu_batch_strided(const ZQmvTask<T, X>* tasks, int count, ZqSteps steps, int N,
                                int K, const std::string& codec) {
  qmm_batch(tasks, count, steps, N, K, codec);
}

#define ZQ_INSTANTIATE(T)                                                                      \
  template void zorq_dequantize_parallel<T>(const uint8_t*, T*, size_t, const std::string&);  \
  template void zorq_qmm_cpu<T>(T*, const T*, const uint8_t*, int, int, int, bool,            \
                                const std::string&);                                          \
  template void zorq_qmm_cpu_shared<T>(T*, const T* const*, size_t, const uint8_t*, int, int, int,  \
                                       bool, const std::string&);                             \
  template void zorq_qmm_cpu_batch<T>(const ZQmvTask<T>*, int, int, int, const std::string&);

ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)

#undef ZQ_INSTANTIATE

#define ZQ_INSTANTIATE_READ(X, T)                                                              \
  template void zorq_qmm_cpu_strided<X, T>(T*, const X* const*, size_t, ZqSteps, const uint8_t*, \
                                           int, int, int, bool, const std::string&);           \
  template void zorq_qmm_cpu_batch_strided<X, T>(const ZQmvTask<T, X>*, int, ZqSteps, int, int, \
                                                 const std::string&);

ZQ_INSTANTIATE_READ(float, float)
ZQ_INSTANTIATE_READ(float16_t, float16_t)
ZQ_INSTANTIATE_READ(bfloat16_t, bfloat16_t)
ZQ_INSTANTIATE_READ(float, bfloat16_t)

#undef ZQ_INSTANTIATE_READ

}  // namespace zorvane
