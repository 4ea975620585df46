"""The quantize binding: signature, results, errors, and bytes against gguf."""

import inspect
import re

import mlx.core as mx
import numpy as np
import pytest
from gguf import GGMLQuantizationType as QT
from gguf.quants import dequantize as gguf_dequantize
from gguf.quants import quantize as gguf_quantize

import zorvane
from messages import unknown_codec


def test_signature_and_doc():
    sig = zorvane.quantize.__nb_signature__[0][0]
    assert sig.startswith("def quantize(w: mlx.core.array, zorq_type: str, imatrix: mlx.core.array | None = ")
    assert ", *, stream: " in sig and sig.endswith("-> list[mlx.core.array]")
    doc = zorvane.quantize.__doc__
    assert "Encode a float weight tensor into GGUF wire bytes (on the CPU, or with Metal)." in doc
    assert "Args:" in doc and "Returns:" in doc and "stream" not in doc.split("Args:")[1]


def test_bytes_match_gguf_and_round_trip():
    x = np.random.default_rng(0).standard_normal((8, 512)).astype(np.float32)
    out = zorvane.quantize(mx.array(x), "q8_0")
    assert isinstance(out, list) and len(out) == 2
    wq, scales = out
    assert wq.dtype == mx.uint8 and wq.shape == (8, 544) and scales.shape == (1,)
    assert np.array_equal(np.array(wq), gguf_quantize(x, QT.Q8_0))
    # Keywords work for every parameter, the stream included.
    wq4, _ = zorvane.quantize(w=mx.array(x), zorq_type="q4_k",
                              imatrix=mx.ones((512,)), stream=mx.cpu)
    back = gguf_dequantize(np.array(wq4), QT.Q4_K)
    assert np.sqrt(np.mean((back - x) ** 2)) < 0.1


def test_doc_names_the_codecs_that_require_an_importance_matrix():
    w = mx.random.normal((2, 256), key=mx.random.key(0))
    refused = []
    for codec in zorvane.codecs():
        try:
            zorvane.quantize(w, codec)
        except ValueError as e:
            assert "requires an importance matrix" in str(e)
            refused.append(codec)
    doc = " ".join(zorvane.quantize.__doc__.split())
    named = re.search(r"\. ([\w, ]+) require it: without one the call raises ValueError", doc)
    assert named and re.split(r", | and ", named[1]) == refused


def test_errors():
    w = mx.zeros((2, 256))
    with pytest.raises(ValueError) as e:
        zorvane.quantize(w, "Q4_K")
    assert str(e.value) == "[zorvane.quantize] " + unknown_codec("Q4_K")
    with pytest.raises(ValueError, match=r"^\[zorvane\.quantize\] w must have at least 1 dimension\.$"):
        zorvane.quantize(mx.array(1.0), "q4_k")
    with pytest.raises(TypeError):
        zorvane.quantize(w, b"q4_k")
    with pytest.raises(TypeError):  # stream is keyword-only
        zorvane.quantize(w, "q4_k", None, mx.cpu)
    # no kernel computes in float64: refused before a node is built
    with pytest.raises(ValueError, match=r"^\[zorvane\.quantize\] w is float64, which no kernel "
                                         r"computes in; use float32, float16 or bfloat16\.$"):
        zorvane.quantize(mx.zeros((2, 32), dtype=mx.float64), "q8_0", stream=mx.cpu)


def test_placeholder_is_zero_whatever_the_heap_held():
    # Freed one-byte buffers full of 0xFF are what MLX's allocator hands out next.
    for _ in range(10):
        junk = [mx.full((1,), 255, mx.uint8) + 0 for _ in range(8)]
        mx.eval(junk)
        del junk
        wq, scales = zorvane.quantize(mx.ones((1, 32)), "q8_0")
        mx.eval(wq, scales)
        assert scales.item() == 0
