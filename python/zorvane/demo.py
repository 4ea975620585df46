"""zorvane demo.

    python -m zorvane.demo               quantize a weight matrix into every codec that has an
                                         encoder, write them to a GGUF file, load it zero-copy and
                                         multiply on the CPU: bits per weight, error, speed
    python -m zorvane.demo FILE.gguf     list a GGUF file's tensors, codecs and metadata and run a
                                         product on one block-quantized tensor
    python -m zorvane.demo --help        print this text (also -h, wherever it stands)

Any other option (any argument starting with "-"), or more than one file, is refused; name a
file that starts with "-" as ./-x.
"""

import os
import sys
import tempfile
import time

import mlx.core as mx
import numpy as np

import zorvane

# Weights per block and bytes per block of each codec, to size rows from wire bytes.
BLOCKS = {"q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144), "q5_k": (256, 176),
          "q6_k": (256, 210), "q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22),
          "q5_1": (32, 24), "q8_0": (32, 34), "iq4_nl": (32, 18), "iq4_xs": (256, 136),
          "iq3_s": (256, 110), "iq3_xxs": (256, 98), "iq2_xxs": (256, 66), "iq2_xs": (256, 74),
          "iq2_s": (256, 82), "iq1_s": (256, 50), "iq1_m": (256, 56)}

PLACEHOLDER = mx.array([0], dtype=mx.uint8)  # the scales argument the kernels ignore


