"""Float32 numpy re-derivation of the iq2_xxs, iq2_xs and iq2_s block encoders
from their documented steps, on lattices rebuilt from gguf's decoder grids
(see iq_lattice_ref). One superblock of 256 values per call."""

import numpy as np
from gguf import quants as gq

from iq_lattice_ref import Lattice, first_min

f32 = np.float32

IQ2XXS = Lattice(gq.IQ2_XXS, 2)
IQ2XS = Lattice(gq.IQ2_XS, 2)
IQ2S = Lattice(gq.IQ2_S, 1)


def seqsum(v):
    """Sum in index order, each addition rounded to float32."""
    return np.cumsum(np.asarray(v, f32), dtype=f32)[-1]


def f16_bytes(v):
    return np.array([v], np.float16).view(np.uint8)


def level(scaled):
    return np.clip(np.rint(f32(0.5) * (scaled - f32(1))), 0, 2).astype(np.int64)


def snap(lat, m, sw, iscale, scale):
    """Levels of a group of 8 at inverse scale iscale; off-grid ones move to the
    neighbour of least weighted cost at `scale`. Also whether they were on it."""
    lv = level(iscale * m)
    if lat.slot(lv) in lat.index:
        return lv, True
    cand = lat.neighbours(lv)
    c = lat.coords[cand]
    cost = np.zeros(len(cand), f32)
    for i in range(8):
        diff = scale * c[:, i] - m[i]
        cost = cost + diff * (sw[i] * diff)
    k = first_min(cost)
    return lat.levels[cand[0 if k is None else k]], False


def fit(w, m, L):
    q = (2 * L + 1).astype(f32)
    return seqsum((w * m) * q), seqsum((w * q) * q)


def qp_quants(x, w, nmax, zero):
    """Scale search for non-negative values, codes 0..nmax (codes as int64)."""
    n = len(x)
    mx = max(f32(0), x.max())
    if mx < f32(zero):
        return f32(0), np.zeros(n, np.int64)
    iscale = f32(nmax) / mx
    L = np.clip(np.rint(iscale * x), 0, nmax)
    diff = x - L.astype(f32) * (f32(1) / iscale)
    best = seqsum(w * (diff * diff))
    for t in (-4, -3, -2, -1, 1, 2, 3, 4):
        cand = (f32(0.1) * f32(t) + f32(nmax)) / mx
        l = np.minimum(nmax, np.rint(cand * x))
        diff = x - l.astype(f32) * (f32(1) / cand)
        err = seqsum(w * (diff * diff))
        if err < best:
            best, iscale = err, cand
    L = np.minimum(nmax, np.rint(iscale * x)).astype(np.int64)
    lf = L.astype(f32)
    sumlx, suml2 = seqsum((w * x) * lf), seqsum(w * (lf * lf))
    codes = L & 0xFF
    for _ in range(5):
        changed = False
        for i in range(n):
            cur = f32(codes[i])
            slx = f32(sumlx - (w[i] * x[i]) * cur)
            if not slx > 0:
                continue
            sl2 = f32(suml2 - w[i] * (cur * cur))
            if not sl2 > 0:
                continue
            new = min(nmax, int(np.rint((x[i] * sl2) / slx)))
            if new == codes[i]:
                continue
            nf = f32(new)
            slx_n = f32(slx + (w[i] * x[i]) * nf)
            sl2_n = f32(sl2 + w[i] * (nf * nf))
            if suml2 * (slx_n * slx_n) > (sumlx * sumlx) * sl2_n:
                codes[i], sumlx, suml2, changed = new & 0xFF, slx_n, sl2_n, True
        if not changed:
            break
    return (sumlx / suml2 if suml2 > 0 else f32(0)), codes


def point(lat, lv):
    return lat.index[lat.slot(lv)]   # KeyError: a level vector off the grid


def scale_codes(scales, max_scale):
    d = max_scale / f32(31)
    return d, np.clip(np.rint(f32(0.5) * ((f32(1) / d) * scales - f32(1))), 0, 15).astype(np.int64)


