"""The module's whole function table in one place: every rendered signature (names, order,
defaults, keyword-only stream, result kind) and every docstring's first line and layout."""
import re

import pytest

import mlx.core  # noqa: F401
from zorvane import _ext

# Parameter groups "names: type [= default]" separated by ";". A is an array, A? an optional
# array (default None).
STREAM = ", *, stream: mlx.core.Stream | mlx.core.ThreadLocalStream | mlx.core.Device | None = None"
TYPES = {"A": "mlx.core.array", "A?": "mlx.core.array | None = None",
         "Dtype?": "mlx.core.Dtype | None = None", "Seq[str]": "collections.abc.Sequence[str]",
         "Seq[int]": "collections.abc.Sequence[int]",
         "list[A]": "list[mlx.core.array]"}
ONE = "One line"  # single-line docstring: the whole text is the first line

# (name, parameters, keyword-only stream, result, first docstring line, layout)
# layout: ONE, "args" (summary, Args, Returns) or "text" (summary paragraphs only)
TABLE = [
    ("codecs", "", False, "list[str]",
     "Return the names of the 19 supported codecs in catalogue order: K-quant (q2_k to q6_k), "
     "legacy (q4_0 to q8_0) and IQ (iq4_nl to iq1_m).", ONE),
    ("metallib_dir", "", False, "str",
     "Return the directory holding the kernel library zorvane.metallib that ships with this "
     "module.", ONE),
    ("metallib_loads", "", False, "bool",
     "Load the kernel library zorvane.metallib through the Metal device, as a self-check of the "
     "toolchain; returns True or raises the device's error.", ONE),
    ("cpu_neon_available", "", False, "bool",
     "True when the int8 dot-product CPU GEMV kernels can run here: arm64 builds with the dotprod "
     "extension run them on NEON, x86-64 builds on their own SSE2 / AVX2 / AVX-VNNI / AVX-512 VNNI "
     "forms; False when ZQ_CPU_NEON=0 (read at every call).", ONE),
    ("nax_available", "", False, "bool",
     "True when the GPU supports the NAX (tensor-core) matmul kernels.", ONE),
    ("nax_gather_enabled", "zorq_type: str", False, "bool",
     "True when gather_qmm's sorted-rhs NAX GEMM leaf can serve this codec here: NAX hardware "
     "present, the codec ships NAX kernels, and ZQ_DISABLE_NAX does not start with '1' (read "
     "live; unset, \"0\" or \"\" leave it on). "
     "Sorted-prefill callers defer to gather_qmm when this holds.", ONE),
    ("dequantize", "w, scales: A; zorq_type: str; dtype: Dtype?", True, "A",
     "Dequantize GGUF wire bytes (any codec of codecs()) to a float array.", "args"),
    ("quantized_matmul", "x, w, scales: A; zorq_type: str; transpose: bool = True", True, "A",
     "Quantized matmul: ``x @ dequant(w).T`` for GGUF block-quantized weights", "args"),
    ("quantized_matmul_qmv_bias", "x, w, scales, bias: A; zorq_type: str", True, "A",
     "Bias-fused quantized matmul: ``x @ dequant(w).T + bias`` for GGUF", "args"),
    ("sdpa_vector", "q, k, v: A; scale: float; causal: bool = True", True, "A",
     "Vector scaled-dot-product attention for large head dims (256, 512) that", "args"),
    ("sdpa_decode_gqa",
     "q, k, v: A; scale: float; sinks: A?; splits: int = 0; tile_c: int = 0", True, "A",
     "Decode/verify GQA attention tuned for long KV caches: the key axis", "args"),
    ("sdpa_fa_verify", "q, k, v: A; scale: float; q_len: int; splits: int = 0", True, "A",
     "Speculative-verify attention on the GPU matrix units for a GQA-folded", "args"),
    ("moe_glu_gather",
     "x, gate_w, gate_scales, gate_bias, up_w, up_scales, up_bias, indices: A; "
     "alpha: float = 1.7020000219345093; limit: float = 7.0", True, "A",
     "Fused MoE GLU gather on the MLX packed mxfp4 layout: gate and up", "args"),
    ("gather_qmv_bias", "x, w, scales, bias, indices: A", True, "A",
     "Gathered matvec with the expert bias fused, on the MLX packed mxfp4", "args"),
    ("dsa_sparse_attention",
     "q, local_kv, pooled, topk_indices, sinks: A; scale: float; "
     "q_offset, compress_ratio, local_window: int", True, "A",
     "DeepSeek-V4-Flash sparse attention: sliding local window + gathered", "args"),
    ("dsa_indexer_scores",
     "queries, keys, weights: A; causal: bool = True; unused_causal_prefix_topk: int = 0; "
     "skip_causal_future_store: bool = False; causal_q_offset: int = -1; "
     "compress_ratio: int = 1", True, "A",
     "DeepSeek-V4-Flash lightning-indexer relevance scores (steel GEMM):", "args"),
    ("dsa_topk_indices",
     "scores: A; topk: int; bucketed: bool = False; causal_valid_prefix: bool = False; "
     "q_offset: int = -1; compress_ratio: int = 1",
     True, "A", "Per-row top-k arg-select over 16-bit float scores (2-pass radix", "args"),
    ("dsa_indexer_score_decode", "queries, keys, weights: A; q_offset, ratio: int", True, "A",
     "Decode-width lightning-indexer scores, fused:", "args"),
    ("dsa_indexer_qat", "x: A", True, "A",
     "DeepSeek-V4-Flash indexer activation QAT round-trip, fused: the", "args"),
    ("dsa_kv_qat", "x: A; n_rot: int", True, "A",
     "DeepSeek-V4-Flash main-attention KV QAT round-trip, fused: the", "args"),
    ("moe_glu_gather_zq",
     "x, gate_w, up_w: A; zorq_type: str; indices: A; act: str = 'silu'; limit: float = 0.0",
     True, "A", "Fused MoE GLU gather for block-quantized expert stacks: gate and up expert", "args"),
    ("gather_qmv_zq", "x, w: A; zorq_type: str; indices: A", True, "A",
     "Gathered matvec for block-quantized expert stacks (the MoE down projection).", "args"),
    ("moe_glu_gather_shexp_zq",
     "x, gate_w, up_w, shexp_gate_w, shexp_up_w: A; zorq_type: str; indices: A; "
     "act: str = 'silu'; shexp_zorq_type: str = ''", True, "A",
     "moe_glu_gather_zq with the block's shared expert folded in as one", "args"),
    ("gather_qmv_mix_zq",
     "x, w, shexp_w: A; zorq_type: str; indices, scores: A; shexp_zorq_type: str = ''",
     True, "A", "Gathered down projection with the routing mix folded in: every slot", "args"),
    ("gather_qmv_mix_ns_zq", "x, w: A; zorq_type: str; indices, scores: A", True, "A",
     "Gathered down projection with the routing mix folded in, no shared", "args"),
    ("moe_router_topk",
     "logits: A; top_k: int; norm_topk_prob: bool = True; shared_gate: bool = True; "
     "per_expert_scale, bias: A?; scoring: str = 'softmax'; scale: float = 1.0",
     True, "list[A]",
     "Router top-k in one dispatch: f32 scoring over the first E columns", "args"),
    ("add_rmsnorm", "h, residual, weight: A; eps: float; scale: A?", True, "A",
     "Fused post-norm residual: (residual + rms_norm(h, weight)) * scale", "args"),
    ("rmsnorm_multi3", "x, w0, w1, w2: A; eps: float", True, "list[A]",
     "Three rms_norms of one tensor in one dispatch, sharing the", "args"),
    ("rmsnorm2_add", "a, wa, b, wb: A; eps: float", True, "A",
     "Fused branch merge: rms_norm(a, wa) + rms_norm(b, wb) in one", "args"),
    ("gather_qmm",
     "x, w, scales: A; zorq_type: str; lhs_indices, rhs_indices: A?; transpose: bool = True; "
     "sorted_indices: bool = False", True, "A",
     "Gather (mixture-of-experts) quantized matmul for GGUF block-quantized weights.", "args"),
    ("expert_tile_map", "indices: A; n_experts: int", True, "list[A]",
     "Build the gather_qmm_seg tile map from expert-sorted routing indices,", "args"),
    ("gather_qmm_seg", "x, w, scales: A; zorq_type: str; map, counts: A", True, "A",
     "Segment-walking gather GEMM for expert-sorted MoE prefill.", "args"),
    ("quantize", "w: A; zorq_type: str; imatrix: A?", True, "list[A]",
     "Encode a float weight tensor into GGUF wire bytes (on the CPU, or with Metal).", "args"),
    ("load_gguf", "path: str | os.PathLike; zero_copy: bool = True", False, "tuple",
     "Load a GGUF file's tensors and metadata directly from gguflib's mmap.", "args"),
    ("zero_copy_view_count", "", False, "int",
     "Number of live zero-copy GGUF tensor views (registered mmap ranges).", ONE),
    ("verify_zero_copy_views", "items: list; no_alias: Seq[str] = []", False, "list[str]",
     "Check (name, array) pairs against the live zero-copy GGUF mappings.", "args"),
    ("arena_alloc", "shape: Seq[int]", False, "tuple",
     "Allocate a page-aligned host buffer wrapped zero-copy as a Metal", "text"),
    ("shared_event_create", "", False, "int",
     "Create a process-wide shared event (signaled value 0; an MTLSharedEvent on Apple, a host "
     "event on Linux); returns an opaque handle for the other shared_event_*/event_* calls.", ONE),
    ("shared_event_destroy", "handle: int", False, "None",
     "Release a shared event. Live command buffers keep their own reference; encoding against a "
     "destroyed handle throws. A shared_event_wait on the handle in another thread returns True if "
     "the value set last before the destroy reaches its target, and otherwise ends with ValueError "
     "naming the handle.", ONE),
    ("shared_event_set", "handle, value: int", False, "None",
     "Host-side signal: set the event's value. Releases any encoded event_wait on a value <= the "
     "one set; setting 2**64 - 1 is the poison that un-wedges every wait on the event (watchdog "
     "recovery).", ONE),
    ("shared_event_read", "handle: int", False, "int",
     "Current signaled value of the event (non-blocking).", ONE),
    ("shared_event_wait", "handle, value: int; timeout_ms: int = -1", False, "bool",
     "Block the calling thread until the event reaches ``value``; releases the GIL. "
     "``timeout_ms < 0`` waits forever. Returns False on timeout. Ctrl-C (SIGINT) interrupts the "
     "wait with KeyboardInterrupt; destroying the handle meanwhile raises ValueError naming it, "
     "unless the value set before the destroy reaches ``value``.",
     ONE),
    ("event_signal", "x: A; handle, value: int", True, "A",
     "Identity op on ``x`` that encodes an MTLSharedEvent signal at its", "text"),
    ("event_wait", "x: A; handle, value: int", True, "A",
     "Identity op on ``x`` that encodes an MTLSharedEvent wait at its", "text"),
]