def weight_matrix(rows, cols, seed=0):
    """A float32 weight matrix with a few loud columns, as real layers have, and an
    importance vector (mean squared activation per column)."""
    rng = np.random.default_rng(seed)
    col_scale = np.exp(0.5 * rng.standard_normal(cols)).astype(np.float32)
    col_scale[rng.choice(cols, cols // 64, replace=False)] *= 8
    w = (0.02 * rng.standard_normal((rows, cols)) * col_scale).astype(np.float32)
    importance = np.exp(rng.standard_normal(cols)).astype(np.float32)
    return w, importance


def time_ms(fn, reps=10):
    mx.eval(fn())
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        mx.eval(fn())
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def rel_rms(a, ref, weight=None):
    err = (np.asarray(a, dtype=np.float64) - ref) ** 2
    if weight is None:
        return float(np.sqrt(err.mean() / np.mean(ref ** 2)))
    return float(np.sqrt((err * weight).sum() / ((ref ** 2) * weight).sum()))


def encode_all(w, importance):
    """{codec: (wire bytes as numpy, seconds)} for every codec this build can encode."""
    out = {}
    w_mx, imat = mx.array(w), mx.array(importance)
    for codec in zorvane.codecs():
        try:
            t0 = time.perf_counter()
            wq, _ = zorvane.quantize(w_mx, codec, imat, stream=mx.cpu)
            mx.eval(wq)
            out[codec] = (np.array(wq), time.perf_counter() - t0)
        except (RuntimeError, ValueError):
            pass  # no encoder for this codec in this build
    return out


def write_gguf(path, encoded, shape):
    import gguf

    writer = gguf.GGUFWriter(path, "zorvane-demo")
    writer.add_string("general.name", "zorvane demo weights")
    writer.add_array("zorvane.demo.shape", list(shape))
    for codec, (wire, _) in encoded.items():
        writer.add_tensor(f"demo.{codec}.weight", wire, raw_dtype=gguf.GGMLQuantizationType[codec.upper()])
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def synthetic(rows=1024, cols=4096, m=4):
    w, importance = weight_matrix(rows, cols)
    w64 = w.astype(np.float64)
    x = np.random.default_rng(1).standard_normal((m, cols)).astype(np.float32)
    ref = x.astype(np.float64) @ w64.T
    print(f"\nweight matrix {rows} x {cols} float32 ({w.nbytes / 2**20:.0f} MiB), "
          f"activations {m} x {cols}, importance vector steering the encoders")

    encoded = encode_all(w, importance)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.gguf")
        write_gguf(path, encoded, w.shape)
        arrays, codecs, metadata, shapes = zorvane.load_gguf(path)
        mx.eval(list(arrays.values()))
        print(f"wrote {os.path.getsize(path) / 2**20:.1f} MiB of GGUF, loaded {len(shapes)} tensors "
              f"({zorvane.zero_copy_view_count()} zero-copy views of the file mapping)")

        x_mx = mx.array(x)
        w_mx = mx.array(w)
        t_f32 = time_ms(lambda: mx.matmul(x_mx, w_mx.T))
        print(f"float32 matmul: {t_f32:.2f} ms\n")
        print(f"  {'codec':8} {'bits/w':>7} {'w err':>8} {'weighted':>8} {'y err':>8} "
              f"{'encode':>10} {'matmul':>9} {'vs f32':>7}")
        for codec, (wire, seconds) in encoded.items():
            name = f"demo.{codec}.weight"
            wq = arrays[name]
            assert codecs[name] == codec and tuple(shapes[name]) == (cols, rows)  # GGUF order, innermost first
            back = np.array(zorvane.dequantize(wq, PLACEHOLDER, codec, dtype=mx.float32))
            y = zorvane.quantized_matmul(x_mx, wq, PLACEHOLDER, codec)
            y = np.array(y.astype(mx.float32))
            t = time_ms(lambda: zorvane.quantized_matmul(x_mx, wq, PLACEHOLDER, codec))
            print(f"  {codec:8} {8 * wire.nbytes / w.size:7.3f} {rel_rms(back, w64):8.5f} "
                  f"{rel_rms(back, w64, importance):8.5f} {rel_rms(y, ref):8.5f} "
                  f"{w.nbytes / 1e6 / seconds:6.0f} MB/s {t:6.2f} ms {t_f32 / t:6.2f}x")
        del arrays, wq
    skipped = [c for c in zorvane.codecs() if c not in encoded]
    print("\n  w err: relative RMS error of the decoded weights; weighted: the same weighted by the"
          "\n  importance vector; y err: relative RMS error of the product against float64 (x float32,"
          "\n  rounded to bfloat16 and, with at most 16 rows, to 8-bit integers per block unless"
          "\n  ZQ_CPU_NEON=0).")
    if skipped:
        print(f"  no encoder in this build for: {', '.join(skipped)}")


def dtype_name(dtype):
    return str(dtype).rsplit(".", 1)[-1]  # mlx.core.float32 -> float32


def inspect(path):
    arrays, codecs, metadata, shapes = zorvane.load_gguf(path)
    print(f"\n{path}: {len(shapes)} tensors, {len(metadata)} metadata keys")
    for key, value in list(metadata.items())[:40]:
        text = repr(value)
        print(f"  {key} = {text[:96] + ' ...' if len(text) > 100 else text}")
    if len(metadata) > 40:
        print(f"  ... {len(metadata) - 40} more")
    print("tensors (shapes outermost first, in the arrays' axis order; a block-quantized "
          "tensor's last dim in weights, its array's in bytes):")
    for name, shape in list(shapes.items())[:60]:
        kind = codecs.get(name) or (dtype_name(arrays[name].dtype) if name in arrays else "?")
        print(f"  {name:48} {kind:10} {tuple(reversed(shape))}")
    if len(shapes) > 60:
        print(f"  ... {len(shapes) - 60} more")
    runnable = [n for n, c in codecs.items() if c in BLOCKS and arrays[n].ndim == 2]
    if not runnable:
        print("no 2-D block-quantized tensor to run a product on")
        return
    name = runnable[0]
    codec, w = codecs[name], arrays[name]
    per_block, block_bytes = BLOCKS[codec]
    k = w.shape[-1] // block_bytes * per_block
    x = mx.random.normal((1, k), key=mx.random.key(0))
    y = zorvane.quantized_matmul(x, w, PLACEHOLDER, codec)
    t = time_ms(lambda: zorvane.quantized_matmul(x, w, PLACEHOLDER, codec), reps=3)
    print(f"product with {name} ({codec}, {w.shape[0]} x {k}): output {tuple(y.shape)} in "
          f"{t:.2f} ms; first values {np.array(y.astype(mx.float32))[0, :4]}")


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv):
        print(__doc__.strip())
        return 0
    # As scripts/demo.sh: every argument starting with "-" ("-" alone too) is an option, and an
    # unknown one is refused before the count of files is looked at.
    refusal = next((f"unknown option {arg}" for arg in argv if arg.startswith("-")), None)
    if refusal is None and len(argv) > 1:
        refusal = f"expected at most one GGUF file, got {' '.join(argv)}"
    if refusal:
        print(f"zorvane.demo: {refusal} (see --help)", file=sys.stderr)
        return 2
    mx.set_default_device(mx.cpu)
    print("zorvane codecs:", ", ".join(zorvane.codecs()))
    try:
        if argv:
            inspect(argv[0])
        else:
            synthetic()
    except Exception as e:  # the library's messages say what went wrong; no traceback
        print(f"zorvane.demo: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
