"""The module's sparse-attention functions: parameters, defaults, the
keyword-only stream and the first docstring lines."""

import mlx.core as mx
import pytest

import zorvane

STREAM = "*, stream: mlx.core.Stream | mlx.core.ThreadLocalStream | mlx.core.Device | None = None"
A = "mlx.core.array"

FUNCTIONS = {
    "dsa_sparse_attention": (
        f"q: {A}, local_kv: {A}, pooled: {A}, topk_indices: {A}, sinks: {A}, scale: float, "
        "q_offset: int, compress_ratio: int, local_window: int",
        "DeepSeek-V4-Flash sparse attention: sliding local window + gathered"),
    "dsa_indexer_scores": (
        f"queries: {A}, keys: {A}, weights: {A}, causal: bool = True, "
        "unused_causal_prefix_topk: int = 0, skip_causal_future_store: bool = False, "
        "causal_q_offset: int = -1, compress_ratio: int = 1",
        "DeepSeek-V4-Flash lightning-indexer relevance scores (steel GEMM):"),
    "dsa_topk_indices": (
        f"scores: {A}, topk: int, bucketed: bool = False, causal_valid_prefix: bool = False, "
        "q_offset: int = -1, compress_ratio: int = 1",
        "Per-row top-k arg-select over 16-bit float scores (2-pass radix"),
    "dsa_indexer_score_decode": (
        f"queries: {A}, keys: {A}, weights: {A}, q_offset: int, ratio: int",
        "Decode-width lightning-indexer scores, fused:"),
    "dsa_indexer_qat": (f"x: {A}", "DeepSeek-V4-Flash indexer activation QAT round-trip, fused: the"),
    "dsa_kv_qat": (f"x: {A}, n_rot: int",
                   "DeepSeek-V4-Flash main-attention KV QAT round-trip, fused: the"),
}


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_docstring(name):
    params, first = FUNCTIONS[name]
    doc = getattr(zorvane, name).__doc__
    signature, _, text = doc.partition("\n\n")
    assert signature == f"{name}({params}, {STREAM}) -> {A}"
    lines = text.split("\n")
    assert lines[0].strip() == first
    assert text.endswith("\n      ") and "stream" not in text


def test_stream_is_keyword_only():
    x = mx.zeros((2, 128))
    with pytest.raises(TypeError):
        zorvane.dsa_indexer_qat(x, mx.cpu)
    assert zorvane.dsa_indexer_qat(x, stream=mx.cpu).shape == (2, 128)
    with pytest.raises(TypeError):
        zorvane.dsa_topk_indices(mx.zeros((1, 1, 1, 512), dtype=mx.float16), 512.0)
