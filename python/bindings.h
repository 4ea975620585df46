// Registration of the module's function families, one per source file.
#pragma once

#include <nanobind/nanobind.h>

namespace zorvane::python {

void bind_catalogue(nanobind::module_& m);
void bind_qmm(nanobind::module_& m);

}  // namespace zorvane::python
