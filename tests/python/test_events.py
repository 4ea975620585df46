import ctypes
import gc
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import mlx.core as mx
import numpy as np
import pytest

import zorvane as zq
from zqshim import lib

U64_MAX = 2**64 - 1
# Far beyond anything awaited here (a thread or a child starting, a wait sleeping a few slices)
# on a machine half as fast and loaded: only a hang reaches it.
HANG_S = 120


def _wait_counts(dll):
    """The host backend's wait counts of an event, read through `dll`: the threads blocked in
    its wait now, and the times one has blocked there so far (-1 for an unknown handle)."""
    counts = []
    for name in ("zq_shim_event_blocked", "zq_shim_event_blocks"):
        f = getattr(dll, name)
        f.restype, f.argtypes = ctypes.c_int64, [ctypes.c_uint64]
        counts.append(f)
    return counts


_blocked, _blocks = _wait_counts(lib())
# The same counts read without letting the interpreter lock go, as a PyDLL call keeps it.
_, _blocks_keeping_lock = _wait_counts(ctypes.PyDLL(lib()._name))


def _eventually(done):
    """Polls `done` until it holds: what the code says has happened, not a time guessed."""
    until = time.monotonic() + HANG_S
    while not done():
        assert time.monotonic() < until, f"not done after {HANG_S} s"
        time.sleep(0.001)


def _address(a):
    return np.asarray(a).__array_interface__["data"][0]


def _waiter(h, value, timeout_ms=-1):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("r", zq.shared_event_wait(h, value, timeout_ms)))
    t.start()
    return t, result


def test_handles_start_at_one_in_a_fresh_process_and_are_never_reused():
    code = ("import mlx.core, zorvane as z\n"
            "a = z.shared_event_create(); b = z.shared_event_create(); z.shared_event_destroy(a)\n"
            "print(a, b, z.shared_event_create())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=120)
    assert out.stdout.split() == ["1", "2", "3"]


def test_set_read_and_immediate_timeouts():
    h = zq.shared_event_create()
    assert zq.shared_event_read(h) == 0
    zq.shared_event_set(h, 4)
    assert zq.shared_event_read(h) == 4
    blocks = _blocks(h)
    assert zq.shared_event_wait(h, 5, 0) is False
    assert _blocks(h) == blocks  # it returned without blocking a slice
    zq.shared_event_set(h, 5)
    assert zq.shared_event_wait(h, 5, 0) is True
    assert zq.shared_event_wait(h, 5) is True
    zq.shared_event_destroy(h)
    zq.shared_event_destroy(h)  # unknown now: ignored


def test_unknown_handles_and_refused_arguments():
    gone = zq.shared_event_create()
    zq.shared_event_destroy(gone)
    for h in (0, gone):
        for name, call in (("shared_event_set", lambda: zq.shared_event_set(h, 1)),
                           ("shared_event_read", lambda: zq.shared_event_read(h)),
                           ("shared_event_wait", lambda: zq.shared_event_wait(h, 1, 0))):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == f"[zorvane.{name}] Unknown shared event handle {h}."
    x = mx.ones(3)
    for op in (zq.event_signal, zq.event_wait):
        with pytest.raises(ValueError) as e:
            op(x, 0, 1)
        assert str(e.value) == f"[zorvane.{op.__name__}] handle must be a live shared_event_create handle."
    for bad in (-1, 2**64):
        with pytest.raises(TypeError):
            zq.shared_event_read(bad)


def test_wait_releases_the_interpreter_lock_until_a_feeder_sets_the_value():
    h = zq.shared_event_create()
    # Bounded, so a wait that held the lock would fail here rather than hang.
    waiter, result = _waiter(h, 5, HANG_S * 1000)
    # This thread runs Python code while the waiter is blocked in its wait; a wait that held
    # the lock would let it run again only once the wait had ended.
    _eventually(lambda: _blocked(h) == 1 or not waiter.is_alive())
    assert waiter.is_alive()
    feeder = threading.Thread(target=lambda: (zq.shared_event_set(h, 4), time.sleep(0.02),
                                              zq.shared_event_set(h, 6)))
    feeder.start()
    feeder.join()
    waiter.join(10)
    assert not waiter.is_alive() and result["r"] is True


def test_largest_value_releases_every_wait_and_long_timeouts_do_not_expire():
    h = zq.shared_event_create()
    waiters = [_waiter(h, v, t) for v, t in ((1, -1), (2**63, 10**13), (U64_MAX, 2**63 - 1))]
    _eventually(lambda: _blocked(h) == 3 or not all(t.is_alive() for t, _ in waiters))
    assert all(t.is_alive() for t, _ in waiters)
    zq.shared_event_set(h, U64_MAX)
    for t, result in waiters:
        t.join(10)
        assert result["r"] is True
    assert zq.shared_event_read(h) == U64_MAX


def test_event_ops_on_the_cpu_are_identities_sharing_x():
    x = mx.arange(12, dtype=mx.float16).reshape(3, 4)
    mx.eval(x)
    live = zq.shared_event_create()  # never set: a real wait would block
    for h in (live, 12345678):
        for op in (zq.event_signal, zq.event_wait):
            y = op(x, h, 7, stream=mx.cpu)
            mx.eval(y)
            assert y.shape == x.shape and y.dtype == x.dtype
            assert mx.array_equal(y, x).item()
            assert _address(y) == _address(x)
    assert zq.shared_event_read(live) == 0


@pytest.mark.parametrize("shape,length", [([4096], 4096), ([3, 5], 15), ([], 1), ((2, 3, 7), 42)])
def test_arena_alloc_views_the_arrays_bytes(shape, length):
    a, view = zq.arena_alloc(shape)
    assert a.dtype == mx.uint8 and a.shape == tuple(shape)
    assert isinstance(view, memoryview) and not view.readonly
    assert len(view) == view.nbytes == length and view.format == "B"
    assert _address(a) % os.sysconf("SC_PAGE_SIZE") == 0
    pattern = np.random.default_rng(length).integers(0, 256, length, dtype=np.uint8)
    view[:] = pattern.tobytes()
    # Written after the array was made: MLX reads the same memory, no copy.
    assert np.array_equal(np.array(a).reshape(-1), pattern)
    assert int(mx.sum(a.astype(mx.uint32)).item()) == int(pattern.sum(dtype=np.uint64))


def test_arena_alloc_fills_from_a_file_and_the_view_keeps_the_array_alive():
    n = 3 * 4096 + 100
    data = np.random.default_rng(1).integers(0, 256, n, dtype=np.uint8).tobytes()
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        a, view = zq.arena_alloc([n])
        assert os.preadv(f.fileno(), [view[:4096], view[4096:]], 0) == n
    assert np.array(a).tobytes() == data
    del a
    gc.collect()
    view[0] = 7  # the view still holds the memory
    assert view[0] == 7 and bytes(view[1:]) == data[1:]


def test_arena_alloc_refuses_bad_shapes():
    for bad in ([0], [4, 0], [-3]):
        with pytest.raises(ValueError, match=r"^\[zorvane\.arena_alloc\] shape dims must be positive\.$"):
            zq.arena_alloc(bad)
    with pytest.raises(ValueError, match="too large"):
        zq.arena_alloc([2**31 - 1] * 3)
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.arena_alloc\] failed to allocate \d+ bytes\.$"):
        zq.arena_alloc([2**31 - 1] * 2)
    with pytest.raises(TypeError):
        zq.arena_alloc([2**31])


