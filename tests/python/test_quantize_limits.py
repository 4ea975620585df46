"""Values a codec cannot hold. Each codec has a largest magnitude it encodes (its float16
scales overflow beyond it, or its searches' sums of products do); NaN and the infinities have
no encoding. quantize refuses a row holding such a value with an error naming the codec, the
row, the value and the limit, the README's table gives the limits, and every row within them
keeps the bytes of the block encoders (called directly through the test shim, as before the
check existed).

A refusal is raised inside MLX's stream work; after such a failure MLX sometimes never runs
later work (see the README's limits of MLX). The refusals therefore run in a child process
under a timeout, every evaluation and every read on a stream of its own."""
import ctypes
import json
import pathlib
import re
import subprocess
import sys
import textwrap

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from conftest import ROOT
from zqshim import lib, ptr

BLOCK = {"q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22), "q5_1": (32, 24),
         "q8_0": (32, 34), "q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144),
         "q5_k": (256, 176), "q6_k": (256, 210), "iq4_nl": (32, 18), "iq4_xs": (256, 136),
         "iq2_xxs": (256, 66), "iq2_xs": (256, 74), "iq2_s": (256, 82), "iq3_xxs": (256, 98),
         "iq3_s": (256, 110), "iq1_s": (256, 50), "iq1_m": (256, 56)}
NEEDS_IMATRIX = {"iq2_xxs", "iq2_xs", "iq1_s"}
K = 512


def readme_limits():
    """{codec: (without an importance vector, with one)} from the README's table."""
    text = (ROOT / "README.md").read_text()
    rows = re.findall(r"^\| `(\w+)` \| ([\d.e+]+|required) \| ([\d.e+]+) \|$", text, re.M)
    return {c: (None if p == "required" else np.float32(p), np.float32(w)) for c, p, w in rows}


LIMITS = readme_limits()
CASES = [(c, weighted) for c in BLOCK for weighted in (False, True)
         if weighted or c not in NEEDS_IMATRIX]


def importance():
    return np.exp(np.random.default_rng(3).standard_normal(K)).astype(np.float32)


def shim_bytes(codec, x, imatrix):
    """The block encoders' own bytes for x, without the operation's check."""
    wpb, bpb = BLOCK[codec]
    out = np.zeros(x.size // wpb * bpb, np.uint8)
    f = lib().zq_shim_quantize
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                  ctypes.c_void_p, ctypes.c_size_t]
    im = None if imatrix is None else ptr(imatrix)
    assert f(codec.encode(), ptr(x), 0, ptr(out), x.size, im, K) == 0
    return out.reshape(x.shape[0], -1)


def quantize(codec, x, imatrix):
    im = None if imatrix is None else mx.array(imatrix)
    return np.array(zorvane.quantize(mx.array(x), codec, im)[0])


def decode(codec, wq):
    return np.array(zorvane.dequantize(mx.array(wq), mx.array([0], mx.uint8), codec,
                                       dtype=mx.float32)).astype(np.float64)


def rows_at(a):
    """Rows whose largest magnitude is a: spikes among ones, whole rows at +-a, signs
    alternating, a ramp, and Gaussian values."""
    rng = np.random.default_rng(1)
    rows = np.ones((7, K), np.float32)
    rows[0, 3] = a
    rows[1, 3] = -a
    rows[2] = a
    rows[3] = -a
    rows[4] = np.where(np.arange(K) % 2, -a, a)
    rows[5] = np.linspace(-a, a, K, dtype=np.float32)
    g = rng.standard_normal(K)
    rows[6] = (g / np.abs(g).max() * np.float64(a)).astype(np.float32)
    rows[6, np.argmax(np.abs(g))] = np.float32(a) * np.sign(g[np.argmax(np.abs(g))])
    return rows


def test_readme_table_lists_every_encodable_codec():
    encodable = [c for c in zorvane.codecs() if c in BLOCK]
    assert sorted(LIMITS) == sorted(encodable) == sorted(BLOCK)
    for c, (plain, weighted) in LIMITS.items():
        assert (plain is None) == (c in NEEDS_IMATRIX), c
        # Only iq1_m cannot hold every finite float16 value: its super-scale can exceed the
        # block's largest magnitude.
        floor = 45000 if c == "iq1_m" else 65504
        assert weighted > floor and (plain is None or plain > floor), c


