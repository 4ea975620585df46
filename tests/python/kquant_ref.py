"""numpy float32 rendering of the K-quant encoders: the three weighted scale
searches and the q2_k, q3_k, q4_k, q5_k and q6_k blocks, written from the
documented steps (every product and sum rounded to float32, sums in index
order). Finite inputs only. Rows of a 2-D array are independent groups."""

import numpy as np

F = np.float32


def seqsum(v):
    """Float32 sum over the last axis, in index order."""
    return np.cumsum(v, axis=-1, dtype=F)[..., -1]


def rint(v, lo=None, hi=None):
    r = np.rint(v).astype(F)
    if lo is not None:
        r = np.maximum(r, F(lo))
    if hi is not None:
        r = np.minimum(r, F(hi))
    return r


def running(x, better):
    """First element, replaced by a strictly `better` one, walking in order."""
    r = x[:, 0].copy()
    for i in range(1, x.shape[1]):
        r = np.where(better(x[:, i], r), x[:, i], r)
    return r


def qkx3(x, w, nmax, sound=True):
    """Scale and non-negative offset per row (x ~ scale * code - offset). A
    candidate of equal codes counts only where its offset falls back to zero,
    and none whose scale is not positive (unless `sound` is off)."""
    mn = np.minimum(running(x, np.less), F(0))
    mx = running(x, np.greater)
    flat = mx <= mn
    rng = np.where(flat, F(1), mx - mn)
    sum_w, sum_x = seqsum(w), seqsum(w * x)
    iscale = F(nmax) / rng
    scale = F(1) / iscale
    xm = x - mn[:, None]
    l = rint(iscale[:, None] * xm, 0, nmax)
    best = seqsum(w * np.square(scale[:, None] * l + mn[:, None] - x))
    chosen_min = mn.copy()
    for c in range(37):
        isc = (F(-0.9) + F(0.05) * F(c) + F(nmax)) / rng
        l = rint(isc[:, None] * xm, 0, nmax)
        sum_l, sum_l2, sum_xl = seqsum(w * l), seqsum(w * (l * l)), seqsum(w * l * x)
        D = sum_w * sum_l2 - sum_l * sum_l
        ts = (sum_w * sum_xl - sum_x * sum_l) / D
        tm = (sum_l2 * sum_x - sum_l * sum_xl) / D
        pos = tm > 0
        tm = np.where(pos, F(0), tm)
        ts = np.where(pos, sum_xl / sum_l2, ts)
        err = seqsum(w * np.square(ts[:, None] * l + tm[:, None] - x))
        spread = l.max(axis=1) > l.min(axis=1)
        take = (D > 0) & (err < best) & (((spread | pos) & (ts > 0)) | (not sound))
        best = np.where(take, err, best)
        scale = np.where(take, ts, scale)
        chosen_min = np.where(take, tm, chosen_min)
    return np.where(flat, F(0), scale), np.where(flat, -mn, -chosen_min)


def wide(v):
    """Float32 values as (mantissa, exponent): a product without float32's range."""
    m, e = np.frexp(np.asarray(v, F))
    return m.astype(F), e.astype(np.int64)


def wmul(a, b):
    """The product of two wide values, its mantissas' product rounded in float32."""
    m, e = wide(a[0] * b[0])
    return m, e + a[1] + b[1]


def wgreater(a, b):
    (am, ae), (bm, be) = a, b
    by_m = (am == 0) | (bm == 0) | ((am < 0) != (bm < 0))
    return np.where(by_m, am > bm, np.where(ae != be, (ae > be) == (am > 0), am > bm))


