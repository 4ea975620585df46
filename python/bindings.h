// Registration of the module's function families, one per source file.
#pragma once

#include <nanobind/nanobind.h>

namespace zorvane::python {

void bind_catalogue(nanobind::module_& m);
void bind_kernel_access(nanobind::module_& m);  // metallib_dir, metallib_loads
void bind_nax(nanobind::module_& m);            // nax_available, nax_gather_enabled
void bind_quantize(nanobind::module_& m);       // quantize

}  // namespace zorvane::python
