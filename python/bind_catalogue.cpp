#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/codec.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zorvane::python {

void bind_catalogue(nb::module_& m) {
  m.def("codecs", &zorvane::codec_names,
        "Return the list of supported K-quant codec names.");
}

}  // namespace zorvane::python
