// Kernels that let the host backend's tests observe what a kernel receives.
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

// out[i] = i for i < n; buffers 0 out (uint32), 1 n (int32).
void iota(const Launch& L, const Group& g) {
  const int32_t n = L.scalar<int32_t>(1);
  uint32_t* out = L.out<uint32_t>(0, size_t(n));
  g.for_each_thread([&](Size3 pos, Size3) {
    if (pos.x < size_t(n)) out[pos.x] = uint32_t(pos.x);
  });
}

// One row of 8 values per threadgroup, at its linear position: the group's
// id, live thread counts and the dispatch-wide sizes. Buffer 0 out (int32).
void group_info(const Launch& L, const Group& g) {
  const Size3 groups = L.threadgroups_per_grid();
  const Size3 grid = L.threads_per_grid();
  const size_t row = (g.id.z * groups.y + g.id.y) * groups.x + g.id.x;
  int32_t* out = L.out<int32_t>(0, groups.count() * 8);
  const int32_t v[8] = {int32_t(g.id.x), int32_t(g.id.y), int32_t(g.threads.x),
                        int32_t(g.threads.y), int32_t(groups.x), int32_t(groups.y),
                        int32_t(grid.x), int32_t(grid.y)};
  for (int i = 0; i < 8; ++i) out[row * 8 + i] = v[i];
}

// out = {constant 0 (bool), constant 1 (int)}; buffer 0 out (int32).
void constants(const Launch& L, const Group& g) {
  int32_t* out = L.out<int32_t>(0, 2);
  out[0] = L.constant<bool>(0) ? 1 : 0;
  out[1] = L.constant<int32_t>(1);
}

// out[i] = a[i] + b[i]; buffers 0 a, 1 b, 2 out (float32), 3 n (int32).
void add(const Launch& L, const Group& g) {
  const int32_t n = L.scalar<int32_t>(3);
  const float* a = L.in<float>(0, size_t(n));
  const float* b = L.in<float>(1, size_t(n));
  float* out = L.out<float>(2, size_t(n));
  g.for_each_thread([&](Size3 pos, Size3) {
    if (pos.x < size_t(n)) out[pos.x] = a[pos.x] + b[pos.x];
  });
}

// Reads nothing: for tests that only inspect what was bound.
void noop(const Launch&, const Group&) {}

void register_seam_kernels() {
  add_kernel("seam_noop", noop);
  add_kernel("seam_iota", iota);
  add_kernel("seam_group_info", group_info);
  add_kernel("seam_constants", constants);
  add_kernel("seam_add", add);
  add_kernel("seam_small_groups", iota, 64);
}

}  // namespace

ZQ_HOST_KERNELS(register_seam_kernels);

}  // namespace zorvane::hostkernels