def qp(x, w, nmax, zero, sound=True):
    """Super-scale and code bytes per row of non-negative values."""
    mx = np.maximum(running(x, np.greater), F(0))
    silent = mx < F(zero)
    mx = np.where(silent, F(1), mx)
    iscale = F(nmax) / mx
    L = rint(iscale[:, None] * x, 0, nmax)
    best = seqsum(w * np.square(x - L * (F(1) / iscale)[:, None]))
    for s in (-4, -3, -2, -1, 1, 2, 3, 4):
        isc = (F(0.1) * F(s) + F(nmax)) / mx
        l = rint(isc[:, None] * x, hi=nmax)
        err = seqsum(w * np.square(x - l * (F(1) / isc)[:, None]))
        take = err < best
        best = np.where(take, err, best)
        iscale = np.where(take, isc, iscale)
    L = rint(iscale[:, None] * x, hi=nmax)
    scales, codes = np.zeros(len(x), F), np.zeros(x.shape, np.int64)
    for r in range(len(x)):
        if silent[r]:
            continue
        xr, wr = x[r], w[r]
        sumlx, suml2 = seqsum(wr * xr * L[r]), seqsum(wr * (L[r] * L[r]))
        code = L[r].astype(np.int64) & 255
        for _ in range(5):
            changed = False
            for i in range(len(xr)):
                cur = F(code[i])
                slx = sumlx - wr[i] * xr[i] * cur
                if not slx > 0:
                    continue
                sl2 = suml2 - wr[i] * (cur * cur)
                if not sl2 > 0:
                    continue
                new = min(F(nmax), np.rint(xr[i] * sl2 / slx))
                if new == cur:
                    continue
                slx_n = slx + wr[i] * xr[i] * new
                sl2_n = sl2 + wr[i] * (new * new)
                with np.errstate(over="ignore"):
                    lhs, rhs = suml2 * (slx_n * slx_n), (sumlx * sumlx) * sl2_n
                if sound and not (np.isfinite(lhs) and np.isfinite(rhs)):
                    # an overflowed product: decided as float32 decides at a smaller scale
                    a, b = wide(slx_n), wide(sumlx)
                    better = wgreater(wmul(wide(suml2), wmul(a, a)), wmul(wmul(b, b), wide(sl2_n)))
                else:
                    better = lhs > rhs
                if better:
                    code[i], sumlx, suml2, changed = int(new) & 255, slx_n, sl2_n, True
            if not changed:
                break
        codes[r] = code
        scales[r] = sumlx / suml2 if suml2 > 0 else F(0)
    return scales, codes


def qx16(x, w, nmax, sound=True):
    """Signed scale per row of 16 values; w None weighs each value by its square."""
    ax = np.abs(x)
    amax, mx = np.zeros(len(x), F), np.zeros(len(x), F)
    for i in range(16):
        take = ax[:, i] > amax
        amax = np.where(take, ax[:, i], amax)
        mx = np.where(take, x[:, i], mx)
    silent = amax < F(1e-30)
    mx = np.where(silent, F(1), mx)
    omega = x * x if w is None else w

    def fit(isc):
        l = rint(isc[:, None] * x, -nmax, nmax - 1)
        return seqsum(omega * x * l), seqsum(omega * (l * l))

    sumlx, suml2 = fit(-F(nmax) / mx)
    scale = np.where(suml2 > 0, sumlx / suml2, F(0))
    best = sumlx * scale
    for s in [*range(-9, 0), *range(1, 10)]:
        sumlx, suml2 = fit(-(F(nmax) + F(0.1) * F(s)) / mx)
        with np.errstate(over="ignore"):
            lhs, rhs = sumlx * sumlx, best * suml2
        a = wide(sumlx)
        scaled = wgreater(wmul(a, a), wmul(wide(best), wide(suml2)))
        overflowed = ~(np.isfinite(lhs) & np.isfinite(rhs)) & sound
        take = (suml2 > 0) & np.where(overflowed, scaled, lhs > rhs)
        scale = np.where(take, sumlx / suml2, scale)
        best = np.where(take, sumlx * scale, best)
    return np.where(silent, F(0), scale)


def f16(v):
    """Values read back from their float16 fields, and the fields' bytes."""
    h = np.atleast_1d(np.asarray(v, F)).astype(np.float16)
    return h.astype(F), h.view(np.uint8).reshape(-1, 2)


def super_scale(v, sound):
    """A super-scale's stored value, bytes, and whether it was raised: a
    non-zero value that float16 rounds to zero is stored as the smallest
    subnormal of its sign (unless `sound` is off)."""
    v = np.atleast_1d(np.asarray(v, F))
    h = v.astype(np.float16)
    raised = (h == 0) & (v != 0) & sound
    h = np.where(raised, np.copysign(np.float16(2.0**-24), v).astype(np.float16), h)
    return h.astype(F), h.view(np.uint8).reshape(-1, 2), raised


def refit(L, v, stored, raised, top):
    """Scale codes of rows with a raised super-scale, fit to the stored one."""
    with np.errstate(divide="ignore", invalid="ignore"):
        fresh = rint(v / stored[:, None], 0, top).astype(np.int64)
    return np.where(raised[:, None], fresh, L)


def asym_codes(x, w, dj, mj, top, check, sound):
    """Codes of sub-blocks decoding as dj * q - mj (one sub-block per row),
    and the rows whose minimum was dropped: where `check` holds (no usable
    scale for the minimum) and the decoded values lie farther from x than
    zeros, in float64 sums (index order) of squares weighted by the search
    weights w."""
    def fit(m):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(dj == 0, F(0), rint((m + x) / dj, 0, top))

    def weighted(r):
        return np.cumsum(w.astype(np.float64) * np.square(r), axis=1)[:, -1]

    q = fit(mj)
    x64 = x.astype(np.float64)
    err = weighted(dj.astype(np.float64) * q - mj.astype(np.float64) - x64)
    drop = sound & check & (mj[:, 0] != 0) & (err > weighted(x64))
    return np.where(drop[:, None], fit(F(0) * mj), q), drop


