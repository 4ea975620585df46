// CPU rows of the fused RMSNorm primitives. Each evaluation queues one task
// that walks the rows in order on the stream's thread, with a fixed order of
// float operations so that results are reproducible to the bit:
//  - the sum of squares adds in element order; each square is rounded before
//    it is added, except the trailing D % 4 (bfloat16) or D % 8 (float16)
//    terms, which are fused multiply-adds (the remainder after the vector
//    lanes of those widths);
//  - inv = 1 / sqrt(eps + ss / D), each step rounded, a true square root and
//    a true division;
//  - the epilogues below, each product and sum rounded, fma fused.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>

#include "core/zq_types.h"
#include "fused/rmsnorm.h"
#include "ops/cpu_task.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

template <typename T>
constexpr int kLanes = std::is_same_v<T, bfloat16_t> ? 4 : 8;

template <typename T>
float sum_squares(const T* v, int D) {
  const int head = D - D % kLanes<T>;
  float acc = 0.0f;
  for (int j = 0; j < head; ++j) {
    const float x = zq_load(v + j);
    const float sq = x * x;
    acc = acc + sq;
  }
  for (int j = head; j < D; ++j) {
    const float x = zq_load(v + j);
    acc = std::fma(x, x, acc);
  }
  return acc;
}

template <typename T>
float inv_rms(const T* v, int D, float eps) {
  const float mean = sum_squares(v, D) / float(D);
  const float root = std::sqrt(eps + mean);
  return 1.0f / root;
}

struct Rows {
  int D = 0;
  size_t R = 0;
};

Rows rows_of(const mx::array& first) {
  Rows r;
  if (first.ndim() >= 1 && first.shape(-1) > 0) {
    r.D = first.shape(-1);
    r.R = first.size() / size_t(r.D);
  }
  return r;
}

template <typename T>
void add_rows(const mx::array& h, const mx::array& res, const mx::array& w, const mx::array& sc,
              bool has_scale, float eps, mx::array& out, Rows r) {
  const float s = has_scale ? zq_load(sc.data<T>()) : 1.0f;
  const T* hp = h.data<T>();
  const T* rp = res.data<T>();
  const T* wp = w.data<T>();
  T* op = out.data<T>();
  for (size_t i = 0; i < r.R; ++i) {
    const T* hr = hp + i * r.D;
    const T* rr = rp + i * r.D;
    T* o = op + i * r.D;
    const float inv = inv_rms(hr, r.D, eps);
    for (int j = 0; j < r.D; ++j) {
      const float p = zq_load(wp + j) * zq_load(hr + j);
      const float y = std::fma(p, inv, zq_load(rr + j));
      zq_store(o + j, s * y);
    }
  }
}

template <typename T>
void multi3_rows(const mx::array& x, const mx::array& w0, const mx::array& w1, const mx::array& w2,
                 float eps, mx::array& o0, mx::array& o1, mx::array& o2, Rows r) {
  const T* xp = x.data<T>();
  const T* a = w0.data<T>();
  const T* b = w1.data<T>();
  const T* c = w2.data<T>();
  for (size_t i = 0; i < r.R; ++i) {
    const size_t base = i * r.D;
    const float inv = inv_rms(xp + base, r.D, eps);
    for (int j = 0; j < r.D; ++j) {
      const float t = inv * zq_load(xp + base + j);
      zq_store(o0.data<T>() + base + j, t * zq_load(a + j));
      zq_store(o1.data<T>() + base + j, t * zq_load(b + j));
      zq_store(o2.data<T>() + base + j, t * zq_load(c + j));
    }
  }
}

