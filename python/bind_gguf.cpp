// GGUF loading and the zero-copy view queries.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <mlx/array.h>

#include "core/zq_memory.h"
#include "io/zorq_gguf.h"
#include "python/bindings.h"

namespace nb = nanobind;
namespace mx = mlx::core;

namespace zorvane::python {

namespace {

// A stored name for a message: bytes outside printable ASCII as \xNN.
std::string escaped(const std::string& s) {
  std::string out;
  // Five bytes hold a backslash, an x, two hex digits and the terminator, and %02x of a byte never
  // writes more.
  char hex[5];
  for (unsigned char c : s) {
    // The backslash is escaped as well, so a stored backslash shows as \x5c and can never read as
    // the start of an escape. For example, byte 0x0a becomes \x0a, while 'A' stays 'A'.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      std::snprintf(hex, sizeof(hex), "\\x%02x", unsigned(c));
      out += hex;
    }
  }
  return out;
}

// `s` as a str, or nothing (no Python error left set) when it is not UTF-8.
// Any other failure (no memory) raises.
nb::object try_utf8(const std::string& s) {
  // Passing no error-handler name makes the decode strict, so the first bad byte fails with
  // UnicodeDecodeError.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
  // Only a decode failure is cleared, leaving a null result that callers test with is_valid(). Any
  // other error, such as MemoryError, stays set and propagates as python_error.
  if (!o) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
    PyErr_Clear();
  }
  return nb::steal(o);
}

// Names keep every stored byte: two names that differ only after a NUL stay two
// entries. One that is not UTF-8 is refused with its index and the file.
nb::object name_str(const std::string& s, const char* what, size_t index, const std::string& path) {
  nb::object o = try_utf8(s);
  // Raised as a C++ runtime_error, which nanobind turns into RuntimeError. For example, tensor 3
  // named with byte 0xff gives: tensor name 3 of model.gguf is not valid UTF-8: "\xff".
  if (!o.is_valid())
    throw std::runtime_error("[zorvane.load_gguf] " + std::string(what) + " " +
                             std::to_string(index) + " of " + path + " is not valid UTF-8: \"" +
                             escaped(s) + "\"");
  return o;
}

// Metadata strings keep every stored byte, NULs included. Invalid UTF-8 raises
// UnicodeDecodeError, its reason naming the value's key and file.
nb::object utf8(const std::string& s, const std::string& where) {
  if (PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr))
    return nb::steal(o);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
  PyObject *type, *value, *trace;
  // The pending error is taken out so that its byte range and reason can be read and reused in a
  // new error whose reason names where the value came from.
  PyErr_Fetch(&type, &value, &trace);
  nb::object error = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  // These values are used when the fetched error object is missing or its fields cannot be read,
  // so the raised error still marks the first byte.
  Py_ssize_t start = 0, end = 1;
  std::string reason = "invalid UTF-8";
  if (error.is_valid() && PyUnicodeDecodeError_GetStart(error.ptr(), &start) == 0 &&
      PyUnicodeDecodeError_GetEnd(error.ptr(), &end) == 0) {
    if (PyObject* r = PyUnicodeDecodeError_GetReason(error.ptr()))
      reason = nb::cast<std::string>(nb::steal(r));
  }
  // Clears any error left by the failed Get calls before the new exception is created.
  PyErr_Clear();
  const std::string text = where + ": " + reason;
  // The new UnicodeDecodeError carries the whole value and the original byte range, with `where`
  // prefixed to the reason. For example: the value of metadata key 2 ("general.name") of f.gguf:
  // invalid start byte.
  nb::object e = nb::steal(PyUnicodeDecodeError_Create("utf-8", s.data(), Py_ssize_t(s.size()),
                                                       start, end, text.c_str()));
  // If creating it failed, that call set its own error, and that error is what python_error
  // raises.
  if (e.is_valid()) PyErr_SetObject(PyExc_UnicodeDecodeError, e.ptr());
  throw nb::python_error();
}

// Applies `convert` to each element in order. If `convert` raises, the partly built list is
// released and the error propagates.
template <class T, class F>
nb::list list_of(const std::vector<T>& v, F convert) {
  nb::list out;
  for (const T& x : v) out.append(convert(x));
  return out;
}

