// GGUF loading and the zero-copy view queries.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mlx/array.h>

#include "io/zorq_gguf.h"
#include "python/bindings.h"

namespace nb = nanobind;
namespace mx = mlx::core;

namespace zorvane::python {

namespace {

// Names are read up to their first NUL, as C strings; invalid UTF-8 raises RuntimeError.
nb::str c_string(const std::string& s) { return nb::str(s.c_str()); }

// Metadata strings keep every stored byte, NULs included; invalid UTF-8 raises
// UnicodeDecodeError.
nb::object utf8(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

template <class T, class F>
nb::list list_of(const std::vector<T>& v, F convert) {
  nb::list out;
  for (const T& x : v) out.append(convert(x));
  return out;
}

nb::object metadata_value(const GgufMetadataValue& v) {
  switch (v.index()) {
    case 1: return nb::int_(std::get<1>(v));
    case 2: return nb::float_(std::get<2>(v));
    case 3: return nb::bool_(std::get<3>(v));
    case 4: return utf8(std::get<4>(v));
    case 5: return list_of(std::get<5>(v), [](int64_t x) { return nb::int_(x); });
    case 6: return list_of(std::get<6>(v), [](double x) { return nb::float_(x); });
    case 7: return list_of(std::get<7>(v), utf8);
    default: return nb::none();
  }
}

nb::tuple load(const std::string& path, bool zero_copy) {
  GgufLoadResult r = zorvane::load_gguf(path, zero_copy);
  nb::dict arrays, codecs, metadata, shapes;
  for (const auto& [name, a] : r.arrays) {
    nb::object value = nb::cast(a, nb::rv_policy::copy);
    arrays[c_string(name)] = value;
  }
  for (const auto& [name, codec] : r.codecs) {
    nb::str value = c_string(codec);
    codecs[c_string(name)] = value;
  }
  for (const auto& [key, v] : r.metadata) {
    nb::object value = metadata_value(v);
    metadata[c_string(key)] = value;
  }
  for (const auto& [name, dims] : r.shapes) {
    nb::list value = list_of(dims, [](int64_t d) { return nb::int_(d); });
    shapes[c_string(name)] = value;
  }
  return nb::make_tuple(arrays, codecs, metadata, shapes);
}

std::vector<std::string> verify(nb::list items, const std::vector<std::string>& no_alias) {
  std::vector<std::pair<std::string, mx::array>> pairs;
  for (nb::handle item : items) {
    if (!PySequence_Check(item.ptr()))
      throw std::runtime_error("[verify_zero_copy_views] items must be (name, array) pairs");
    nb::object first = nb::steal(PySequence_GetItem(item.ptr(), 0));
    if (!first.is_valid()) throw nb::python_error();
    std::string name;
    if (!nb::try_cast(first, name, false))
      throw std::runtime_error("[verify_zero_copy_views] an item's name must be a str");
    nb::object second = nb::steal(PySequence_GetItem(item.ptr(), 1));
    if (!second.is_valid()) throw nb::python_error();
    pairs.emplace_back(std::move(name), nb::cast<mx::array>(second, true));
  }
  return zorvane::verify_zero_copy_views(pairs, no_alias);
}

}  // namespace

void bind_gguf(nb::module_& m) {
  m.def("load_gguf", &load, nb::arg("path"), nb::arg("zero_copy") = true,
        R"doc(
        Load a GGUF file's tensors and metadata directly from gguflib's mmap.

        With ``zero_copy=True`` (the default) each tensor array is a no-copy
        view over the mapping (one no-copy Metal buffer per tensor, the file
        kept mapped until the last viewing array is freed), with no per-tensor
        allocation or copy. With ``zero_copy=False`` every tensor is copied
        out of the mapping (about 15 GB/s). Tensors that cannot be wrapped
        without copying fall back to the copy path.

        Args:
            path (str): The GGUF file path.
            zero_copy (bool): View instead of copy. Default: ``True``.

        Returns:
            tuple[dict, dict, dict, dict]: ``(arrays, codecs, metadata, shapes)``.
            ``arrays`` maps tensor name to array: K-quant tensors as uint8 wire
            bytes in MLX axis order with a byte-packed last dimension, each
            accompanied by a 1-byte ``"<prefix>.scales"`` placeholder; F32, F16,
            BF16, I8, I16 and I32 tensors keep their native dtype. ``codecs``
            maps K-quant tensor name to codec name (``"q4_k"``, ...).
            ``metadata`` maps each key/value key to its decoded value (int,
            float, bool, str or list). ``shapes`` maps tensor name to its
            logical shape in GGUF's native innermost-first order.
      )doc");

  m.def("zero_copy_view_count", &zorvane::zero_copy_view_count,
        "Number of live zero-copy GGUF tensor views (registered mmap ranges).");

  m.def("verify_zero_copy_views", &verify, nb::arg("items"),
        nb::arg("no_alias") = std::vector<std::string>{},
        R"doc(
        Check (name, array) pairs against the live zero-copy GGUF mappings.

        Returns one problem string per violation: an array whose buffer lies
        inside a mapped tensor range but whose dtype differs from the wire
        dtype recorded at load (integer-to-integer reinterpretation allowed),
        or an array named in ``no_alias`` that aliases any mapping (loader
        transforms must produce owned buffers). An empty list means clean.
        This detects buffer donation into the file mapping: a donated
        dtype-changing copy leaves an array typed X over wire bytes typed Y,
        and the write is dropped on read-only shared mappings. Arrays must be
        evaluated first; only metadata is inspected, no tensor data is read.

        Args:
            items (list[tuple[str, array]]): Named arrays to check, for
                example ``mlx.utils.tree_flatten(model.parameters())``.
            no_alias (list[str]): Names that must not alias any mapping.

        Returns:
            list[str]: Empty when clean.
      )doc");
}

}  // namespace zorvane::python
