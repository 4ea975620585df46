// extern "C" access to the mixture-of-experts operations, so that the Python
// tests can hold the host GPU evaluations against numpy. A call builds the
// node through the operation's front on the CPU stream (its checks, casts and
// copies), evaluates the node's inputs there, then runs eval_gpu of a copy of
// its primitive on a GPU stream of the host backend. The results and the last
// dispatch stay available until the next call.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "fused/moe.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// One input: raw elements of a row-major array. dtype codes: 0 float32,
// 1 float16, 2 bfloat16, 3 uint8, 4 uint32, 5 int32, 6 int64. A null `data`
// with ndim -1 stands for an absent optional array.
struct ShimArray {
  const void* data;
  int dtype;
  int ndim;
  const int64_t* shape;
};

thread_local std::vector<mx::array> results;
thread_local std::string last_kernel;
thread_local uint64_t last_launch[6];

const mx::Dtype kTypes[] = {mx::float32, mx::float16, mx::bfloat16, mx::uint8,
                            mx::uint32,  mx::int32,   mx::int64};

int type_code(mx::Dtype t) {
  for (int i = 0; i < 7; ++i)
    if (kTypes[i] == t) return i;
  return -1;
}

std::optional<mx::array> make(const ShimArray& a) {
  if (a.ndim < 0) return std::nullopt;
  if (a.dtype < 0 || a.dtype > 6) throw std::logic_error("bad dtype code");
  mx::Shape shape;
  for (int i = 0; i < a.ndim; ++i) shape.push_back(int(a.shape[i]));
  return copy_in(a.data, std::move(shape), kTypes[a.dtype]);
}

std::shared_ptr<mx::Primitive> on_stream(mx::Primitive& p, mx::Stream s) {
  if (auto* q = dynamic_cast<ZorqMoEGLU*>(&p))
    return std::make_shared<ZorqMoEGLU>(s, q->alpha(), q->limit());
  if (dynamic_cast<ZorqGatherQMVBias*>(&p)) return std::make_shared<ZorqGatherQMVBias>(s);
  if (auto* q = dynamic_cast<ZorqMoEGLUZQ*>(&p))
    return std::make_shared<ZorqMoEGLUZQ>(s, q->zorq_type(), q->act(), q->limit());
  if (auto* q = dynamic_cast<ZorqGatherQMVZQ*>(&p))
    return std::make_shared<ZorqGatherQMVZQ>(s, q->zorq_type());
  if (auto* q = dynamic_cast<ZorqMoEGLUShexpZQ*>(&p))
    return std::make_shared<ZorqMoEGLUShexpZQ>(s, q->zorq_type(), q->act(), q->shexp_zorq_type());
  if (auto* q = dynamic_cast<ZorqGatherQMVMixZQ*>(&p))
    return std::make_shared<ZorqGatherQMVMixZQ>(s, q->zorq_type(), q->shexp_zorq_type());
  if (auto* q = dynamic_cast<ZorqGatherQMVMixNSZQ*>(&p))
    return std::make_shared<ZorqGatherQMVMixNSZQ>(s, q->zorq_type());
  if (auto* q = dynamic_cast<ZorqMoERouterTopK*>(&p))
    return std::make_shared<ZorqMoERouterTopK>(s, q->top_k(), q->norm_topk_prob(),
                                               q->shared_gate(), q->has_per_expert_scale(),
                                               q->has_bias(), q->scoring(), q->scale());
  throw std::logic_error(std::string("not a mixture-of-experts node: ") + p.name());
}

