import pathlib
import re
import subprocess
import sys

import mlx.core as mx
import zorvane
from zorvane import _ext

NAMES = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
         "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"]


def test_codecs_and_doc():
    assert zorvane.codecs() == NAMES
    assert _ext.__doc__ == (
        "zorvane: MLX operations on GGUF block-quantized weights kept as wire bytes (the 19 codecs "
        "of codecs(): K-quant, legacy and IQ). dequantize, quantized_matmul, "
        "quantized_matmul_qmv_bias, gather_qmm, the RMSNorm variants and the event operations run "
        "on the CPU, and on Apple GPUs with Metal kernels; quantize encodes on the CPU, and the "
        "K-quant and legacy codecs also with Metal kernels on Apple GPUs; the fused attention, "
        "sparse-attention (dsa_*) and expert (moe_*, gather_qmv_*) kernels, expert_tile_map and "
        "gather_qmm_seg run only with Metal. load_gguf loads GGUF files zero-copy.")
    assert zorvane.__doc__ == _ext.__doc__  # what help(zorvane) shows
    assert f"the {len(NAMES)} supported codecs" in _ext.codecs.__doc__


def _run(code):
    # A child takes 0.3 s with the machine loaded; only a hang runs out the time.
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          timeout=120).stdout


def test_import_orders():
    # _ext may be imported before mlx.core: both join the binding domain "mlx".
    pkg = pathlib.Path(_ext.__file__).parent
    out = _run(f"import sys; sys.path.insert(0, {str(pkg)!r}); import _ext; "
               "assert 'mlx.core' not in sys.modules; import mlx.core; print(len(_ext.codecs()))")
    assert out.strip() == "19"
    out = _run("import mlx.core as mx, zorvane; print(zorvane.codecs())")
    assert out.strip() == str(NAMES)


def _nb_keys(path):
    data = pathlib.Path(path).read_bytes()
    return set(re.findall(rb"nanobind_system_[A-Za-z0-9_]+", data))


def test_same_nanobind_internals_as_mlx():
    # Arrays convert only when both modules share nanobind's internals record.
    mine = _nb_keys(_ext.__file__)
    theirs = _nb_keys(mx.__file__)
    assert mine and mine == theirs


TABLE = [
    "codecs", "metallib_dir", "metallib_loads", "cpu_neon_available", "nax_available",
    "nax_gather_enabled", "dequantize", "quantized_matmul", "quantized_matmul_qmv_bias",
    "sdpa_vector", "sdpa_decode_gqa", "sdpa_fa_verify", "moe_glu_gather", "gather_qmv_bias",
    "dsa_sparse_attention", "dsa_indexer_scores", "dsa_topk_indices", "dsa_indexer_score_decode",
    "dsa_indexer_qat", "dsa_kv_qat", "moe_glu_gather_zq", "gather_qmv_zq",
    "moe_glu_gather_shexp_zq", "gather_qmv_mix_zq", "gather_qmv_mix_ns_zq", "moe_router_topk",
    "add_rmsnorm", "rmsnorm_multi3", "rmsnorm2_add", "gather_qmm", "expert_tile_map",
    "gather_qmm_seg", "quantize", "load_gguf", "zero_copy_view_count", "verify_zero_copy_views",
    "arena_alloc", "shared_event_create", "shared_event_destroy", "shared_event_set",
    "shared_event_read", "shared_event_wait", "event_signal", "event_wait",
]


def test_module_holds_exactly_the_function_table_in_order():
    own = [n for n in vars(_ext) if not n.startswith("__")]
    assert own == TABLE
    assert [n for n in zorvane.__dict__ if n in TABLE] == TABLE  # the package re-exports them all


METAL_ONLY = {"sdpa_vector", "sdpa_decode_gqa", "sdpa_fa_verify", "moe_glu_gather", "gather_qmv_bias",
              "moe_glu_gather_zq", "gather_qmv_zq", "moe_glu_gather_shexp_zq", "gather_qmv_mix_zq",
              "gather_qmv_mix_ns_zq", "moe_router_topk", "dsa_sparse_attention", "dsa_indexer_scores",
              "dsa_topk_indices", "dsa_indexer_score_decode", "dsa_indexer_qat", "dsa_kv_qat",
              "expert_tile_map", "gather_qmm_seg"}


def test_docstrings_name_the_functions_without_a_cpu_evaluation():
    note = "On a machine without Metal, evaluating the result raises RuntimeError: there is no CPU implementation."
    documented = {n for n in vars(_ext) if not n.startswith("__")
                  and note in " ".join(getattr(_ext, n).__doc__.split())}
    assert documented == METAL_ONLY
