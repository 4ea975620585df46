// Integer dot kernels and activation quantizers: the public entry points and
// kernel records over the instruction-set forms of core/zq_neon_forms.h.
#include "core/zq_neon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/iq_tables.h"
#include "core/zq_neon_compat.h"
#include "core/zq_fork.h"
#include "core/zq_neon_forms.h"
#include "core/zq_types.h"
#include "core/zq_x86_forms.h"

#if !defined(__aarch64__) || defined(__ARM_FEATURE_DOTPROD)
#define ZQ_NEON_KERNELS 1
#else
#define ZQ_NEON_KERNELS 0
#endif

namespace zorvane {

#if ZQ_NEON_KERNELS

namespace neon_base {
#include "core/zq_neon_kernels.h"
}  // namespace neon_base

namespace {

#if defined(__x86_64__)
// Each form's file is compiled for exactly the list its check names.
bool cpu_has_avx2_fma() { return detail::zq_x86_has(ZQ_X86_AVX2_FMA_F16C); }
bool cpu_has_avxvnni() { return detail::zq_x86_has(ZQ_X86_AVXVNNI); }
bool cpu_has_avx512vnni() { return detail::zq_x86_has(ZQ_X86_AVX512VNNI); }
#endif

bool always() { return true; }

struct FormEntry {
  detail::NeonForm form;
  const detail::NeonKernelForm* table;
  bool (*runs)();  // on this processor
};

// The forms of this build, fastest first. Where both byte dot-product forms
// run, the AVX-512 VNNI one is faster: with 32 vector registers the eight-row
// kernels keep their block sums in registers.
const FormEntry kForms[] = {
#if defined(__x86_64__)
    {detail::NeonForm::kAvx512Vnni, &neon_avx512vnni::kForm, cpu_has_avx512vnni},
    {detail::NeonForm::kAvxVnni, &neon_avxvnni::kForm, cpu_has_avxvnni},
    {detail::NeonForm::kAvx2, &neon_avx2::kForm, cpu_has_avx2_fma},
#endif
    {detail::NeonForm::kBaseline, &neon_base::kForm, always},
};

// The fastest form the processor runs, chosen when the library loads rather
// than under a static's guard in the first product, where a fork() could
// catch the guard held.
const detail::NeonKernelForm& choose_form() {
  for (const FormEntry& f : kForms) {
    if (f.runs()) return *f.table;
  }
  return neon_base::kForm;
}

const detail::NeonKernelForm& active_form = choose_form();

}  // namespace

#define ZQ_PUBLIC_VEC_DOT(codec, act, Act)                       \
  float vec_dot_##codec(const uint8_t* w, const void* a, int nb) { \
    return active_form.codec(w, a, nb);                            \
  }
ZQ_NEON_CODECS(ZQ_PUBLIC_VEC_DOT)
#undef ZQ_PUBLIC_VEC_DOT

void quantize_act_row_q8k(const float* x, void* dst, int k) { active_form.q8k(x, dst, k); }
void quantize_act_row_q80(const float* x, void* dst, int k) { active_form.q80(x, dst, k); }
void quantize_act_row_q81(const float* x, void* dst, int k) { active_form.q81(x, dst, k); }

#endif  // ZQ_NEON_KERNELS

// ---------------------------------------------------------------------------
// Kernel records

