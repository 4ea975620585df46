"""Float32 numpy re-derivation of the iq3_xxs, iq3_s, iq1_s and iq1_m block
encoders from their documented steps. The lattices and their neighbour lists
are rebuilt here from gguf's decoder grids, so the oracle shares nothing with
the library but the method. One superblock of 256 values per call."""

import numpy as np
from gguf import quants as gq

f32 = np.float32
FLT_MAX = f32(np.finfo(np.float32).max)


def seqsum(v):
    """Sum in index order, each addition rounded to float32."""
    s = f32(0)
    for t in v:
        s = f32(s + t)
    return s


class Lattice:
    """Points as level vectors; neighbour lists of off-grid level vectors."""

    def __init__(self, quant, nwant):
        quant.init_grid()
        g = quant.grid.reshape(quant.grid.shape[-2:])
        self.levels = np.searchsorted(np.array(quant.grid_map, np.float32), g).astype(np.int64)
        self.coords = (2 * self.levels + 1).astype(np.float32)
        self.bits = 3 if self.levels.shape[1] == 4 else 2
        self.nwant = nwant
        self.index = {self.slot(lv): k for k, lv in enumerate(self.levels)}
        assert len(self.index) == len(self.levels)
        self.lists = {}

    def slot(self, lv):
        return int(sum(int(l) << (self.bits * i) for i, l in enumerate(lv)))

    def neighbours(self, lv):
        s = self.slot(lv)
        if s not in self.lists:
            d = ((self.levels - np.asarray(lv, np.int64)) ** 2).sum(axis=1)
            keep = np.unique(d)[:self.nwant][-1]
            order = np.lexsort((np.arange(len(d)), d))
            self.lists[s] = order[d[order] <= keep]
        return self.lists[s]


IQ3XXS = Lattice(gq.IQ3_XXS, 2)
IQ3S = Lattice(gq.IQ3_S, 3)
IQ1 = Lattice(gq.IQ1_S, 3)


def first_min(cost):
    """Index of the first strictly best cost below FLT_MAX, or None."""
    k = int(np.argmin(cost))
    return k if cost[k] < FLT_MAX else None


def iq3_search(lat, lv, m, a, s):
    cand = lat.neighbours(lv)
    c = lat.coords[cand]
    cost = np.zeros(len(cand), np.float32)
    for i in range(4):
        diff = s * c[:, i] - m[i]
        cost = cost + diff * (a[i] * diff)
    return lat.levels[cand[first_min(cost)]]


def iq3_snap(lat, m, a, iscale, s):
    """Levels of one group of 4 at inverse scale iscale, snapped; and whether on the grid."""
    lv = np.clip(np.rint(f32(0.5) * (iscale * m - f32(1))), 0, 7).astype(np.int64)
    if lat.slot(lv) in lat.index:
        return lv, True
    return iq3_search(lat, lv, m, a, s), False


def iq3_fit(w, m, L):
    q = (2 * L + 1).astype(np.float32)
    return seqsum((w * m) * q), seqsum((w * q) * q)


