// Staging buffers, shared events and the event operations.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <chrono>
#include <optional>
#include <thread>

#include <mlx/array.h>

#include "io/zorq_event.h"
#include "python/bindings.h"

namespace nb = nanobind;
namespace mx = mlx::core;
using namespace nb::literals;

namespace zorvane::python {

namespace {

// (array, memoryview) over the same bytes. The memoryview's exporter holds a
// reference to the array, so Python can never write through a view whose
// memory has been freed.
nb::tuple arena_alloc_binding(nb::typed<nb::sequence, int> shape) {
  // Converting an item can run Python code (its __index__) that changes the
  // caller's list: the ints are read from a tuple of the items, owned here.
  nb::object items = nb::steal(PySequence_Tuple(shape.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<int> dims;
  if (!nb::try_cast(items, dims))
    throw nb::type_error("[zorvane.arena_alloc] shape must be a sequence of ints.");
  auto [array, address] = zorvane::arena_alloc(mx::Shape(dims.begin(), dims.end()));
  const size_t nbytes = array.nbytes();
  auto* held = new mx::array(array);
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<mx::array*>(p); });
  nb::ndarray<nb::memview, uint8_t, nb::ndim<1>> bytes(address, {nbytes}, owner);
  nb::object py_array = nb::cast(std::move(array), nb::rv_policy::move);
  return nb::make_tuple(py_array, bytes);
}

// Takes the interpreter lock back for a thread whose state PyEval_SaveThread
// returned. Once the interpreter is finalizing, taking the lock ends every
// thread but the finalizing one by a forced unwind (pthread_exit); that unwind
// must not go on into the binding's dispatcher, whose catch-all cannot pass it
// on and aborts the process. It stops here instead: the thread stays blocked,
// holding nothing and touching nothing of Python, until the process is gone.
// The interpreter alone decides, so the order of exit hooks, an early run of
// them, or a fork cannot mislead it.
void reacquire_interpreter(PyThreadState* state) {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
#else
  PyEval_RestoreThread(state);
#endif
}

// Releases the interpreter lock for a scope.
struct ReleasedInterpreter {
  PyThreadState* state = PyEval_SaveThread();
  ~ReleasedInterpreter() { reacquire_interpreter(state); }
};

// Whether the calling thread, holding the interpreter lock, is Python's main
// thread: the only one that runs signal handlers.
bool runs_signal_handlers() {
  nb::object main = nb::module_::import_("threading").attr("main_thread")();
  return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
}

// Waits with the interpreter lock released. The main thread takes it back
// between slices of the wait to let signal handlers run, so that Ctrl-C ends a
// long wait; other threads run none and hold nothing until the wait ends.
bool shared_event_wait_binding(uint64_t handle, uint64_t value, int64_t timeout_ms) {
  const bool main = runs_signal_handlers();
  ReleasedInterpreter released;
  if (!main) return zorvane::shared_event_wait(handle, value, timeout_ms);
  return zorvane::shared_event_wait(handle, value, timeout_ms, [state = released.state] {
    reacquire_interpreter(state);
    std::optional<nb::python_error> interrupted;
    if (PyErr_CheckSignals() != 0) interrupted.emplace();
    PyEval_SaveThread();
    if (interrupted) throw std::move(*interrupted);
  });
}

}  // namespace

void bind_events(nb::module_& m) {
  m.def("arena_alloc", &arena_alloc_binding, "shape"_a,
        R"pbdoc(
        Allocate a page-aligned host buffer wrapped zero-copy as a Metal
        shared-storage uint8 array.

        Returns (array, memoryview): the same bytes seen from both sides. The
        writable memoryview is the CPU feeder's window (os.preadv into slices
        of it reads disk straight into GPU-visible memory); the array is what
        kernels consume. The memoryview is valid only while the array is
        alive, so hold the two together. Writes become safely visible to GPU
        work encoded after an event_wait whose value the writer signals with
        shared_event_set after writing; nothing else orders them.
      )pbdoc");
  m.def("shared_event_create", &zorvane::shared_event_create,
        "Create a process-wide shared event (signaled value 0; an MTLSharedEvent on Apple, a "
        "host event on Linux); returns an opaque handle for the other shared_event_*/event_* "
        "calls.");
  m.def("shared_event_destroy", &zorvane::shared_event_destroy, "handle"_a,
        "Release a shared event. Live command buffers keep their own reference; encoding against "
        "a destroyed handle throws. A shared_event_wait on the handle in another thread returns "
        "True if the value set last before the destroy reaches its target, and otherwise ends "
        "with ValueError naming the handle.");
  m.def("shared_event_set", &zorvane::shared_event_set, "handle"_a, "value"_a,
        "Host-side signal: set the event's value. Releases any encoded event_wait on a value <= "
        "the one set; setting 2**64 - 1 is the poison that un-wedges every wait on the event "
        "(watchdog recovery).");
  m.def("shared_event_read", &zorvane::shared_event_read, "handle"_a,
        "Current signaled value of the event (non-blocking).");
  // The only binding that lets other Python threads run while it blocks.
  m.def("shared_event_wait", &shared_event_wait_binding, "handle"_a, "value"_a,
        "timeout_ms"_a = -1,
        "Block the calling thread until the event reaches ``value``; releases the GIL. "
        "``timeout_ms < 0`` waits forever. Returns False on timeout. Ctrl-C (SIGINT) "
        "interrupts the wait with KeyboardInterrupt; destroying the handle meanwhile raises "
        "ValueError naming it, unless the value set before the destroy reaches ``value``.");
  m.def("event_signal", &zorvane::event_signal, "x"_a, "handle"_a, "value"_a, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Identity op on ``x`` that encodes an MTLSharedEvent signal at its
        position in evaluation order.

        The event reaches value only after all GPU work encoded before it has
        completed (for example the router whose output the feeder is about to
        read). The result aliases x and must feed downstream compute or be
        evaluated: an output that nothing consumes encodes nothing. On the CPU
        stream it is a plain identity.
      )pbdoc");
  m.def("event_wait", &zorvane::event_wait, "x"_a, "handle"_a, "value"_a, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Identity op on ``x`` that encodes an MTLSharedEvent wait at its
        position in evaluation order.

        GPU work encoded after it (for example an expert kernel reading staged
        weights) stalls until the event reaches value, normally set by
        shared_event_set on the feeder thread, or by the 2**64 - 1 poison to
        drain a wedged buffer. The result aliases x and must feed downstream
        compute or be evaluated. On the CPU stream it is a plain identity.
      )pbdoc");
}

}  // namespace zorvane::python