@pytest.mark.parametrize("codec,weighted", CASES)
def test_rows_at_the_limit_keep_their_bytes_and_decode_within_the_codec_error(codec, weighted):
    limit = LIMITS[codec][1 if weighted else 0]
    im = importance() if weighted else None
    x = rows_at(limit)
    got = quantize(codec, x, im)
    assert np.array_equal(got, shim_bytes(codec, x, im))
    back = decode(codec, got)
    assert np.isfinite(back).all()
    # The same rows scaled down by 16 encode with every float16 field in its ordinary range:
    # at the limit the error is that error scaled up, give or take the searches' choices.
    small = (x / np.float32(16)).astype(np.float32)
    small_back = decode(codec, quantize(codec, small, im)) * 16
    err = np.sqrt(np.mean((back - x) ** 2, axis=1))
    err_small = np.sqrt(np.mean((small_back - x) ** 2, axis=1))
    assert (err <= 1.5 * err_small + 1e-6 * limit).all(), (err / err_small)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_tiny_values_keep_their_bytes(dtype):
    # Below float16's smallest scale the blocks round to zero or to the smallest subnormal
    # scale: ordinary rounding, kept.
    x = np.random.default_rng(2).standard_normal((4, K)).astype(np.float32)
    x[0] *= np.float32(1e-9)
    x[1] *= np.float32(1e-30)
    x[2] = 0
    x[3, :] = np.float32(1e-44)
    x = x.astype(dtype).astype(np.float32)
    for codec, weighted in CASES:
        im = importance() if weighted else None
        assert np.array_equal(quantize(codec, x, im), shim_bytes(codec, x, im)), (codec, weighted)


CHILD = textwrap.dedent(r"""
    import json, os, re, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    codec, limits, K = sys.argv[1], json.loads(sys.argv[2]), 512
    NONE = mx.array([0], mx.uint8)
    im_values = np.exp(np.random.default_rng(3).standard_normal(K)).astype(np.float32)
    rng = np.random.default_rng(4)

    def report(**line):
        print(json.dumps(line), flush=True)

    def attempt(x, im):
        s = mx.new_stream(mx.cpu)
        wq = zq.quantize(mx.array(x), codec, None if im is None else mx.array(im), stream=s)[0]
        try:
            mx.eval(wq)
            return wq, None
        except RuntimeError as e:
            return wq, str(e)

    def read(wq):
        # What a caller reads from a refused node, on streams that never saw the failure. Now
        # and then MLX has not counted the node as evaluated when the error reaches the
        # caller: it is then computed again, and refused again.
        try:
            mx.eval(wq)
        except RuntimeError:
            return None, None
        raw = np.array(wq)
        back = np.array(zq.dequantize(wq, NONE, codec, dtype=mx.float32,
                                      stream=mx.new_stream(mx.cpu)))
        return raw, back

    clean = rng.standard_normal((3, K)).astype(np.float32)
    for weighted, limit in limits:
        im = im_values if weighted else None
        before = np.array(attempt(clean, im)[0])
        above = float(np.nextafter(np.float32(limit), np.float32(np.inf)))
        for name, row, col, value in [("beyond", 1, 5, above), ("-beyond", 0, 300, -above),
                                      ("nan", 0, 7, float("nan")), ("inf", 0, 8, float("inf")),
                                      ("-inf", 0, 9, float("-inf")), ("nan later", 2, 511, float("nan"))]:
            x = clean.copy()
            x[row, col] = value
            wq, error = attempt(x, im)
            raw, back = read(wq)
            after = np.array(attempt(clean, im)[0])
            report(weighted=weighted, case=name, row=row, col=col, error=error,
                   again=raw is None,
                   poisoned=raw is not None and bool((raw == 0xFF).all()),
                   nan=back is not None and bool(np.isnan(back).all()),
                   after=bool(np.array_equal(after, before)))
    # Other input types and more leading axes.
    weighted, limit = limits[-1]
    im = im_values if weighted else None
    # Read through a dequantize built on the refused node, unevaluated: the error or NaN.
    x = clean.copy()
    x[0, 0] = np.nan
    s = mx.new_stream(mx.cpu)
    wq = zq.quantize(mx.array(x), codec, None if im is None else mx.array(im), stream=s)[0]
    try:
        back = np.array(zq.dequantize(wq, NONE, codec, dtype=mx.float32, stream=s))
        report(case="chained", error=None, nan=bool(np.isnan(back).all()))
    except RuntimeError as e:
        report(case="chained", error=str(e), nan=None)
    x = clean.astype(np.float16)
    x[1, 2] = np.inf
    wq, error = attempt(x, im)
    report(case="float16 inf", error=error)
    xb = np.concatenate([clean, clean]).reshape(2, 3, K)
    xb[1, 2, 40] = np.float32(limit) * 2
    wq, error = attempt(mx.array(xb).astype(mx.bfloat16), im)
    report(case="bfloat16 3-d", error=error)
    os._exit(0)
""")


