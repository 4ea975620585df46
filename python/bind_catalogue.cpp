/*
 * Exposes the codec catalogue as one Python function returning the C++ list of names, which the
 * string and vector casters turn into a list of str.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/codec.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zorvane::python {

void bind_catalogue(nb::module_& m) {
  m.def("codecs", &zorvane::codec_names,
        "Return the names of the 19 supported codecs in catalogue order: K-quant (q2_k to q6_k), "
        "legacy (q4_0 to q8_0) and IQ (iq4_nl to iq1_m).");
}

}  // namespace zorvane::python