namespace {

#if ZQ_NEON_KERNELS
constexpr size_t kQ8K = sizeof(ZqActBlockQ8K), kQ80 = sizeof(ZqActBlockQ80), kQ81 = sizeof(ZqActBlockQ81);

const NeonDotKernel kKernelQ2K{vec_dot_q2_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ3K{vec_dot_q3_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ4K{vec_dot_q4_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ5K{vec_dot_q5_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ6K{vec_dot_q6_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ40{vec_dot_q4_0, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelQ41{vec_dot_q4_1, kQ81, quantize_act_row_q81};
const NeonDotKernel kKernelQ50{vec_dot_q5_0, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelQ51{vec_dot_q5_1, kQ81, quantize_act_row_q81};
const NeonDotKernel kKernelQ80{vec_dot_q8_0, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelIQ4NL{vec_dot_iq4_nl, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelIQ4XS{vec_dot_iq4_xs, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ3S{vec_dot_iq3_s, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ3XXS{vec_dot_iq3_xxs, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ2XXS{vec_dot_iq2_xxs, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ2XS{vec_dot_iq2_xs, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ2S{vec_dot_iq2_s, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ1S{vec_dot_iq1_s, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelIQ1M{vec_dot_iq1_m, kQ8K, quantize_act_row_q8k};

struct NamedKernel {
  const char* name;
  const NeonDotKernel* kernel;
};

const NamedKernel kKernels[] = {
    {"q2_k", &kKernelQ2K}, {"q3_k", &kKernelQ3K}, {"q4_k", &kKernelQ4K}, {"q5_k", &kKernelQ5K},
    {"q6_k", &kKernelQ6K}, {"q4_0", &kKernelQ40}, {"q4_1", &kKernelQ41}, {"q5_0", &kKernelQ50},
    {"q5_1", &kKernelQ51}, {"q8_0", &kKernelQ80}, {"iq4_nl", &kKernelIQ4NL}, {"iq4_xs", &kKernelIQ4XS},
    {"iq3_s", &kKernelIQ3S}, {"iq3_xxs", &kKernelIQ3XXS}, {"iq2_xxs", &kKernelIQ2XXS}, {"iq2_xs", &kKernelIQ2XS},
    {"iq2_s", &kKernelIQ2S}, {"iq1_s", &kKernelIQ1S}, {"iq1_m", &kKernelIQ1M},
};

// The records of one form, calling its kernels directly.
struct FormRecord {
  const char* name;
  NeonDotKernel kernel;
  detail::NeonDotRows rows;
  detail::NeonDotWeightRows weight_rows;
};

std::vector<FormRecord> form_records(const detail::NeonKernelForm& f) {
#define ZQ_FORM_RECORD(codec, act, Act) \
  {#codec, {f.codec, sizeof(ZqActBlock##Act), f.act}, f.rows_##codec, f.weight_rows_##codec},
  return {ZQ_NEON_CODECS(ZQ_FORM_RECORD)};
#undef ZQ_FORM_RECORD
}

// Never destroyed: CPU work still running at process exit looks kernels up.
// Made without a static's guard, which a fork() could leave held in a child.
std::atomic<const std::vector<std::vector<FormRecord>>*> all_records{nullptr};

const std::vector<FormRecord>* records_of(detail::NeonForm form) {
  const auto& all = zq_lazy(all_records, [] {
    auto lists = std::make_unique<std::vector<std::vector<FormRecord>>>();
    for (const FormEntry& f : kForms) lists->push_back(form_records(*f.table));
    return lists.release();
  });
  for (size_t i = 0; i < all.size(); ++i) {
    if (kForms[i].form == form && kForms[i].runs()) return &all[i];
  }
  return nullptr;
}

const FormRecord* form_record(const std::string& codec, detail::NeonForm form) {
  if (const std::vector<FormRecord>* records = records_of(form)) {
    for (const FormRecord& r : *records) {
      if (codec == r.name) return &r;
    }
  }
  return nullptr;
}
#endif

}  // namespace

const NeonDotKernel* zq_neon_kernel(const std::string& codec) {
#if ZQ_NEON_KERNELS
  // Read at every call so the switch can be flipped while the process runs.
  const char* env = std::getenv("ZQ_CPU_NEON");
  if (env && std::strcmp(env, "0") == 0) return nullptr;
  for (const NamedKernel& k : kKernels) {
    if (codec == k.name) return k.kernel;
  }
#endif
  return nullptr;
}

bool zq_cpu_neon_available() { return zq_neon_kernel("q4_k") != nullptr; }

const NeonDotKernel* detail::zq_neon_kernel_form(const std::string& codec, NeonForm form) {
#if ZQ_NEON_KERNELS
  if (const FormRecord* r = form_record(codec, form)) return &r->kernel;
#endif
  return nullptr;
}

detail::NeonDotRows detail::zq_neon_dot_rows_form(const std::string& codec, NeonForm form) {
#if ZQ_NEON_KERNELS
  if (const FormRecord* r = form_record(codec, form)) return r->rows;
#endif
  return nullptr;
}

detail::NeonDotWeightRows detail::zq_neon_dot_weight_rows_form(const std::string& codec, NeonForm form) {
#if ZQ_NEON_KERNELS
  if (const FormRecord* r = form_record(codec, form)) return r->weight_rows;
#endif
  return nullptr;
}

#if ZQ_NEON_KERNELS
namespace {

// The record of `codec` in the form the entry points use; null where
// zq_neon_kernel(codec) is null.
const FormRecord* active_record(const std::string& codec) {
  if (!zq_neon_kernel(codec)) return nullptr;
  for (const FormEntry& f : kForms) {
    if (f.table == &active_form) return form_record(codec, f.form);
  }
  return nullptr;
}

}  // namespace
#endif

detail::NeonDotRows detail::zq_neon_dot_rows(const std::string& codec) {
#if ZQ_NEON_KERNELS
  if (const FormRecord* r = active_record(codec)) return r->rows;
#endif
  return nullptr;
}

detail::NeonDotWeightRows detail::zq_neon_dot_weight_rows(const std::string& codec) {
#if ZQ_NEON_KERNELS
  if (const FormRecord* r = active_record(codec)) return r->weight_rows;
#endif
  return nullptr;
}

}  // namespace zorvane