def iq3_block(x, qw, codec):
    x = x.astype(np.float32)
    xxs = codec == "iq3_xxs"
    lat, trials, factor = (IQ3XXS, 15, 1.0125) if xxs else (IQ3S, 9, 1.033)
    sumsq = seqsum(x * x)
    v = (sumsq + sumsq) * f32(1 / 256)
    S = np.zeros(8, np.float32)
    index = np.zeros((8, 8), np.int64)
    signs = np.zeros((8, 4), np.int64)
    for j in range(8):
        xj = x[32 * j:32 * j + 32]
        w = qw[32 * j:32 * j + 32] * np.sqrt(v + xj * xj) if qw is not None else xj * xj
        a = np.sqrt(w)
        m = np.abs(xj)
        sg = [int(sum(1 << i for i in range(8) if xj[8 * g + i] < 0)) for g in range(4)]
        if xxs:
            for g in range(4):
                if bin(sg[g]).count("1") % 2:
                    least = int(np.argmin((w[8 * g:8 * g + 8] * xj[8 * g:8 * g + 8]) * xj[8 * g:8 * g + 8]))
                    m[8 * g + least] = -m[8 * g + least]
                    sg[g] ^= 1 << least
                sg[g] &= 0x7F
        M = m.max()
        if (M < f32(1e-8)) if xxs else (M == 0):
            continue
        best, scale = f32(0), M / f32(15)
        L = np.zeros(32, np.int64)
        on = [xxs] * 8
        for t in range(-trials, trials + 1):
            iscale = (f32(15) + f32(t) * f32(0.2)) / M
            tl = np.zeros(32, np.int64)
            ton = []
            for k in range(8):
                g = slice(4 * k, 4 * k + 4)
                tl[g], on_k = iq3_snap(lat, m[g], a[g], iscale, f32(1) / iscale)
                ton.append(on_k)
            num, den = iq3_fit(w, m, tl)
            if den > 0 and num * num > best * den:
                scale = num / den
                best = num * scale
                L, on = tl, ton
        if not all(on) and scale > 0:
            iscale = f32(1) / scale
            for k in range(8):
                if not xxs or not on[k]:
                    g = slice(4 * k, 4 * k + 4)
                    L[g], _ = iq3_snap(lat, m[g], a[g], iscale, scale)
            num, den = iq3_fit(w, m, L)
            if den > 0:
                scale = num / den
        if scale < 0:
            sg = [~s & (0x7F if xxs else 0xFF) for s in sg]
            scale = -scale
        index[j] = [lat.index[lat.slot(L[4 * k:4 * k + 4])] for k in range(8)]
        signs[j] = sg
        S[j] = scale
    out = np.zeros(98 if xxs else 110, np.uint8)
    smax = S.max()
    if smax == 0:
        return out
    d = smax / f32(31)
    out[:2] = np.array([d * f32(factor)], np.float16).view(np.uint8)
    codes = np.clip(np.rint(f32(0.5) * ((f32(1) / d) * S - f32(1))), 0, 15).astype(np.int64)
    if xxs:
        out[2:66] = index.reshape(-1)
        words = signs[:, 0] | signs[:, 1] << 7 | signs[:, 2] << 14 | signs[:, 3] << 21 | codes << 28
        out[66:98] = words.astype(np.uint32).view(np.uint8)
    else:
        out[2:66] = (index & 0xFF).reshape(-1)
        out[66:74] = ((index >> 8) << np.arange(8)).sum(axis=1)
        out[74:106] = signs.reshape(-1)
        out[106:110] = codes[0::2] | codes[1::2] << 4
    return out


# ---- iq1 -------------------------------------------------------------------

PLUS = np.array([-0.875, 0.125, 1.125], np.float32)
MINUS = np.array([-1.125, -0.125, 0.875], np.float32)


def iq1_point(lv, x, w, scale, table):
    """Lattice index of 8 levels; off-grid levels take their best neighbour."""
    k = IQ1.index.get(IQ1.slot(lv))
    if k is not None:
        return k, lv, False
    cand = IQ1.neighbours(lv)
    t = table[IQ1.levels[cand]]
    cost = np.zeros(len(cand), np.float32)
    for j in range(8):
        diff = t[:, j] * scale - x[j]
        cost = cost + diff * (w[j] * diff)
    k = int(cand[first_min(cost)])
    return k, IQ1.levels[k], True


def iq1_refit(x, w, L, tables, scale):
    sumqx = sumq2 = f32(0)
    for g, table in enumerate(tables):
        for j in range(8 * g, 8 * g + 8):
            q = table[L[j]]
            sumqx = f32(sumqx + (w[j] * q) * x[j])
            sumq2 = f32(sumq2 + (w[j] * q) * q)
    return sumqx / sumq2 if sumqx > 0 and sumq2 > 0 else scale


