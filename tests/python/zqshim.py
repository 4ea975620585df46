"""ctypes access to the test shim library built beside the package."""

import ctypes
import pathlib

from conftest import BUILD

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL(str(pathlib.Path(BUILD) / "testshim" / "libzq_testshim.so"))
    return _lib


def ptr(a):
    """Pointer to the data of a C-contiguous numpy array."""
    assert a.flags["C_CONTIGUOUS"]
    return ctypes.c_void_p(a.ctypes.data)