std::vector<mx::array> build(const std::string& op, const std::vector<std::optional<mx::array>>& a,
                             const char* const* s, const double* f, const int* i) {
  const mx::Device cpu = mx::Device::cpu;
  auto A = [&](size_t k) { return a.at(k).value(); };
  if (op == "moe_glu_gather")
    return {moe_glu_gather(A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7), float(f[0]),
                           float(f[1]), cpu)};
  if (op == "gather_qmv_bias") return {gather_qmv_bias(A(0), A(1), A(2), A(3), A(4), cpu)};
  if (op == "moe_glu_gather_zq")
    return {moe_glu_gather_zq(A(0), A(1), A(2), s[0], A(3), s[1], float(f[0]), cpu)};
  if (op == "moe_glu_gather_shexp_zq")
    return {moe_glu_gather_shexp_zq(A(0), A(1), A(2), A(3), A(4), s[0], A(5), s[1], s[2], cpu)};
  if (op == "gather_qmv_zq") return {gather_qmv_zq(A(0), A(1), s[0], A(2), cpu)};
  if (op == "gather_qmv_mix_zq")
    return {gather_qmv_mix_zq(A(0), A(1), A(2), s[0], A(3), A(4), s[1], cpu)};
  if (op == "gather_qmv_mix_ns_zq")
    return {gather_qmv_mix_ns_zq(A(0), A(1), s[0], A(2), A(3), cpu)};
  if (op == "moe_router_topk")
    return moe_router_topk(A(0), i[0], i[1] != 0, i[2] != 0, a.at(1), a.at(2), s[0], float(f[0]),
                           cpu);
  throw std::logic_error("unknown operation " + op);
}

void run(const std::string& op, const ShimArray* in, int n_in, const char* const* s,
         const double* f, const int* i) {
#ifdef __APPLE__
  throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
  std::vector<std::optional<mx::array>> arrays;
  for (int k = 0; k < n_in; ++k) arrays.push_back(make(in[k]));
  std::vector<mx::array> nodes = build(op, arrays, s, f, i);
  std::vector<mx::array> inputs = nodes[0].inputs();
  mx::eval(inputs);
  const mx::Stream gs(0, mx::Device::gpu);
  gpu::host::reset(gs);
  std::vector<mx::array> outs;
  for (const auto& n : nodes) outs.emplace_back(n.shape(), n.dtype(), nullptr, std::vector<mx::array>{});
  on_stream(nodes[0].primitive(), gs)->eval_gpu(inputs, outs);
  results = outs;
  const auto& records = gpu::host::dispatches(gs);
  last_kernel = records.empty() ? "" : records.back().kernel;
  if (!records.empty()) {
    const auto& r = records.back();
    const uint64_t v[6] = {r.grid.x, r.grid.y, r.grid.z, r.group.x, r.group.y, r.group.z};
    std::memcpy(last_launch, v, sizeof v);
  } else {
    std::memset(last_launch, 0, sizeof last_launch);
  }
#endif
}

}  // namespace

extern "C" {

const char* zq_shim_moe_last_error() { return last_error.c_str(); }

// Runs `op` as described above; 0, or -1 with zq_shim_moe_last_error set.
// Strings, floats and ints are the operation's non-array arguments in order.
int zq_shim_moe(const char* op, const ShimArray* in, int n_in, const char* const* strs,
                const double* floats, const int* ints) {
  try {
    results.clear();
    run(op, in, n_in, strs, floats, ints);
    return 0;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

int zq_shim_moe_outputs() { return int(results.size()); }
int zq_shim_moe_out_ndim(int k) { return int(results.at(size_t(k)).ndim()); }
int64_t zq_shim_moe_out_dim(int k, int d) { return results.at(size_t(k)).shape(d); }
int zq_shim_moe_out_dtype(int k) { return type_code(results.at(size_t(k)).dtype()); }
void zq_shim_moe_out_copy(int k, void* dst) {
  const mx::array& a = results.at(size_t(k));
  if (a.nbytes()) std::memcpy(dst, a.data<uint8_t>(), a.nbytes());
}
const char* zq_shim_moe_kernel() { return last_kernel.c_str(); }
// Grid (threadgroups) x, y, z, then threadgroup x, y, z of the last dispatch.
const uint64_t* zq_shim_moe_launch() { return last_launch; }

}  // extern "C"