def splits(n):
    s = [(i1, i2) for i1 in range(n + 1) for i2 in range(i1, n + 1)]
    return np.array([p[0] for p in s]), np.array([p[1] for p in s])


def pick(cands):
    """Sequential best of (sumqx, sumq2, payload) candidates, first of equals."""
    best, got = -FLT_MAX, None
    with np.errstate(over="ignore"):      # -FLT_MAX * sumq2 may round to -inf
        for sumqx, sumq2, payload in cands:
            if sumq2 > 0 and sumqx * sumqx > best * sumq2:
                scale = sumqx / sumq2
                best = sumqx * scale
                got = (scale, payload)
    return got


def iq1_s_block(x, qw):
    x = x.astype(np.float32)
    sumsq = seqsum(x * x)
    sigma2 = (sumsq + sumsq) * f32(1 / 256)
    out = np.zeros(50, np.uint8)
    qh = np.zeros(8, np.int64)
    scales, shifts = np.zeros(8, np.float32), np.ones(8, np.int64)
    I1, I2 = splits(32)
    for k in range(8):
        xk = x[32 * k:32 * k + 32]
        w = qw[32 * k:32 * k + 32] * np.sqrt(sigma2 + xk * xk)
        if np.abs(xk).max() < f32(1e-12):
            continue
        p = np.argsort(xk, kind="stable")
        sumx, sumw = np.zeros(33, np.float32), np.zeros(33, np.float32)
        for j in range(32):
            sumx[j + 1] = sumx[j] + w[p[j]] * xk[p[j]]
            sumw[j + 1] = sumw[j] + w[p[j]]
        x0, x1, x2 = sumx[I1], sumx[I2] - sumx[I1], sumx[32] - sumx[I2]
        w0, w1, w2 = sumw[I1], sumw[I2] - sumw[I1], sumw[32] - sumw[I2]
        c8, c1, c9 = f32(0.875), f32(0.125), f32(1.125)
        pqx = (x1 * c1 - x0 * c8) + x2 * c9
        pq2 = (w0 * c8 * c8 + w1 * c1 * c1) + w2 * c9 * c9
        mqx = (x0 * -c9 - x1 * c1) + x2 * c8
        mq2 = (w0 * c9 * c9 + w1 * c1 * c1) + w2 * c8 * c8
        cands = []
        for s in range(len(I1)):
            cands += [(pqx[s], pq2[s], (s, 1)), (mqx[s], mq2[s], (s, -1))]
        got = pick(cands)
        if got is None:
            continue
        scale, (s, shift) = got
        L = np.zeros(32, np.int64)
        L[p] = np.where(np.arange(32) < I1[s], 0, np.where(np.arange(32) < I2[s], 1, 2))
        if scale < 0:
            L, scale, shift = 2 - L, -scale, -shift
        table = PLUS if shift == 1 else MINUS
        idx, off = [], False
        for g in range(4):
            sl = slice(8 * g, 8 * g + 8)
            kk, L[sl], o = iq1_point(L[sl], xk[sl], w[sl], scale, table)
            idx.append(kk)
            off |= o
        if off:
            scale = iq1_refit(xk, w, L, [table] * 4, scale)
        out[2 + 4 * k:6 + 4 * k] = [i & 0xFF for i in idx]
        qh[k] = sum((i >> 8) << (3 * g) for g, i in enumerate(idx))
        scales[k], shifts[k] = scale, shift
    max_scale = scales.max()
    if max_scale == 0:
        return np.zeros(50, np.uint8)
    d = max_scale / f32(15)
    out[:2] = np.array([d * f32(1.125)], np.float16).view(np.uint8)
    codes = np.clip(np.rint(((f32(1) / d) * scales + f32(-1)) * f32(0.5)), 0, 7).astype(np.int64)
    qh |= codes << 12 | np.where(shifts == -1, 0x8000, 0)
    out[34:50] = qh.astype(np.uint16).view(np.uint8)
    return out


def m_tables(variant):
    return [MINUS if variant >= 2 else PLUS, MINUS if variant & 1 else PLUS]


