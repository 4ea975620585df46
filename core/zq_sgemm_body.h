// The engine's one body, included by each form's file after it has named the
// form's namespace (ZQ_SGEMM_NS) and renamed Eigen's (a macro `Eigen`), so
// that every template this form instantiates is its own and the linker never
// hands one form's code to another.
#include <cmath>
#include <cstdlib>
#include <cstring>

#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_DEBUG
#define EIGEN_MPL2_ONLY
#include <Eigen/Core>

namespace zorvane::ZQ_SGEMM_NS {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Stride = Eigen::OuterStride<>;

// B is depth x cols: row-major as stored, or column-major when the stored rows
// are its columns.
template <typename BLayout>
void product(int M, int cols, int depth, const float* a, int lda, const float* b, int ldb,
             float beta, float* c, int ldc) {
  const Eigen::Map<const RowMajor, 0, Stride> A(a, M, depth, Stride(lda));
  const Eigen::Map<const BLayout, 0, Stride> B(b, depth, cols, Stride(ldb));
  Eigen::Map<RowMajor, 0, Stride> C(c, M, cols, Stride(ldc));
  if (beta == 0.0f) {
    C.noalias() = A * B;
    return;
  }
  if (beta != 1.0f) C *= beta;
  C.noalias() += A * B;
}

}  // namespace

// Eigen reads the processor's cache sizes on its first product into a static
// local. Asked here, when the library loads, that first look (slow where the
// processor's identification traps to a hypervisor) never runs inside a
// product, where a fork() could catch its initialisation guard held and leave
// the child waiting on it for ever.
void prepare() {
  std::ptrdiff_t l1, l2, l3;
  Eigen::internal::manage_caching_sizes(Eigen::GetAction, &l1, &l2, &l3);
}

void sgemm(bool b_trans, int M, int cols, int depth, const float* a, int lda, const float* b,
           int ldb, float beta, float* c, int ldc) {
  if (b_trans) product<ColMajor>(M, cols, depth, a, lda, b, ldb, beta, c, ldc);
  else product<RowMajor>(M, cols, depth, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace zorvane::ZQ_SGEMM_NS
