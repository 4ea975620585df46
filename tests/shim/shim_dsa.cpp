// The sparse-attention family's GPU evaluations on the host backend, for the
// Python tests. Arrays cross as raw bytes with a type code (0 float32,
// 1 float16, 2 bfloat16, 3 uint32, 4 int32) and a shape; the node is built by
// its front on the CPU stream and evaluated through eval_gpu.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "fused/dsa.h"
#include "tests/common/dsa_host.h"

namespace mx = mlx::core;
using namespace zorvane;

namespace {

thread_local std::string last_error;

mx::Dtype dtype_of(int code) {
  switch (code) {
    case 0: return mx::float32;
    case 1: return mx::float16;
    case 2: return mx::bfloat16;
    case 3: return mx::uint32;
    case 4: return mx::int32;
    default: throw std::logic_error("bad type code");
  }
}

mx::array make(const void* data, int code, int ndim, const int* shape) {
  const mx::Shape s(shape, shape + ndim);
  const mx::Dtype t = dtype_of(code);
  mx::array a = mx::zeros(s, t);
  mx::eval(a);
  if (a.nbytes()) std::memcpy(a.data<uint8_t>(), data, a.nbytes());
  return a;
}

mx::array build(const std::string& op, const std::vector<mx::array>& in, const int* i,
                const float* f) {
  const mx::Device cpu = mx::Device::cpu;
  if (op == "sparse_attention")
    return dsa_sparse_attention(in.at(0), in.at(1), in.at(2), in.at(3), in.at(4), f[0], i[0], i[1],
                                i[2], cpu);
  if (op == "indexer_scores")
    return dsa_indexer_scores(in.at(0), in.at(1), in.at(2), i[0] != 0, i[1], i[2] != 0, i[3], i[4],
                              cpu);
  if (op == "topk") return dsa_topk_indices(in.at(0), i[0], i[1] != 0, i[2] != 0, i[3], i[4], cpu);
  if (op == "score_decode")
    return dsa_indexer_score_decode(in.at(0), in.at(1), in.at(2), i[0], i[1], cpu);
  if (op == "indexer_qat") return dsa_indexer_qat(in.at(0), cpu);
  if (op == "kv_qat") return dsa_kv_qat(in.at(0), i[0], cpu);
  throw std::logic_error("unknown op " + op);
}

}  // namespace

extern "C" {

const char* zq_shim_dsa_last_error() { return last_error.c_str(); }

// The byte the host backend fills fresh outputs with.
void zq_shim_dsa_fill_byte(int byte) { gpu::host::set_fill_byte(uint8_t(byte)); }

// out = op(inputs...) through eval_gpu on the host backend. `shapes` holds the
// n inputs' dimensions one after another; `kernels` receives the dispatched
// kernel names joined by ';'. Returns 0, -1 for an argument error, -2 for
// any other failure (the message in zq_shim_dsa_last_error).
int zq_shim_dsa(const char* op, int n, const void* const* data, const int* types,
                const int* ndims, const int* shapes, const int* iargs, const float* fargs,
                void* out, size_t out_bytes, char* kernels, size_t cap) {
  try {
    std::vector<mx::array> in;
    for (int k = 0, at = 0; k < n; at += ndims[k], ++k)
      in.push_back(make(data[k], types[k], ndims[k], shapes + at));
    mx::array y = dsa_host::eval_on_host_gpu(build(op, in, iargs, fargs));
    if (y.nbytes() != out_bytes) throw std::logic_error("output buffer has the wrong size");
    if (out_bytes) std::memcpy(out, y.data<uint8_t>(), out_bytes);
    std::string names;
    for (const auto& r : dsa_host::dispatches()) names += (names.empty() ? "" : ";") + r.kernel;
    std::snprintf(kernels, cap, "%s", names.c_str());
    return 0;
  } catch (const std::invalid_argument& e) {
    last_error = e.what();
    return -1;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -2;
  }
}

}  // extern "C"