def iq2_xxs_block(x, qw):
    x = x.astype(f32)
    sigma2 = seqsum(x * x) * f32(1 / 256)
    words = np.zeros(16, np.int64)
    scales = np.zeros(8, f32)
    for ib in range(8):
        xb, wb = x[32 * ib:32 * ib + 32], qw[32 * ib:32 * ib + 32]
        w = wb * np.sqrt(sigma2 + xb * xb)
        sw = np.sqrt(w)
        xval = np.where(xb >= 0, xb, -xb)
        pats = []
        for k in range(4):
            g = slice(8 * k, 8 * k + 8)
            neg = xb[g] < 0
            s = sum(1 << j for j in range(8) if neg[j])
            if neg.sum() % 2:
                j = int(np.argmin((w[g] * xb[g]) * xb[g]))
                xval[8 * k + j] = -xval[8 * k + j]
                s ^= 1 << j
            pats.append(s & 0x7F)
        if xval.max() < f32(1e-15):
            continue
        scale, codes = qp_quants(xval, w, 4, 1e-15)
        eff_max = scale * f32(3)
        if not eff_max > 0:
            continue
        L, best = codes, f32(0)
        for t in range(-6, 7):
            iscale = (f32(t) * f32(0.1) + f32(5)) / eff_max
            La = np.concatenate([snap(IQ2XXS, xval[8 * k:8 * k + 8], sw[8 * k:8 * k + 8], iscale,
                                      f32(1) / iscale)[0] for k in range(4)])
            num, den = fit(w, xval, La)
            if den > 0 and num * num > best * den:
                scale = num / den
                best = num * scale
                L = La
        if scale > 0:
            iscale = f32(1) / scale
            L = np.concatenate([snap(IQ2XXS, xval[8 * k:8 * k + 8], sw[8 * k:8 * k + 8], iscale,
                                     scale)[0] for k in range(4)])
            num, den = fit(w, xval, L)
            if den > 0:
                scale = num / den
        if scale < 0:
            pats = [~s & 0x7F for s in pats]
            scale = -scale
        for k in range(4):
            words[2 * ib] |= point(IQ2XXS, L[8 * k:8 * k + 8]) << (8 * k)
            words[2 * ib + 1] |= pats[k] << (7 * k)
        scales[ib] = scale
    out = np.zeros(66, np.uint8)
    if scales.max() == 0:
        return out
    d, codes = scale_codes(scales, scales.max())
    words[1::2] |= codes << 28
    out[:2] = f16_bytes(d)
    out[2:] = words.astype(np.uint32).view(np.uint8)
    return out


def search16(lat, w, root, mag, signs):
    """Sub-block scale search of iq2_xs and iq2_s; returns scale, levels, signs."""
    mx = mag.max()
    best, scale = f32(0), mx / f32(5)
    L, on = np.zeros(16, np.int64), [True, True]
    for t in range(-9, 10):
        iscale = (f32(t) * f32(0.1) + f32(5)) / mx
        got = [snap(lat, mag[8 * k:8 * k + 8], root[8 * k:8 * k + 8], iscale, f32(1) / iscale)
               for k in range(2)]
        La = np.concatenate([g[0] for g in got])
        num, den = fit(w, mag, La)
        if den > 0 and num * num > best * den:
            scale = num / den
            best = num * scale
            L, on = La, [g[1] for g in got]
    if not all(on) and scale > 0:
        iscale = f32(1) / scale
        for k in range(2):
            if not on[k]:
                L[8 * k:8 * k + 8] = snap(lat, mag[8 * k:8 * k + 8], root[8 * k:8 * k + 8], iscale,
                                          scale)[0]
        num, den = fit(w, mag, L)
        if den > 0:
            scale = num / den
    if scale < 0:
        scale, signs = -scale, [~s & 0xFF for s in signs]
    return scale, L, signs


def iq2_xs_or_s_block(x, qw, codec):
    x = x.astype(f32)
    xs = codec == "iq2_xs"
    lat = IQ2XS if xs else IQ2S
    sumx2 = seqsum(x * x)
    sigma2 = sumx2 * f32(1 / 256) if xs else (sumx2 + sumx2) * f32(1 / 256)
    scales = np.zeros(16, f32)
    index = np.zeros(32, np.int64)
    signs = np.zeros(32, np.int64)
    for j in range(16):
        xb = x[16 * j:16 * j + 16]
        if qw is not None:
            w = qw[16 * j:16 * j + 16] * np.sqrt(sigma2 + xb * xb)
        else:
            w = f32(0.25) * sigma2 + xb * xb
        root = np.sqrt(w)
        mag = np.where(xb >= 0, xb, -xb)
        sg = [sum(1 << i for i in range(8) if not xb[8 * k + i] >= 0) for k in range(2)]
        if xs:
            for k in range(2):
                if bin(sg[k]).count("1") % 2:
                    g = slice(8 * k, 8 * k + 8)
                    i = int(np.argmin((w[g] * xb[g]) * xb[g]))
                    mag[8 * k + i] = -mag[8 * k + i]
                    sg[k] ^= 1 << i
        if mag.max() < (f32(1e-15) if xs else f32(1e-8)):
            continue
        scale, L, sg = search16(lat, w, root, mag, sg)
        for k in range(2):
            index[2 * j + k] = point(lat, L[8 * k:8 * k + 8])
            signs[2 * j + k] = sg[k]
        scales[j] = scale
    out = np.zeros(74 if xs else 82, np.uint8)
    if scales.max() == 0:
        return out
    d, codes = scale_codes(scales, scales.max())
    nib = (codes[0::2] | (codes[1::2] << 4)).astype(np.uint8)
    if xs:
        out[:2] = f16_bytes(d)
        out[2:66] = (index | ((signs & 0x7F) << 9)).astype(np.uint16).view(np.uint8)
        out[66:74] = nib
    else:
        out[:2] = f16_bytes(d * f32(0.9875))
        out[2:34] = index & 0xFF
        out[34:66] = signs
        out[66:74] = ((index >> 8).reshape(8, 4) << (2 * np.arange(4))).sum(axis=1)
        out[74:82] = nib
    return out


def iq2_block(x, qw, codec):
    if codec == "iq2_xxs":
        return iq2_xxs_block(x, qw)
    return iq2_xs_or_s_block(x, qw, codec)