def _params(spec):
    """'x, w: A; t: bool = True' -> ['x', 'w', 't'], 'x: mlx.core.array, ..., t: bool = True'."""
    names, parts = [], []
    for group in filter(None, (g.strip() for g in spec.split(";"))):
        group_names, kind = group.split(": ", 1)
        kind = TYPES.get(kind, kind)
        kind = re.sub(r"^(A|Seq\[\w+\])( = .*)$", lambda m: TYPES[m[1]] + m[2], kind)
        for n in group_names.split(", "):
            names.append(n)
            parts.append(f"{n}: {kind}")
    return names, ", ".join(parts)


def test_table_covers_the_module_in_order():
    assert [row[0] for row in TABLE] == [n for n in vars(_ext) if not n.startswith("__")]


@pytest.mark.parametrize("name,params,stream,result,first,layout", TABLE, ids=[r[0] for r in TABLE])
def test_signature_and_docstring(name, params, stream, result, first, layout):
    fn = getattr(_ext, name)
    names, rendered = _params(params)
    sig = f"{name}({rendered}{STREAM if stream else ''}) -> {TYPES.get(result, result)}"
    head, doc = fn.__doc__.split("\n\n", 1)
    assert head == sig

    if layout == ONE:
        assert doc == first
        return
    # Multi-line: every line indented by eight spaces, closing on a newline and six spaces.
    assert doc.endswith("\n      ") and not doc.endswith("\n\n      ")
    lines = doc.split("\n")[:-1]
    assert all(not ln or re.match(r" {8}\S| {12,}\S", ln) for ln in lines), doc
    assert lines[0] == " " * 8 + first
    assert not re.search(r"^ +stream \(", doc, re.M)  # stream is never documented
    if layout == "text":
        assert "Args:" not in doc and "Returns:" not in doc
        return
    # Summary, then one Args entry per parameter in order, then Returns.
    args_at, returns_at = lines.index(" " * 8 + "Args:"), lines.index(" " * 8 + "Returns:")
    assert 0 < args_at < returns_at and lines[args_at - 1] == lines[returns_at - 1] == ""
    entries = lines[args_at + 1:returns_at - 1]
    documented = [m[1] for m in (re.match(r" {12}(\w+) \(.+?\): \S", ln) for ln in entries) if m]
    assert documented == names
    assert all(re.match(r" {12}\w+ \(| {16}\S", ln) for ln in entries), entries
    assert lines[returns_at + 1:] and all(re.match(r" {12,}\S", ln) for ln in lines[returns_at + 1:])


def test_defaults_that_need_care():
    defaults = {n: getattr(_ext, n).__nb_signature__[0][2] for n in
                ("moe_glu_gather", "verify_zero_copy_views", "shared_event_wait")}
    alpha = defaults["moe_glu_gather"][0]
    assert type(alpha) is float and alpha == 1.7020000219345093  # single-precision 1.702
    no_alias = defaults["verify_zero_copy_views"][0]
    assert type(no_alias) is list and no_alias == []
    # One list, made at registration, shared by every call.
    assert _ext.verify_zero_copy_views.__nb_signature__[0][2][0] is no_alias
    assert defaults["shared_event_wait"] == (-1,)
