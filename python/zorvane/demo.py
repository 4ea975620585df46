"""zorvane demo: python -m zorvane.demo"""

import sys
import time

import mlx.core as mx
import numpy as np

import zorvane


def weight_matrix(rows, cols, seed=0):
    """A float32 weight matrix with a few loud columns, as real layers have,
    and an importance vector (mean squared activation per column)."""
    rng = np.random.default_rng(seed)
    col_scale = np.exp(0.5 * rng.standard_normal(cols)).astype(np.float32)
    col_scale[rng.choice(cols, cols // 64, replace=False)] *= 8
    w = (0.02 * rng.standard_normal((rows, cols)) * col_scale).astype(np.float32)
    importance = np.exp(rng.standard_normal(cols)).astype(np.float32)
    return w, importance


def encode_and_measure(w, importance, codec, steer):
    """Quantize, decode with zorvane, and return (bits per weight, relative RMSE,
    importance-weighted relative RMSE, seconds)."""
    t0 = time.perf_counter()
    wq, scales = zorvane.quantize(mx.array(w), codec, mx.array(importance) if steer else None,
                                  stream=mx.cpu)
    mx.eval(wq)
    seconds = time.perf_counter() - t0
    back = np.array(zorvane.dequantize(wq, scales, codec, mx.float32, stream=mx.cpu))
    err = (back.astype(np.float64) - w) ** 2
    rel = np.sqrt(err.mean() / np.mean(w.astype(np.float64) ** 2))
    weighted = np.sqrt((err * importance).sum() / ((w.astype(np.float64) ** 2) * importance).sum())
    return 8 * wq.nbytes / w.size, rel, weighted, seconds


def quantize_report(rows=256, cols=4096):
    w, importance = weight_matrix(rows, cols)
    print(f"\nquantize a {rows}x{cols} float32 weight matrix, decode it back:")
    print(f"  {'codec':8} {'bits/w':>7} {'rel.RMSE':>9} {'weighted':>9} {'+imatrix':>9} {'encode':>9}")
    for codec in zorvane.codecs():
        rows_out = {}
        for steer in (False, True):
            try:
                rows_out[steer] = encode_and_measure(w, importance, codec, steer)
            except (RuntimeError, ValueError):
                rows_out[steer] = None  # no encoder in this build, or an imatrix is required
        plain, steered = rows_out[False], rows_out[True]
        if plain is None and steered is None:
            print(f"  {codec:8} {'(no encoder in this build)':>36}")
            continue
        ref = plain or steered
        rel = f"{plain[1]:9.5f}" if plain else f"{'-':>9}"
        weighted = f"{plain[2]:9.5f}" if plain else f"{'-':>9}"
        print(f"  {codec:8} {ref[0]:7.4g} {rel} {weighted} {steered[2]:9.5f} "
              f"{w.nbytes / 1e6 / ref[3]:6.0f} MB/s")
    print("  rel.RMSE: RMS error over RMS weight; weighted: the same weighted by the"
          " importance vector,\n  without and with that vector steering the encoder.")


def main(argv):
    print("zorvane codecs:")
    for name in zorvane.codecs():
        print(f"  {name}")
    quantize_report()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