def run_child(code, *args):
    """The JSON lines a child process running `code` printed; it must end in time, and well."""
    try:
        r = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                           timeout=240)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung: {e.stdout!r} {e.stderr!r}")
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def child(codec):
    limits = [(w, float(LIMITS[codec][1 if w else 0])) for w in (False, True)
              if w or codec not in NEEDS_IMATRIX]
    return run_child(CHILD, codec, json.dumps(limits))


MESSAGE = re.compile(r"^\[zorvane\.quantize\] codec '(\w+)' cannot hold row (\d+)( \(index \(([\d, ]+)\)\))?: "
                     r"its value at column (\d+) is (\S+); the largest magnitude (\w+) encodes"
                     r"( with an importance vector)? is (\S+)\.$")


def parse(error):
    m = MESSAGE.match(error or "")
    assert m, error
    return m


@pytest.mark.parametrize("codec", list(BLOCK))
def test_values_beyond_the_limit_nan_and_infinities_are_refused(codec):
    lines = child(codec)
    cases = [l for l in lines if "weighted" in l]
    assert len(cases) == 6 * (1 if codec in NEEDS_IMATRIX else 2)
    for l in cases:
        limit = LIMITS[codec][1 if l["weighted"] else 0]
        m = parse(l["error"])
        assert m[1] == m[7] == codec and int(m[2]) == l["row"] and int(m[5]) == l["col"], l
        assert bool(m[8]) == l["weighted"], l
        assert np.float32(m[9]) == limit, l
        value = {"nan": "NaN", "nan later": "NaN", "inf": "inf", "-inf": "-inf"}.get(l["case"])
        if value:
            assert m[6] == value, l
        else:
            above = np.nextafter(limit, np.float32(np.inf))
            assert np.float32(m[6]) == (above if l["case"] == "beyond" else -above), l
        # Nothing passes for an encoding, and the process goes on quantizing.
        assert (l["again"] or (l["poisoned"] and l["nan"])) and l["after"], l
    chained, f16, b3 = [l for l in lines if "weighted" not in l]
    assert chained["nan"] or parse(chained["error"])[6] == "NaN", chained
    m = parse(f16["error"])
    assert (m[2], m[5], m[6]) == ("1", "2", "inf"), f16
    m = parse(b3["error"])
    assert (m[2], m[4], m[5]) == ("5", "1, 2", "40"), b3
    assert np.float32(m[6]) > LIMITS[codec][1], b3


# ---- Importance vectors ---------------------------------------------------------------------

WEIGHTED = [c for c in BLOCK if BLOCK[c][0] == 256 or c == "iq4_nl"]


def importance_kinds():
    """Importance vectors of every size a calibration run leaves: e^N(0,1), the same times 20,
    five entries of 1e6 among ones, constants of 75, 1e4 and 1e-30, and all zeros."""
    r = np.random.default_rng(5)
    e = np.exp(r.standard_normal(K)).astype(np.float32)
    five = np.ones(K, np.float32)
    five[r.choice(K, 5, replace=False)] = 1e6
    return {"e^N": e, "e^N x 20": e * np.float32(20), "five 1e6": five,
            "75": np.full(K, 75, np.float32), "1e4": np.full(K, 1e4, np.float32),
            "1e-30": np.full(K, 1e-30, np.float32), "zeros": np.zeros(K, np.float32)}