template <typename T>
void two_add_rows(const mx::array& a, const mx::array& wa, const mx::array& b, const mx::array& wb,
                  float eps, mx::array& out, Rows r) {
  const T* ap = a.data<T>();
  const T* bp = b.data<T>();
  const T* wap = wa.data<T>();
  const T* wbp = wb.data<T>();
  T* op = out.data<T>();
  for (size_t i = 0; i < r.R; ++i) {
    const size_t base = i * r.D;
    const float inv_a = inv_rms(ap + base, r.D, eps);
    const float inv_b = inv_rms(bp + base, r.D, eps);
    for (int j = 0; j < r.D; ++j) {
      const float p = zq_load(wap + j) * zq_load(ap + base + j);
      const float q = zq_load(wbp + j) * zq_load(bp + base + j);
      const float qs = inv_b * q;
      zq_store(op + base + j, std::fma(p, inv_a, qs));
    }
  }
}

[[noreturn]] void unsupported(const char* prefix) {
  throw std::runtime_error(std::string(prefix) + " only float16/bfloat16 inputs are supported.");
}

// Allocates the outputs and queues `rows` (called with the node's inputs and
// outputs) on the stream's CPU thread; rows of zero width write nothing.
template <typename F>
void queue_rows(const char* op, mx::Stream s, const std::vector<mx::array>& inputs,
                std::vector<mx::array>& outputs, F&& rows) {
  zq_alloc_outputs(outputs, op);
  zq_queue_cpu(op, "the normalisation", s, inputs, outputs,
               [rows = std::forward<F>(rows)](auto in, auto out) {
                 if (rows_of(in[0]).R >= 1) rows(in, out);
               });
}

}  // namespace

void ZorqAddRMSNorm::eval_cpu(const std::vector<mx::array>& inputs,
                              std::vector<mx::array>& outputs) {
  zq_add_rmsnorm_check_shapes(inputs);
  queue_rows("add_rmsnorm", stream(), inputs, outputs,
             [eps = eps_, has_scale = has_scale_](auto in, auto out) {
    const mx::array &h = in[0], &res = in[1], &w = in[2];
    const mx::array& sc = has_scale ? in[3] : in[0];
    const Rows r = rows_of(h);
    switch (h.dtype()) {
      case mx::bfloat16: return add_rows<bfloat16_t>(h, res, w, sc, has_scale, eps, out[0], r);
      case mx::float16: return add_rows<float16_t>(h, res, w, sc, has_scale, eps, out[0], r);
      default: unsupported("[zorvane.add_rmsnorm]");
    }
  });
}

void ZorqRMSNormMulti3::eval_cpu(const std::vector<mx::array>& inputs,
                                 std::vector<mx::array>& outputs) {
  zq_rmsnorm_multi3_check_shapes(inputs);
  queue_rows("rmsnorm_multi3", stream(), inputs, outputs, [eps = eps_](auto in, auto out) {
    const Rows r = rows_of(in[0]);
    switch (in[0].dtype()) {
      case mx::bfloat16:
        return multi3_rows<bfloat16_t>(in[0], in[1], in[2], in[3], eps, out[0], out[1], out[2], r);
      case mx::float16:
        return multi3_rows<float16_t>(in[0], in[1], in[2], in[3], eps, out[0], out[1], out[2], r);
      default: unsupported("[zorvane.rmsnorm_multi3]");
    }
  });
}

void ZorqRMSNorm2Add::eval_cpu(const std::vector<mx::array>& inputs,
                               std::vector<mx::array>& outputs) {
  zq_rmsnorm2_add_check_shapes(inputs);
  queue_rows("rmsnorm2_add", stream(), inputs, outputs, [eps = eps_](auto in, auto out) {
    const Rows r = rows_of(in[0]);
    switch (in[0].dtype()) {
      case mx::bfloat16: return two_add_rows<bfloat16_t>(in[0], in[1], in[2], in[3], eps, out[0], r);
      case mx::float16: return two_add_rows<float16_t>(in[0], in[1], in[2], in[3], eps, out[0], r);
      default: unsupported("[zorvane.rmsnorm2_add]");
    }
  });
}

}  // namespace zorvane