def iq1_m_block(x, qw):
    x = x.astype(np.float32)
    sumsq = seqsum(x * x)
    sigma2 = (sumsq + sumsq) * f32(1 / 256)
    w = qw * np.sqrt(sigma2 + x * x) if qw is not None else x * x
    qs, qh = np.zeros(32, np.int64), np.zeros(16, np.int64)
    scales, variants = np.zeros(16, np.float32), np.zeros(16, np.int64)
    I1, I2 = splits(16)
    for k in range(16):
        sl = slice(16 * k, 16 * k + 16)
        xk, wk = x[sl], w[sl]
        if np.abs(xk).max() < f32(1e-7):
            continue
        p = np.argsort(xk, kind="stable")
        sqx = np.zeros((4, len(I1)), np.float32)
        sq2 = np.zeros((4, len(I1)), np.float32)
        for j in range(16):
            i = p[j]
            lev = np.where(j < I1, 0, np.where(j < I2, 1, 2))
            for v in range(4):
                t = m_tables(v)[int(i >= 8)][lev]
                sqx[v] = sqx[v] + (wk[i] * t) * xk[i]
                sq2[v] = sq2[v] + (wk[i] * t) * t
        got = pick((sqx[v, s], sq2[v, s], (s, v)) for s in range(len(I1)) for v in range(4))
        if got is None:
            continue
        scale, (s, variant) = got
        L = np.zeros(16, np.int64)
        L[p] = np.where(np.arange(16) < I1[s], 0, np.where(np.arange(16) < I2[s], 1, 2))
        if scale < 0:
            L, scale, variant = 2 - L, -scale, 3 - variant
        tables = m_tables(variant)
        idx, off = [], False
        for g in range(2):
            gs = slice(8 * g, 8 * g + 8)
            kk, L[gs], o = iq1_point(L[gs], xk[gs], wk[gs], scale, tables[g])
            idx.append(kk)
            off |= o
        if off:
            scale = iq1_refit(xk, wk, L, tables, scale)
        qs[2 * k:2 * k + 2] = [i & 0xFF for i in idx]
        qh[k] = (idx[0] >> 8) | (idx[1] >> 8) << 4
        scales[k], variants[k] = scale, variant
    max_scale = scales.max()
    if max_scale == 0:
        return np.zeros(56, np.uint8)
    d = max_scale / f32(15)
    iscale = f32(1) / d
    sc = np.zeros(4, np.int64)
    sumqx = sumq2 = f32(0)
    for k in range(16):
        code = int(np.clip(np.rint((iscale * scales[k] + f32(-1)) * f32(0.5)), 0, 7))
        sc[k // 4] |= code << (3 * (k % 4))
        qh[k] |= [0x00, 0x80, 0x08, 0x88][variants[k]]
        for g in range(2):
            point = qs[2 * k + g] | ((qh[k] >> (4 * g)) & 7) << 8
            q = m_tables(variants[k])[g][IQ1.levels[point]] * f32(2 * code + 1)
            for j in range(8):
                i = 16 * k + 8 * g + j
                sumqx = f32(sumqx + (w[i] * q[j]) * x[i])
                sumq2 = f32(sumq2 + (w[i] * q[j]) * q[j])
    if sumq2 > 0:
        d = sumqx / sumq2
    u = int(np.array([d * f32(1.1125)], np.float16).view(np.uint16)[0])
    sc |= np.array([(u & 0xF) << 12, (u & 0xF0) << 8, (u & 0xF00) << 4, u & 0xF000])
    out = np.zeros(56, np.uint8)
    out[:32], out[32:48] = qs, qh
    out[48:56] = sc.astype(np.uint16).view(np.uint8)
    return out


REFERENCE = {"iq3_xxs": lambda x, qw: iq3_block(x, qw, "iq3_xxs"),
             "iq3_s": lambda x, qw: iq3_block(x, qw, "iq3_s"),
             "iq1_s": iq1_s_block, "iq1_m": iq1_m_block}