def weights(x, qw, sigma2):
    if qw is None:
        return np.sqrt(sigma2)[:, None] + np.abs(x)
    # sigma^2 + x^2 as one rounding (float64 holds x^2 exactly).
    fused = (x.astype(np.float64) ** 2 + sigma2.astype(np.float64)[:, None]).astype(F)
    return qw * np.sqrt(fused)


def pack_2bit(q):
    nb = len(q)
    g = q.reshape(nb, 2, 4, 32).astype(np.uint8)
    return (g[:, :, 0] | (g[:, :, 1] << 2) | (g[:, :, 2] << 4) | (g[:, :, 3] << 6)).reshape(nb, 64)


def pack_4bit(q):
    nb = len(q)
    g = q.reshape(nb, 4, 2, 32).astype(np.uint8)
    return (g[:, :, 0] | (g[:, :, 1] << 4)).reshape(nb, 128)


def high_bits(q, threshold):
    """Byte m, bit k: weight 32k + m at or above threshold."""
    nb = len(q)
    hb = (q.reshape(nb, 8, 32) >= threshold).astype(np.uint8)
    return np.bitwise_or.reduce(hb << np.arange(8, dtype=np.uint8)[None, :, None], axis=1)


def q2_k(x, qw, sound):
    nb = len(x)
    w = weights(x, qw, seqsum(x * x) * F(0.00390625))
    xs, ws = x.reshape(-1, 16), w.reshape(-1, 16)
    sw = seqsum(ws).reshape(nb, 16)
    scale, off = (a.reshape(nb, 16) for a in qkx3(xs, ws, 3, sound))
    d, Ls = qp(scale, sw, 15, 1e-30, sound)
    dmin, Lm = qp(off, sw, 15, 1e-30, sound)
    D, db, draised = super_scale(d, sound)
    M, mb, mraised = super_scale(dmin, sound)
    Ls, Lm = refit(Ls, scale, D, draised, 15) & 15, refit(Lm, off, M, mraised, 15) & 15
    dj = np.repeat(D[:, None] * Ls.astype(F), 16, axis=1).reshape(-1, 16)
    mj = np.repeat(M[:, None] * Lm.astype(F), 16, axis=1).reshape(-1, 16)
    q, drop = asym_codes(x.reshape(-1, 16), w.reshape(-1, 16), dj, mj, 3,
                         np.repeat(draised | mraised, 16) | (dj[:, 0] == 0), sound)
    Lm = np.where(drop.reshape(nb, 16), 0, Lm)
    sc = ((Lm << 4) | Ls).astype(np.uint8)
    return np.concatenate([sc, pack_2bit(q.reshape(nb, 256)), db, mb], axis=1)