def test_destroying_the_handle_releases_a_waiter_without_limit():
    h = zq.shared_event_create()
    errors = []

    def wait():
        try:
            zq.shared_event_wait(h, 1)
        except ValueError as e:
            errors.append(str(e))

    t = threading.Thread(target=wait)
    t.start()
    _eventually(lambda: _blocked(h) == 1 or not t.is_alive())
    assert t.is_alive()
    zq.shared_event_destroy(h)
    t.join(10)
    assert not t.is_alive()
    assert errors == [f"[zorvane.shared_event_wait] Shared event handle {h} was destroyed while waiting."]


def test_a_waiter_off_the_main_thread_never_asks_for_the_interpreter_lock():
    """Only the main thread, which runs signal handlers, takes the lock back between slices of
    its wait. With the switch interval at an hour, a thread asking for the lock waits for the
    holder to let it go: another thread's wait would stop at its first slice while the main
    thread keeps the lock; it goes on sleeping slice after slice instead. The event counts the
    slices it sleeps, read here without letting the lock go."""
    h = zq.shared_event_create()
    t = threading.Thread(target=zq.shared_event_wait, args=(h, 1))
    interval = sys.getswitchinterval()
    try:
        t.start()
        _eventually(lambda: _blocked(h) == 1)  # the wait has begun
        sys.setswitchinterval(3600)
        before = _blocks_keeping_lock(h)
        until = time.monotonic() + HANG_S
        while _blocks_keeping_lock(h) < before + 5 and time.monotonic() < until:
            pass  # keeps the lock
        slept = _blocks_keeping_lock(h) - before
    finally:
        sys.setswitchinterval(interval)
        zq.shared_event_set(h, 1)
        t.join(HANG_S)
        zq.shared_event_destroy(h)
    assert slept >= 5, slept


def test_ctrl_c_interrupts_a_wait_without_limit():
    # The child sets Python's own SIGINT handler: started from a background job, it would
    # inherit SIGINT ignored, and an ignored signal interrupts nothing. Its second thread
    # says "waiting" once the event counts the main thread blocked in the wait and the thread
    # has ticked beside it (as it can only while the wait leaves the lock free): SIGINT comes
    # only then, and nothing but SIGINT ends that wait.
    code = """
import ctypes, signal, sys, threading, time, zorvane as zq
signal.signal(signal.SIGINT, signal.default_int_handler)
blocked = ctypes.CDLL(sys.argv[1]).zq_shim_event_blocked
blocked.restype, blocked.argtypes = ctypes.c_int64, [ctypes.c_uint64]
h = zq.shared_event_create()
ticks = [0]
def count():
    while blocked(h) < 1:
        time.sleep(0.001)
    while True:
        ticks[0] += 1
        if ticks[0] == 20:
            print("waiting", flush=True)
        time.sleep(0.001)
threading.Thread(target=count, daemon=True).start()
try:
    zq.shared_event_wait(h, 1)
except KeyboardInterrupt:
    print("interrupted", ticks[0], flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", code, lib()._name], stdout=subprocess.PIPE,
                             text=True)
    watchdog = threading.Timer(HANG_S, child.kill)  # a hung child fails the test, not the run
    watchdog.start()
    try:
        assert child.stdout.readline() == "waiting\n"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate()
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert child.returncode == 0 and out.startswith("interrupted "), (child.returncode, out)
    assert int(out.split()[1]) >= 20