// The case numbers follow the alternative order of GgufMetadataValue, and any index not listed, 0
// among them, becomes None. `where` is used only by the string cases, so a bad string, alone or
// inside a list, raises an error naming its key.
nb::object metadata_value(const GgufMetadataValue& v, const std::string& where) {
  auto text = [&](const std::string& x) { return utf8(x, where); };
  switch (v.index()) {
    case 1: return nb::int_(std::get<1>(v));
    case 2: return nb::float_(std::get<2>(v));
    case 3: return nb::bool_(std::get<3>(v));
    case 4: return text(std::get<4>(v));
    case 5: return list_of(std::get<5>(v), [](int64_t x) { return nb::int_(x); });
    case 6: return list_of(std::get<6>(v), [](double x) { return nb::float_(x); });
    // Each element of a string list is checked, so one invalid element fails the whole value.
    case 7: return list_of(std::get<7>(v), text);
    case 8: return nb::int_(std::get<8>(v));
    case 9: return list_of(std::get<9>(v), [](uint64_t x) { return nb::int_(x); });
    default: return nb::none();
  }
}

// The file system's bytes for a str, bytes or os.PathLike path.
std::string fs_path(nb::handle path) {
  // PyOS_FSPath accepts str, bytes or an object with __fspath__. Its failure for anything else is
  // replaced by a TypeError naming the argument's type.
  nb::object fs = nb::steal(PyOS_FSPath(path.ptr()));
  if (!fs.is_valid()) {
    PyErr_Clear();
    throw nb::type_error(("[zorvane.load_gguf] path must be a str, bytes or os.PathLike object, "
                          "not " + std::string(Py_TYPE(path.ptr())->tp_name))
                             .c_str());
  }
  // A str is encoded with the file-system encoding, while bytes pass through untouched, so a path
  // that is not valid text still reaches the loader as raw bytes.
  nb::object bytes =
      PyUnicode_Check(fs.ptr()) ? nb::steal(PyUnicode_EncodeFSDefault(fs.ptr())) : fs;
  if (!bytes.is_valid()) throw nb::python_error();
  // The length comes from the bytes object, so an embedded NUL is kept rather than ending the
  // string.
  return std::string(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// Once per process: tensors stop being zero-copy at the mapping limit.
void warn_view_limit(const GgufLoadResult& r, const std::string& path) {
  static bool warned = false;
  // A load that copied nothing never sets the flag, so a later load that does reach the limit
  // still warns.
  if (r.copied_at_view_limit == 0 || warned) return;
  warned = true;
  const std::string msg =
      "[zorvane.load_gguf] " + std::to_string(r.copied_at_view_limit) + " tensors of " + path +
      " were copied instead of viewed: the process holds the most zero-copy views it may (" +
      std::to_string(zorvane::zero_copy_view_limit()) +
      ", a quarter of vm.max_map_count, as each view takes two memory mappings), so memory "
      "grows with every further load. Raise the limit (for example: sudo sysctl -w "
      "vm.max_map_count=1048576) or free earlier loads. Shown once per process.";
  // When warnings are turned into errors, PyErr_WarnEx returns -1 and the RuntimeWarning
  // propagates as an exception, so the already built result is discarded.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) != 0) throw nb::python_error();
}

// The loader's messages carry the path's own bytes, which need not be UTF-8.
[[noreturn]] void raise_with_bytes(PyObject* type, const char* message) {
  // backslashreplace turns each invalid byte into \xNN text, so a path's raw bytes never keep the
  // error from being raised.
  nb::object text =
      nb::steal(PyUnicode_DecodeUTF8(message, Py_ssize_t(std::strlen(message)), "backslashreplace"));
  if (text.is_valid()) PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

// ZqAllocError is caught first, so it becomes MemoryError even if it derives from one of the later
// types. Exceptions of any other type pass through to nanobind's own translation.
GgufLoadResult load_or_raise(const std::string& path, bool zero_copy) {
  try {
    return zorvane::load_gguf(path, zero_copy);
  } catch (const ZqAllocError& e) {
    raise_with_bytes(PyExc_MemoryError, e.what());
  } catch (const std::invalid_argument& e) {
    raise_with_bytes(PyExc_ValueError, e.what());
  } catch (const std::runtime_error& e) {
    raise_with_bytes(PyExc_RuntimeError, e.what());
  }
}

nb::tuple to_python(const GgufLoadResult& r, const std::string& path) {
  // Shapes list every tensor in file order: their names are checked there, with
  // the tensor's index, and reused by the other dictionaries.
  nb::dict arrays, codecs, metadata, shapes;
  // Maps each raw stored name to its checked Python key, so the arrays and codecs dictionaries
  // reuse one str per name without decoding it again.
  std::unordered_map<std::string, nb::object> names;
  for (size_t i = 0; i < r.shapes.size(); ++i) {
    const auto& [name, dims] = r.shapes[i];
    nb::object key = name_str(name, "tensor name", i, path);
    // try_emplace keeps the first key for a repeated name. In `shapes`, a later tensor with the
    // same name replaces the earlier entry because the keys compare equal.
    names.try_emplace(name, key);
    shapes[key] = list_of(dims, [](int64_t d) { return nb::int_(d); });
  }
  auto tensor_key = [&](const std::string& name) {
    auto it = names.find(name);
    // Placeholders extend a tensor name that has passed the check.
    return it != names.end() ? it->second : nb::str(name.data(), name.size());
  };
  for (const auto& [name, a] : r.arrays)
    arrays[tensor_key(name)] = nb::cast(a, nb::rv_policy::copy);
  for (const auto& [name, codec] : r.codecs) codecs[tensor_key(name)] = nb::str(codec.c_str());
  // Metadata keys are checked like tensor names, using their own index. The value's location
  // quotes the escaped key, so a bad value can be found even when its key prints oddly.
  for (size_t i = 0; i < r.metadata.size(); ++i) {
    const auto& [key, v] = r.metadata[i];
    nb::object name = name_str(key, "metadata key", i, path);
    metadata[name] = metadata_value(v, "the value of metadata key " + std::to_string(i) + " (\"" +
                                           escaped(key) + "\") of " + path);
  }
  return nb::make_tuple(arrays, codecs, metadata, shapes);
}

nb::tuple load(nb::handle path_arg, bool zero_copy) {
  std::string path;
  // Only bad_alloc is caught here; the TypeError and encoding errors from fs_path propagate
  // unchanged.
  try {
    path = fs_path(path_arg);
  } catch (const std::bad_alloc&) {
    raise_with_bytes(PyExc_MemoryError, "[zorvane.load_gguf] ran out of memory for the path.");
  }
  GgufLoadResult r = load_or_raise(path, zero_copy);
  // Memory for the dictionaries (C++'s or Python's) is named as the loader's is.
  constexpr const char* kNoRoom =
      "[zorvane.load_gguf] ran out of memory for the dictionaries of the result.";
  nb::tuple out;
  try {
    out = to_python(r, path);
  } catch (const std::bad_alloc&) {
    raise_with_bytes(PyExc_MemoryError, kNoRoom);
  } catch (nb::python_error& e) {
    // A Python MemoryError gets the same message as a C++ allocation failure, so the two read
    // alike. Other Python errors, such as a name's UnicodeDecodeError or a non-UTF-8 name's
    // RuntimeError, pass through unchanged.
    if (!e.matches(PyExc_MemoryError)) throw;
    raise_with_bytes(PyExc_MemoryError, kNoRoom);
  }
  // The warning is issued only once the result is fully built, so a failed conversion never warns.
  warn_view_limit(r, path);
  return out;
}

std::vector<std::string> verify(nb::list items, const std::vector<std::string>& no_alias) {
  std::vector<std::pair<std::string, mx::array>> pairs;
  // Reading an item can run Python code (its __getitem__) that changes the
  // list: a tuple of the items, owned here, keeps each one alive while it is read.
  nb::tuple held = nb::steal<nb::tuple>(PySequence_Tuple(items.ptr()));
  if (!held.is_valid()) throw nb::python_error();
  size_t i = 0;
  for (nb::handle item : held) {
    const std::string at = "[verify_zero_copy_views] items[" + std::to_string(i++) + "]";
    auto type_name = [](nb::handle h) { return std::string(Py_TYPE(h.ptr())->tp_name); };
    // Any sequence passes this check, so a list pair works as well as a tuple. Entries beyond the
    // second are ignored, and an item with fewer than two entries fails with the error from
    // PySequence_GetItem.
    if (!PySequence_Check(item.ptr()))
      throw nb::type_error((at + " must be a (name, array) pair, not " + type_name(item)).c_str());
    nb::object first = nb::steal(PySequence_GetItem(item.ptr(), 0));
    if (!first.is_valid()) throw nb::python_error();
    std::string name;
    // Passing false disables implicit conversion, so only a real str is accepted as the name.
    if (!nb::try_cast(first, name, false))
      throw nb::type_error((at + "[0] (the name) must be a str, not " + type_name(first)).c_str());
    nb::object second = nb::steal(PySequence_GetItem(item.ptr(), 1));
    if (!second.is_valid()) throw nb::python_error();
    // Initialised with a scalar so it can be declared before try_cast fills it.
    mx::array a(0);
    // Unlike the name's check, this cast allows implicit conversion.
    if (!nb::try_cast(second, a, true))
      throw nb::type_error((at + "[1] (the array of " + name + ") must be an mlx.core.array, not " +
                            type_name(second))
                               .c_str());
    pairs.emplace_back(std::move(name), std::move(a));
  }
  // All pairs are collected before anything is checked, so a malformed item anywhere raises before
  // verification starts.
  return zorvane::verify_zero_copy_views(pairs, no_alias);
}

}  // namespace

void bind_gguf(nb::module_& m) {
  // nb::sig sets the signature Python displays. The C++ side takes a bare handle and converts it
  // itself through fs_path, which is how it can accept str, bytes and os.PathLike.
  m.def("load_gguf", &load, nb::arg("path"), nb::arg("zero_copy") = true,
        nb::sig("def load_gguf(path: str | os.PathLike, zero_copy: bool = True) -> tuple"),
        R"doc(
        Load a GGUF file's tensors and metadata directly from gguflib's mmap.

        With ``zero_copy=True`` (the default) each tensor array is a no-copy
        view over the mapping (an array over the mapped bytes that the CPU
        reads in place, on Apple silicon one no-copy Metal buffer per tensor
        that the GPU reads too; the file kept mapped until the last viewing
        array is freed), with no per-tensor allocation or copy. With
        ``zero_copy=False`` every tensor is copied out of the mapping.
        Tensors that cannot be wrapped without copying fall back to the copy
        path; when that happens because the process holds as many views as
        the kernel's mapping limit allows, a RuntimeWarning says so once.

        A zero-copy array may be written through any buffer it exposes (for
        example ``np.asarray``): the mapping is copy-on-write, so a write costs
        the pages it touches and never reaches the file. ``ZQ_GGUF_MMAP=shared_ro``
        maps views read-only and shared instead, and ``private_ro`` read-only
        and private: under either a write to a view ends the process with
        SIGSEGV. As with any file mapping, truncating the file on disk (as
        rewriting it in place does) while zero-copy arrays from it live ends
        the process with SIGBUS when they are read.

        Only regular files are read: a directory, FIFO or device raises
        RuntimeError at once. Memory that runs out while the file is read
        or its dictionaries are made raises MemoryError naming what the
        memory was for; nothing of the failed load is kept.

        Args:
            path (str | os.PathLike): The GGUF file path.
            zero_copy (bool): View instead of copy. Default: ``True``.

        Returns:
            tuple[dict, dict, dict, dict]: ``(arrays, codecs, metadata, shapes)``.
            ``arrays`` maps tensor name to array: tensors in the 19 codecs
            of ``codecs()`` as uint8 wire bytes in MLX axis order with a
            byte-packed last dimension, each accompanied by a 1-byte
            ``"<prefix>.scales"`` placeholder; MXFP4 and NVFP4 tensors the
            same way, with the codec names ``"mxfp4"`` and ``"nvfp4"``, which
            are not in ``codecs()``: ``dequantize``, ``quantized_matmul`` and
            every other operation taking a ``zorq_type`` refuse them with
            ValueError, and ``moe_glu_gather`` and ``gather_qmv_bias`` take
            MLX's own mxfp4 layout, not these bytes; F32, F16, BF16, I8, I16
            and I32 tensors keep their native dtype; a tensor of any other
            type (F64, I64, Q8_1, Q8_K, TQ1_0, TQ2_0, Q1_0 or a retired or
            unknown type) fails the load with RuntimeError. ``codecs`` maps
            each block tensor's name to its codec name (``"q4_k"``, ...,
            ``"mxfp4"``, ``"nvfp4"``). ``metadata`` maps each key/value key to
            its decoded value (int, float, bool, str or list; uint64 values
            stay non-negative); an array whose elements are arrays fails the
            load with ValueError.
            ``shapes`` maps tensor name to its logical shape in GGUF's native
            innermost-first order. Names keep every stored byte, NULs
            included.
      )doc");

  m.def("zero_copy_view_count", &zorvane::zero_copy_view_count,
        "Number of live zero-copy GGUF tensor views (registered mmap ranges).");

  // `no_alias` defaults to an empty vector, so unless names are given only dtype mismatches over
  // mapped ranges are reported.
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