def q3_k(x, qw, sound):
    nb = len(x)
    w = None
    if qw is not None:
        S = seqsum(x * x)
        w = weights(x, qw, (S + S) * F(0.00390625)).reshape(-1, 16)
    scale = qx16(x.reshape(-1, 16), w, 4, sound).reshape(nb, 16)
    blocks = np.zeros((nb, 110), np.uint8)
    s = np.full((nb, 16), 32, np.int64)
    D = np.zeros(nb, F)
    for b in range(nb):
        a = np.abs(scale[b])
        if not (a > 0).any():
            continue
        max_scale = scale[b][np.argmax(a)]           # the first of equal magnitudes
        iscale = F(-32) / max_scale
        Db, blocks[b, 108:110], raised = super_scale(F(1) / iscale, sound)
        ls = scale[b] / Db[0] if raised[0] else iscale * scale[b]
        s[b] = rint(ls, -32, 31).astype(np.int64) + 32
        D[b] = Db[0]
    sc = np.zeros((nb, 12), np.int64)
    for j in range(16):
        sc[:, j % 8] |= (s[:, j] & 15) << (4 * (j // 8))
        sc[:, 8 + j % 4] |= (s[:, j] >> 4) << (2 * (j // 4))
    blocks[:, 96:108] = np.where((np.abs(scale) > 0).any(axis=1)[:, None], sc, 0)
    dj = np.repeat(D[:, None] * (s - 32).astype(F), 16, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(dj == 0, F(4), rint(x / dj, -4, 3) + F(4))
    blocks[:, :32] = high_bits(q, 4)
    blocks[:, 32:96] = pack_2bit(q.astype(np.int64) & 3)
    return blocks


def q45_k(x, qw, bits, sound):
    nb, Q = len(x), (1 << bits) - 1
    S = seqsum(x * x)
    w = weights(x, qw, (S + S) * F(0.00390625))
    xs, ws = x.reshape(-1, 32), w.reshape(-1, 32)
    sw = seqsum(ws).reshape(nb, 8)
    scale, mins = (a.reshape(nb, 8) for a in qkx3(xs, ws, Q, sound))
    d, Ls = qp(scale, sw, 63, 1e-30, sound)
    dmin, Lm = qp(mins, sw, 63, 1e-30, sound)
    D, db, draised = super_scale(d, sound)
    M, mb, mraised = super_scale(dmin, sound)
    Ls, Lm = refit(Ls, scale, D, draised, 63) & 63, refit(Lm, mins, M, mraised, 63) & 63
    dj = np.repeat(D[:, None] * Ls.astype(F), 32, axis=1).reshape(-1, 32)
    mm = np.repeat(M[:, None] * Lm.astype(F), 32, axis=1).reshape(-1, 32)
    q, drop = asym_codes(x.reshape(-1, 32), w.reshape(-1, 32), dj, mm, Q,
                         np.repeat(draised | mraised, 8) | (dj[:, 0] == 0), sound)
    q = q.reshape(nb, 256).astype(np.int64)
    Lm = np.where(drop.reshape(nb, 8), 0, Lm)
    sc = np.zeros((nb, 12), np.int64)
    for j in range(4):
        sc[:, j] = Ls[:, j] | ((Ls[:, j + 4] >> 4) << 6)
        sc[:, 4 + j] = Lm[:, j] | ((Lm[:, j + 4] >> 4) << 6)
        sc[:, 8 + j] = (Ls[:, j + 4] & 15) | ((Lm[:, j + 4] & 15) << 4)
    parts = [db, mb, sc.astype(np.uint8)]
    if bits == 5:
        parts.append(high_bits(q, 16))
    parts.append(pack_4bit(q & 15))
    return np.concatenate(parts, axis=1)


def q6_k(x, qw, sound):
    nb = len(x)
    scale = qx16(x.reshape(-1, 16), None if qw is None else qw.reshape(-1, 16), 32,
                 sound).reshape(nb, 16)
    blocks = np.zeros((nb, 210), np.uint8)
    for b in range(nb):
        a = np.abs(scale[b])
        if a.max() < F(1e-30):
            continue
        iscale = F(-128) / scale[b][np.argmax(a)]
        D, blocks[b, 208:210] = f16(F(1) / iscale)
        sc = rint(iscale * scale[b], -128, 127)
        blocks[b, 192:208] = sc.astype(np.int8).view(np.uint8)
        dj = np.repeat(D[0] * sc, 16)
        with np.errstate(divide="ignore", invalid="ignore"):
            q = np.where(dj == 0, F(32), rint(x[b] / dj, -32, 31) + F(32)).astype(np.int64)
        for h in range(2):
            c = q[128 * h:128 * h + 128].reshape(4, 32)
            blocks[b, 64 * h:64 * h + 32] = (c[0] & 15) | ((c[2] & 15) << 4)
            blocks[b, 64 * h + 32:64 * h + 64] = (c[1] & 15) | ((c[3] & 15) << 4)
            blocks[b, 128 + 32 * h:160 + 32 * h] = ((c[0] >> 4) | ((c[1] >> 4) << 2) |
                                                     ((c[2] >> 4) << 4) | ((c[3] >> 4) << 6))
    return blocks


ENCODERS = {"q2_k": q2_k, "q3_k": q3_k, "q4_k": lambda x, qw, sound: q45_k(x, qw, 4, sound),
            "q5_k": lambda x, qw, sound: q45_k(x, qw, 5, sound), "q6_k": q6_k}


def encode(codec, x, imatrix=None, sound=True):
    """Blocks (nb, bytes) of x (rows of x.shape[-1] values, a multiple of 256).
    With `sound` off, degenerate blocks are rendered as they were before they
    were made sound: a super-scale below float16's range stored as 0, a
    minimum kept where its sub-block's scale product is 0, a candidate of
    equal codes taken with the offset that rounding residues gave it, and the
    searches' comparisons made in float32 even where a product overflowed
    (now made without float32's range where one does)."""
    K = x.shape[-1]
    x = np.asarray(x, F).reshape(-1, 256)
    qw = None
    if imatrix is not None:
        qw = np.tile(np.asarray(imatrix, F).reshape(-1, 256), (len(x) * 256 // K, 1))
    return ENCODERS[codec](x, qw, sound)