def near_constant_rows(codec, a, seed, n=6):
    """Rows of largest magnitude a whose sub-blocks are each nearly constant (within 0.1% to
    10%) and of one sign, the level (and in some rows the sign) varied per sub-block: the
    shape whose searches once wrote infinite minimums and lost their refinement."""
    sub = 16 if codec in ("q2_k", "q3_k", "q6_k", "iq2_xs", "iq2_s", "iq1_m") else 32
    r = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        u = np.repeat(r.uniform(.3, 1, K // sub), sub) * (1 - r.uniform(0, [.001, .01, .1][i % 3], K))
        if i % 2:
            u *= np.repeat(r.choice([-1, 1], K // sub), sub)
        rows.append(u / np.abs(u).max() * np.float64(a))
    return np.stack(rows).astype(np.float32)


# Blocks whose sub-block search once took a candidate of equal codes and stored an infinite
# minimum, well inside the limits: (sub-block size, largest magnitude, seed).
SEARCH_BLOCKS = {"q2_k": (16, 4e5, 970), "q4_k": (32, 1.5e6, 428), "q5_k": (32, 2e6, 143)}


def search_block_rows(codec):
    if codec not in SEARCH_BLOCKS:
        return np.zeros((0, K), np.float32)
    sub, amax, seed = SEARCH_BLOCKS[codec]
    r = np.random.default_rng(seed)
    u = np.repeat(r.uniform(.3, 1, 256 // sub), sub) * (1 - r.uniform(0, .03, 256))
    block = (u / u.max() * amax).astype(np.float32)
    return np.stack([np.concatenate([block, block]), np.concatenate([block, block / 16])])


def quantize_fresh(codec, x, im):
    """quantize on a stream of its own: a refusal here fails the test, and must not leave a
    stream that MLX no longer runs."""
    s = mx.new_stream(mx.cpu)
    wq = zorvane.quantize(mx.array(x), codec, None if im is None else mx.array(im), stream=s)[0]
    mx.eval(wq)
    return np.array(wq)


@pytest.mark.parametrize("codec", list(BLOCK))
def test_rows_at_and_below_the_limit_decode_within_the_rule(codec):
    # Every row at most at the limit encodes finite, with no all-zero block where its values
    # are not zero, and within 1.5 times of its error at 1/16 of the size: with and without
    # importance vectors of any size (the searches read each block's importance scaled into
    # one range, so its overall size cannot carry their sums away).
    kinds = {"none": None, **importance_kinds()} if codec in WEIGHTED else {"none": None}
    if codec in NEEDS_IMATRIX:
        del kinds["none"]
    for name, im in kinds.items():
        limit = LIMITS[codec][0 if im is None else 1]
        for f in (1.0, 0.83, 0.61, 0.37, 0.2):
            a = np.float32(limit * f)
            x = np.concatenate([rows_at(a), near_constant_rows(codec, a, int(f * 100))])
            if f == 1.0 and im is None:
                x = np.concatenate([x, search_block_rows(codec)])
            assert_within_the_rule(codec, x, im, a, (codec, name, f))


def assert_within_the_rule(codec, x, im, a, where):
    """quantize encodes the rows x of largest magnitude a (a refusal fails), and they decode
    finite, with no all-zero block where their values are not zero, and within 1.5 times of
    their error at 1/16 of the size."""
    wpb = BLOCK[codec][0]
    back = decode(codec, quantize_fresh(codec, x, im))
    assert np.isfinite(back).all(), where
    zero = (back.reshape(len(x), -1, wpb) == 0).all(axis=2)
    assert not (zero & (x.reshape(len(x), -1, wpb) != 0).any(axis=2)).any(), where
    small = (x / np.float32(16)).astype(np.float32)
    small_back = decode(codec, quantize_fresh(codec, small, im)) * 16
    err = np.sqrt(np.mean((back - x) ** 2, axis=1))
    err_small = np.sqrt(np.mean((small_back - x) ** 2, axis=1))
    assert (err <= 1.5 * err_small + 1e-6 * a).all(), (where, err / err_small)


# Blocks for which the searches once asked for a super-minimum beyond float16's range, and the
# operation refused the row, at the limit: a sub-block's small minimum fitted with code 1 or 3
# beside another's large one; with five heavy columns, a sub-block's fit resting on them with
# an offset many times its values, beyond what 63 steps of 65504 reach. (codec, seed of
# near_constant_block, with its importance vector)
ONCE_REFUSED = [("q2_k", 593576, False), ("q4_k", 6161, False), ("q5_k", 137776, False),
                ("q4_k", 466591, True), ("q5_k", 38381, True)]


def near_constant_block(codec, seed):
    """A block of largest magnitude 1 whose sub-blocks are each within 0.1% to 10% of a level
    of 5% to 100%, each of its own sign; and an importance vector of five entries of 1e6 among
    ones for it."""
    sub = 16 if codec == "q2_k" else 32
    r = np.random.default_rng(seed)
    level = np.repeat(r.uniform(.05, 1, 256 // sub), sub)
    sign = np.repeat(r.choice([-1.0, 1.0], 256 // sub), sub)
    u = sign * level * (1 - r.uniform(0, r.choice([.001, .003, .01, .03, .1]), 256))
    im = np.ones(256, np.float32)
    im[r.choice(256, 5, replace=False)] = 1e6
    return u / np.abs(u).max(), im


@pytest.mark.parametrize("codec,seed,weighted", ONCE_REFUSED)
def test_blocks_once_refused_within_the_limit_encode_within_the_rule(codec, seed, weighted):
    u, im = (np.tile(v, K // 256) for v in near_constant_block(codec, seed))
    limit = float(LIMITS[codec][1 if weighted else 0])
    for f in (1.0, 0.99):
        a = np.float32(limit * f)
        assert_within_the_rule(codec, (u * a).astype(np.float32)[None], im if weighted else None,
                               a, (codec, f))


# ---- Blocks fitted within float16 ---------------------------------------------------------------

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


def heavy_rows(codec, limit, seed, n=256):
    """n rows of 256 values at 50-100% of `limit`, with an importance vector whose ratios within
    the block reach 1e7 to 1e9: five columns of 1e7-1e9 among ones (odd seeds) or one column of
    1e6 among 1e-3 (even seeds). Rows of nearly constant sub-blocks, Gaussian rows clipped at a
    third of a standard deviation, or Gaussian rows, by seed."""
    r = np.random.default_rng(seed)
    sub, kind = (16 if codec == "q2_k" else 32), seed % 3
    if kind == 0:
        level = r.uniform(.05, 1, (n, 256 // sub, 1)) * r.choice([-1.0, 1.0], (n, 256 // sub, 1))
        spread = r.choice([.001, .003, .01, .03, .1], (n, 1, 1))
        u = (level * (1 - r.uniform(0, 1, (n, 256 // sub, sub)) * spread)).reshape(n, 256)
    elif kind == 1:
        u = np.clip(r.standard_normal((n, 256)) * 3, -1, 1)
    else:
        u = r.standard_normal((n, 256))
    u /= np.abs(u).max(axis=1, keepdims=True)
    x = (u * limit * r.uniform(0.5, 1.0, (n, 1))).astype(np.float32)
    if seed % 2:
        im = np.ones(256, np.float32)
        im[r.choice(256, 5, replace=False)] = 10.0 ** r.integers(7, 10)
    else:
        im = np.full(256, 1e-3, np.float32)
        im[r.integers(256)] = 1e6
    return x, im


def heavy_block(codec, seed, row):
    """One block of heavy_rows at the codec's limit with an importance vector, repeated to a row
    of K values, and its importance vector repeated alike."""
    x, im = heavy_rows(codec, float(LIMITS[codec][1]), seed)
    return np.tile(x[row], K // 256)[None], np.tile(im, K // 256)


def bounded_fixture():
    x = np.load(FIXTURES / "q2_k_bounded_block_x.npy")
    im = np.load(FIXTURES / "q2_k_bounded_block_importance.npy")
    return np.tile(x, K // 256)[None], np.tile(im, K // 256)


def saturated_block(seed, big):
    """A block of values at +-big but for a third of them in between (uniform values clipped),
    with one column of 1e9 among ones, each repeated to a row of K values."""
    r = np.random.default_rng(seed)
    x = (np.clip(r.uniform(-3, 3, 256), -1, 1) * np.float32(big)).astype(np.float32)
    im = np.ones(256, np.float32)
    im[r.integers(256)] = 1e9
    return np.tile(x, K // 256)[None], np.tile(im, K // 256)


def super_scales(codec, wq):
    """Each block's super-scale and super-minimum, as float."""
    at = 80 if codec == "q2_k" else 0
    b = wq.reshape(-1, BLOCK[codec][1])
    return [b[:, at + i:at + i + 2].copy().view(np.float16)[:, 0].astype(np.float64) for i in (0, 2)]


# Blocks whose best fit asks for a super-scale or super-minimum beyond float16's range, with
# importance ratios of 1e9 within the block. Searched again within float16, the first four
# were written 3.7 to 81 times farther from their values than the same rows at 1/16 of the
# size, the first decoding values 2.7 times the largest it was given, farther than zeros. The
# last, its heavy column at exactly -big, meets the rule only with the fit at 1/16 of its size
# scaled up (the one nearest within float16 misses that value by twice as much).
BOUNDED = {"q2_k fixture": ("q2_k", bounded_fixture), "q2_k 52/15": ("q2_k", 52, 15),
           "q2_k 64/154": ("q2_k", 64, 154), "q4_k 94/124": ("q4_k", 94, 124),
           "q2_k saturated": ("q2_k", lambda: saturated_block(138, 1.5e5))}


def rule_errors(codec, x, im):
    """Per row and per measure (unweighted, weighted by im): the RMS error of quantize's
    encoding, of the same rows at 1/16 of the size, and of zeros."""
    back = decode(codec, quantize_fresh(codec, x, im))
    small = decode(codec, quantize_fresh(codec, (x / np.float32(16)).astype(np.float32), im)) * 16
    x64 = x.astype(np.float64)
    out = []
    for m in (np.ones(x.shape[1]), im.astype(np.float64)):
        rms = lambda e: np.sqrt((m * e ** 2).sum(axis=1) / m.sum())  # noqa: E731
        out.append((rms(back - x64), rms(small - x64), rms(x64)))
    return out


@pytest.mark.parametrize("case", list(BOUNDED))
def test_blocks_fitted_within_float16_meet_the_rule_and_beat_zeros(case):
    codec, *how = BOUNDED[case]
    x, im = how[0]() if callable(how[0]) else heavy_block(codec, *how)
    # The block's fit asks for a field float16 cannot hold: at 1/16 of the size, one of its
    # super-scales is above 65504 / 16.
    small = quantize_fresh(codec, (x / np.float32(16)).astype(np.float32), im)
    assert max(s[0] for s in super_scales(codec, small)) * 16 >= 65520, case
    a = np.abs(x).max()
    for err, err_small, zeros in rule_errors(codec, x, im):
        assert (err <= 1.5 * err_small + 1e-6 * a).all(), (case, err / err_small)
        assert (err <= zeros).all(), (case, err / zeros)


REFUSED_CHILD = textwrap.dedent(r"""
    import json, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    codec, x, im = sys.argv[1], *(np.array(json.loads(a), np.float32) for a in sys.argv[2:])
    wq = zq.quantize(mx.array(x), codec, mx.array(im), stream=mx.new_stream(mx.cpu))[0]
    try:
        mx.eval(wq)
        print(json.dumps(None))
    except RuntimeError as e:
        print(json.dumps(str(e)))
""")


REFUSED_MESSAGE = re.compile(r"^\[zorvane\.quantize\] codec '(\w+)' cannot hold row 0: its block of "
                             r"columns 0 to 255 \(largest magnitude (\S+)\) needs a (scale|minimum) "
                             r"beyond float16's range\.$")


def test_a_block_no_fit_within_float16_holds_is_refused_as_its_fit_asked():
    # None of the fits within float16 that the encoder tries meets the rule for this block (one
    # column of 1e6 among 1e-3, 95% of the limit): it writes the super-scale its best fit asked
    # for, an infinity, and quantize refuses the row by it.
    x, im = heavy_block("q2_k", 274, 157)
    d, dmin = super_scales("q2_k", shim_bytes("q2_k", x, im))
    assert np.isinf(d).all() and np.isfinite(dmin).all()
    error, = run_child(REFUSED_CHILD, "q2_k", json.dumps(x.tolist()), json.dumps(im.tolist()))
    m = REFUSED_MESSAGE.match(error or "")
    assert m, error
    assert (m[1], np.float32(m[2]), m[3]) == ("q2_k", np.abs(x).max(), "scale"), error


@pytest.mark.parametrize("codec", WEIGHTED)
def test_importance_scaled_by_a_power_of_four_keeps_the_bytes(codec):
    # The searches' choices do not depend on the importance vector's overall size: scaled by
    # 4^j, from far below one to far above, it gives the same bytes, at ordinary sizes and
    # near the limit alike.
    r = np.random.default_rng(6)
    x = r.standard_normal((3, K)).astype(np.float32)
    x[1] *= np.float32(100)
    x[2] = near_constant_rows(codec, LIMITS[codec][1] * 0.9, 7, 1)[0]
    im = np.exp(r.standard_normal(K)).astype(np.float32)
    im[r.random(K) < .2] = 0
    want = quantize_fresh(codec, x, im)
    for j in (-45, -20, -3, 1, 4, 11, 40):
        got = quantize_fresh(codec, x, (im * np.float32(4.0 ** j)).astype(np.float32))
        assert np.array_equal(got, want), (codec, j)


def test_all_zero_importance_encodes_as_ones():
    # An importance vector (or a block of it) that is all zero states no preference: it
    # encodes as ones do, never as all-zero or NaN blocks.
    x = np.random.default_rng(8).standard_normal((2, K)).astype(np.float32)
    ones = np.ones(K, np.float32)
    half = np.exp(np.random.default_rng(9).standard_normal(K)).astype(np.float32)
    half[256:] = 0
    for codec in WEIGHTED:
        got = quantize_fresh(codec, x, np.zeros(K, np.float32))
        assert np.array_equal(got, quantize_fresh(codec, x, ones)), codec
        mixed = np.concatenate([half[:256], ones[:256]])
        assert np.array_equal(quantize_fresh(codec, x, half), quantize_fresh(codec, x, mixed)), codec


BAD_IMPORTANCE_CHILD = textwrap.dedent(r"""
    import json, os, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    codec, K = sys.argv[1], 512
    x = np.random.default_rng(4).standard_normal((3, K)).astype(np.float32)
    good = np.exp(np.random.default_rng(3).standard_normal(K)).astype(np.float32)

    def attempt(im):
        s = mx.new_stream(mx.cpu)
        wq = zq.quantize(mx.array(x), codec, mx.array(im), stream=s)[0]
        try:
            mx.eval(wq)
            return np.array(wq), None
        except RuntimeError as e:
            return None, str(e)

    before = attempt(good)[0]
    for col, value in [(5, float("nan")), (300, float("inf")), (511, float("-inf")),
                       (0, -1.0), (77, -1e-30)]:
        im = good.copy()
        im[col] = value
        s = mx.new_stream(mx.cpu)
        wq = zq.quantize(mx.array(x), codec, mx.array(im), stream=s)[0]
        try:
            mx.eval(wq)
            error = None
        except RuntimeError as e:
            error = str(e)
        try:
            mx.eval(wq)
            raw = np.array(wq)
            poisoned = bool((raw == 0xFF).all())
        except RuntimeError:
            poisoned = True  # counted as not evaluated and refused again
        after = attempt(good)[0]
        print(json.dumps(dict(col=col, value=repr(value), error=error, poisoned=poisoned,
                              after=after is not None and bool(np.array_equal(after, before)))),
              flush=True)
    os._exit(0)
""")

IMPORTANCE_MESSAGE = re.compile(r"^\[zorvane\.quantize\] codec '(\w+)' cannot use the importance "
                                r"vector: its value at column (\d+) is (\S+); importance values "
                                r"must be finite and not negative\.$")


@pytest.mark.parametrize("codec", list(BLOCK))
def test_bad_importance_values_are_refused_by_name(codec):
    lines = run_child(BAD_IMPORTANCE_CHILD, codec)
    assert len(lines) == 5
    for l in lines:
        m = IMPORTANCE_MESSAGE.match(l["error"] or "")
        assert m, l
        assert m[1] == codec and int(m[2]) == l["col"], l
        value = {"nan": "NaN", "inf": "inf", "-inf": "-inf"}.get(l["value"], l["value"])
        assert m[3] == value or np.float32(m[3]) == np.float32(float(l["value"])), l
        # Nothing passes for an encoding, and the process goes on quantizing the same bytes.
        assert l["poisoned"] and l["after"], l


# ---- The check of the written scales --------------------------------------------------------

# With every limit lifted (a switch of the test shim), a row past its codec's limit reaches the
# encoder, and only the check of the scales and minimums it wrote refuses it: (codec, largest
# magnitude, the field float16 cannot hold). From 1e7 on the legacy codecs' scales overflow,
# q4_k's and q5_k's minimums first, and at 1e10 every codec's scale.
WRITTEN = [(c, 1e10, "scale") for c in BLOCK] + [(c, 1e7, "minimum") for c in ("q4_k", "q5_k")]

LIFTED_CHILD = textwrap.dedent(r"""
    import ctypes, json, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    shim, cases, K = ctypes.CDLL(sys.argv[1]), json.loads(sys.argv[2]), 512
    im_values = np.exp(np.random.default_rng(3).standard_normal(K)).astype(np.float32)
    clean = np.random.default_rng(4).standard_normal((3, K)).astype(np.float32)

    def attempt(codec, x, im):
        s = mx.new_stream(mx.cpu)
        wq = zq.quantize(mx.array(x), codec, None if im is None else mx.array(im), stream=s)[0]
        try:
            mx.eval(wq)
            return np.array(wq), None
        except RuntimeError as e:
            # Read on a stream that never saw the failure; if MLX computes the node again, it
            # is refused again.
            try:
                mx.eval(wq)
                return np.array(wq), str(e)
            except RuntimeError:
                return None, str(e)

    for codec, amax, weighted, wpb in cases:
        im = im_values if weighted else None
        x = clean.copy()
        x[1, :wpb] *= np.float32(amax) / np.abs(x[1, :wpb]).max()
        before = attempt(codec, clean, im)[0]
        shim.zq_shim_lift_encode_limits(1)
        try:
            lifted = attempt(codec, clean, im)[0]
            raw, error = attempt(codec, x, im)
        finally:
            shim.zq_shim_lift_encode_limits(0)
        print(json.dumps(dict(codec=codec, weighted=weighted, error=error,
                              poisoned=raw is None or bool((raw == 0xFF).all()),
                              kept=bool(np.array_equal(before, lifted)),
                              limited=attempt(codec, x, im)[1])), flush=True)
""")

WRITTEN_MESSAGE = re.compile(r"^\[zorvane\.quantize\] codec '(\w+)' cannot hold row 1: its block "
                             r"of columns 0 to (\d+) \(largest magnitude (\S+)\) needs a "
                             r"(scale|minimum) beyond float16's range\.$")


def test_a_row_past_a_lifted_limit_is_refused_by_the_check_of_its_written_scales():
    from conftest import BUILD
    cases = [(c, amax, w, BLOCK[c][0]) for c, amax, _ in WRITTEN for w in (False, True)
             if w or c not in NEEDS_IMATRIX]
    shim = str(pathlib.Path(BUILD) / "testshim" / "libzq_testshim.so")
    lines = run_child(LIFTED_CHILD, shim, json.dumps(cases))
    assert len(lines) == len(cases)
    fields = {(c, amax): field for c, amax, field in WRITTEN}
    for (codec, amax, weighted, wpb), l in zip(cases, lines):
        m = WRITTEN_MESSAGE.match(l["error"] or "")
        assert m, l
        assert (m[1], int(m[2]), np.float32(m[3]), m[4]) == \
            (codec, wpb - 1, np.float32(amax), fields[codec, amax]), l
        # Nothing passes for an encoding; lifting the limit changes no other row's bytes; and
        # with the limit in place the scan refuses the row before it is encoded.
        assert l["poisoned"] and l["kept"], l
        assert parse(l["limited"])[1] == codec, l
