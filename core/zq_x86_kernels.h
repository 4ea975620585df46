// Wide x86 bodies of the integer dot kernels (AVX2 and up).
//
// The NEON bodies of core/zq_neon_kernels.h, compiled for x86, work 128 bits
// at a time and end every 16 or 32 codes in a horizontal add and a scalar
// scale. These bodies work on 32 codes per instruction and keep the sub-block
// scales inside the vectors: unsigned codes times signed activation codes
// are summed in pairs into 16-bit lanes, then multiplied by 16-bit scales and
// summed into 32-bit lanes, so each block ends in one horizontal add. They
// form exactly the integer sums of the NEON bodies and then take the same
// float steps, so every form gives the same bits.
//
// Exactness of the 16-bit pair sums: activation codes lie in -127..127 (the
// quantizers clamp there) and unsigned weight codes in 0..128, so a pair sum
// is at most 2 * 128 * 127 = 32512 and never saturates. Signed weight codes
// are multiplied as |c| times the activation code with the sign of c.
//
// Not a self-contained header: core/zq_neon_kernels.h includes it at its end,
// inside the form's namespace, when the form file defines ZQ_NEON_X86_WIDE
// (and ZQ_NEON_X86_AVXVNNI or ZQ_NEON_X86_AVX512VNNI for the forms with byte
// dot products). The form is compiled for avx2, fma and f16c at least.

namespace wide {

using V = __m256i;

inline V load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The weights stream from memory once per product, so the kernels ask for the
// bytes ahead of those they read, and memory works while they compute: the
// one-row kernels kAhead bytes ahead, the eight-row kernels the next eight rows.
constexpr size_t kAhead = 2048;

// Asks for the cache lines of [p, p + bytes); p may lie beyond the weights.
inline void prefetch_span(const uint8_t* p, size_t bytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(reinterpret_cast<const char*>(at + o), _MM_HINT_T0);
}

inline const uint8_t* ahead_of(const uint8_t* p, size_t bytes) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// fp16 field -> float, exact (the conversion instruction, rounding-free).
inline float half_at_bits(uint16_t h) { return _cvtsh_ss(h); }
inline float half_at(const uint8_t* p) { return half_at_bits(zq_rd16(p)); }

// acc + (a * b summed over adjacent 16-bit pairs) in 32-bit lanes, exact.
inline V madd_acc(V acc, V a, V b) {
#if defined(ZQ_NEON_X86_AVX512VNNI)
  return _mm256_dpwssd_epi32(acc, a, b);
#elif defined(ZQ_NEON_X86_AVXVNNI)
  return _mm256_dpwssd_avx_epi32(acc, a, b);
#else
  return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
#endif
}

// acc + (unsigned u times signed s, four adjacent bytes summed) in 32-bit lanes.
inline V dot_us(V acc, V u, V s) {
#if defined(ZQ_NEON_X86_AVX512VNNI)
  return _mm256_dpbusd_epi32(acc, u, s);
#elif defined(ZQ_NEON_X86_AVXVNNI)
  return _mm256_dpbusd_avx_epi32(acc, u, s);
#else
  return madd_acc(acc, _mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
#endif
}

// Signed codes c times activation codes a, four adjacent bytes summed.
inline V dot_ss(V acc, V c, V a) { return dot_us(acc, _mm256_abs_epi8(c), _mm256_sign_epi8(a, c)); }

inline int32_t hsum(V v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

inline V nib_mask() { return _mm256_set1_epi8(0x0F); }

// The low nibbles of 16 bytes in the low half, their high nibbles in the high half.
inline V nibbles16(const uint8_t* q) {
  const __m128i v = load16(q);
  return _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(v, 4), v), nib_mask());
}

// All ones in byte j of 32 where bit j of `bits` is set, else zero.
inline V bit_bytes(uint32_t bits) {
  const V spread = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)),
                                       _mm256_setr_epi64x(0, 0x0101010101010101ll, 0x0202020202020202ll,
                                                          0x0303030303030303ll));
  const V bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// 0x10 in byte j of 32 where bit j of qh is set.
inline V fifth_bits(uint32_t qh) { return _mm256_and_si256(bit_bytes(qh), _mm256_set1_epi8(0x10)); }

// -1 in byte j of 32 where bit j of `signs` is set, else +1.
inline V sign_bits(uint32_t signs) { return _mm256_or_si256(bit_bytes(signs), _mm256_set1_epi8(1)); }

inline V grid64(uint64_t g0, uint64_t g1, uint64_t g2, uint64_t g3) {
  return _mm256_setr_epi64x(int64_t(g0), int64_t(g1), int64_t(g2), int64_t(g3));
}

// The sum of 32 codes times activations for each of eight sub-blocks, from
// their 32-bit dot lanes d[i]: lane i of the result is D_i.
inline V sums_8x32(const V* d) {
  // Pairwise adds: lane k of hadd(x, y) per half is x0+x1, x2+x3, y0+y1, y2+y3.
  const V a01 = _mm256_hadd_epi32(d[0], d[1]), a23 = _mm256_hadd_epi32(d[2], d[3]);
  const V a45 = _mm256_hadd_epi32(d[4], d[5]), a67 = _mm256_hadd_epi32(d[6], d[7]);
  const V b0 = _mm256_hadd_epi32(a01, a23), b1 = _mm256_hadd_epi32(a45, a67);
  // b0 halves: low = partial sums of sub-blocks 0..3 over bytes 0..15, high over 16..31.
  const V lo = _mm256_permute2x128_si256(b0, b1, 0x20), hi = _mm256_permute2x128_si256(b0, b1, 0x31);
  return _mm256_add_epi32(lo, hi);
}

// As sums_8x32, but each 32 codes split into their first and second 16: out
// [2i] is D'_i (bytes 0..15), out[2i + 1] is D''_i (bytes 16..31).
inline void sums_8x2x16(const V* d, int32_t* out) {
  const V a01 = _mm256_hadd_epi32(d[0], d[1]), a23 = _mm256_hadd_epi32(d[2], d[3]);
  const V a45 = _mm256_hadd_epi32(d[4], d[5]), a67 = _mm256_hadd_epi32(d[6], d[7]);
  const V b0 = _mm256_hadd_epi32(a01, a23), b1 = _mm256_hadd_epi32(a45, a67);
  // Lane k of b0: low half = D' of sub-block k (0..3), high half = D'' of sub-block k.
  const V b[2] = {b0, b1};
  for (int k = 0; k < 2; ++k) {
    const __m128i l = _mm256_castsi256_si128(b[k]), h = _mm256_extracti128_si256(b[k], 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), _mm_unpacklo_epi32(l, h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k + 4), _mm_unpackhi_epi32(l, h));
  }
}

// Word i of each 128-bit half, broadcast over that half (shuffle controls).
inline V word_ctrl(int lo, int hi) {
  const __m128i l = _mm_set1_epi16(short(0x0100 + 0x0202 * lo));
  const __m128i h = _mm_set1_epi16(short(0x0100 + 0x0202 * hi));
  return _mm256_set_m128i(h, l);
}

// ---------------------------------------------------------------------------
// 256-weight blocks: exact sums of sub-block scale times sub-block dot product.

// The kernels below take up to four activation rows per call (NR): each weight
// code vector is built once and multiplied with every row, and each row keeps
// its own sums and float steps, exactly those of a one-row call.

// 32 weight codes, unsigned; or as magnitudes with a sign vector whose
// negative bytes negate the matching activation codes (zero bytes zero them).
struct Unsigned {
  V u;
};
struct Signed {
  V u, sign;
};
inline Signed signed_codes(V c) { return {_mm256_abs_epi8(c), c}; }

// Pair sums of 32 codes with the activation codes at a.
inline V pair_sums(const Unsigned& c, const int8_t* a) { return _mm256_maddubs_epi16(c.u, load32(a)); }
inline V pair_sums(const Signed& c, const int8_t* a) {
  return _mm256_maddubs_epi16(c.u, _mm256_sign_epi8(load32(a), c.sign));
}

// Eight sub-blocks of 32: codes(i) gives the codes of sub-block i, sc the
// eight 16-bit scales (any sign); acc[r] sums the activation row q8[r].
template <int NR, typename Codes>
[[gnu::always_inline]] inline void scaled_sums_8x32(__m128i sc, const int8_t* const* q8, V* acc, Codes codes) {
  const V s = _mm256_broadcastsi128_si256(sc);
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r) acc[r] = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const V k = _mm256_shuffle_epi8(s, word_ctrl(i, i));
    const auto c = codes(i);
#pragma GCC unroll 4
    for (int r = 0; r < NR; ++r) acc[r] = madd_acc(acc[r], pair_sums(c, q8[r] + 32 * i), k);
  }
}

// Sixteen sub-blocks of 16, taken in 32-byte runs: codes(h, j) gives the codes
// of weights 128h + 32j .. + 31 (sub-blocks 8h + 2j and 8h + 2j + 1), sc the
// sixteen 16-bit scales.
template <int NR, typename Codes>
[[gnu::always_inline]] inline void scaled_sums_16x16(V sc, const int8_t* const* q8, V* acc, Codes codes) {
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r) acc[r] = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const V s = h == 0 ? _mm256_permute4x64_epi64(sc, 0x44) : _mm256_permute4x64_epi64(sc, 0xEE);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const V k = _mm256_shuffle_epi8(s, word_ctrl(2 * j, 2 * j + 1));
      const auto c = codes(h, j);
#pragma GCC unroll 4
      for (int r = 0; r < NR; ++r) acc[r] = madd_acc(acc[r], pair_sums(c, q8[r] + 128 * h + 32 * j), k);
    }
  }
}

// Block b of NR rows of q8k activation blocks: the blocks and their codes.
template <int NR>
struct Q8KBlock {
  const ZqActBlockQ8K* act[NR];
  const int8_t* q8[NR];
};

// The block loop of the 256-weight kernels over NR activation rows `stride`
// bytes apart: step(blk, a, r) adds weight block blk with activation blocks a
// into the rows' results, lane k of r for row k; each result is finally
// multiplied by `scale`. The float steps run lane by lane, each lane exactly
// the scalar steps of its row.
template <int NR, size_t kBytes, typename Step>
void q8k_rows(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out, Step step,
              float scale = 1.0f) {
  static_assert(NR >= 1 && NR <= 4);
  const ZqActBlockQ8K* rows[NR];
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) rows[k] = q8k(av + size_t(k) * stride);
  __m128 r = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    prefetch_span(ahead_of(w, size_t(b) * kBytes + kAhead), kBytes);
    Q8KBlock<NR> a;
#pragma GCC unroll 4
    for (int k = 0; k < NR; ++k) {
      a.act[k] = rows[k] + b;
      a.q8[k] = rows[k][b].qs;
    }
    step(w + size_t(b) * kBytes, a, r);
  }
  alignas(16) float v[4];
  _mm_store_ps(v, r);
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) out[k] = v[k] * scale;
}

// Lane k: the activation scale of row k (0 beyond the rows).
template <int NR>
inline __m128 act_scales(const Q8KBlock<NR>& a) {
  float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) d[k] = a.act[k]->d;
  return _mm_setr_ps(d[0], d[1], d[2], d[3]);
}

// Lane k: the sum of the 32-bit lanes of v[k], as float (0 beyond the rows).
template <int NR>
inline __m128 row_sums(const V* v) {
  const V z = _mm256_setzero_si256();
  // hadd pairs lanes within each half; twice gives each row's half sums side by side.
  const V h01 = _mm256_hadd_epi32(v[0], NR > 1 ? v[1] : z);
  const V h23 = NR > 2 ? _mm256_hadd_epi32(v[2], NR > 3 ? v[3] : z) : z;
  const V h = _mm256_hadd_epi32(h01, h23);
  return _mm_cvtepi32_ps(_mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)));
}

inline __m128 neg(__m128 x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }

// q4_k / q5_k: scales and minimums as 16-bit words.
inline void scales_k4(const uint8_t* s, __m128i& sc, __m128i& mn) {
  uint64_t sc8, mn8;
  unpack_scales_k4(s, sc8, mn8);
  sc = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(int64_t(sc8)));
  mn = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(int64_t(mn8)));
}

// Sum over sub-blocks of 32 of mn[i] times the activation sum (bsums 2i, 2i + 1).
inline V min_terms_k4(__m128i mn, const int16_t* bsums) {
  const V m = _mm256_cvtepu16_epi32(mn);  // word i -> both words of 32-bit lane i
  return _mm256_madd_epi16(load32(bsums), _mm256_or_si256(m, _mm256_slli_epi32(m, 16)));
}

// The 4-bit codes of sub-block i of q4_k / q5_k from its 32-byte run.
inline V nibble_run(V q, int i) {
  return (i & 1) ? _mm256_and_si256(_mm256_srli_epi16(q, 4), nib_mask()) : _mm256_and_si256(q, nib_mask());
}

// The integer sums of one weight block with the blocks of NR activation rows,
// in 32-bit lanes: S in acc[k] and the minimum sum M in mins[k].
template <int NR>
[[gnu::always_inline]] inline void sums_q4_k(const uint8_t* w, const Q8KBlock<NR>& a, V* acc, V* mins) {
  __m128i sc, mn;
  scales_k4(w + 4, sc, mn);
  V q[4];
  for (int p = 0; p < 4; ++p) q[p] = load32(w + 16 + 32 * p);
  scaled_sums_8x32<NR>(sc, a.q8, acc, [&](int i) { return Unsigned{nibble_run(q[i / 2], i)}; });
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) mins[k] = min_terms_k4(mn, a.act[k]->bsums);
}

template <int NR>
void rows_q4_k(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 144>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR], mins[NR];
    sums_q4_k<NR>(w, a, acc, mins);
    const __m128 ad = act_scales(a), d = _mm_set1_ps(half_at(w)), dmin = _mm_set1_ps(half_at(w + 2));
    r = _mm_fmadd_ps(_mm_mul_ps(ad, d), row_sums<NR>(acc),
                     _mm_fmadd_ps(neg(_mm_mul_ps(dmin, ad)), row_sums<NR>(mins), r));
  });
}

template <int NR>
[[gnu::always_inline]] inline void sums_q5_k(const uint8_t* w, const Q8KBlock<NR>& a, V* acc, V* mins) {
  __m128i sc, mn;
  scales_k4(w + 4, sc, mn);
  const V qh = load32(w + 16);
  scaled_sums_8x32<NR>(sc, a.q8, acc, [&](int i) {
    // Bit i of qh byte l is the fifth bit of weight l of sub-block i.
    const V high = _mm256_and_si256(_mm256_slli_epi16(_mm256_srli_epi16(qh, i), 4), _mm256_set1_epi8(0x10));
    return Unsigned{_mm256_or_si256(nibble_run(load32(w + 48 + 32 * (i / 2)), i), high)};
  });
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) mins[k] = min_terms_k4(mn, a.act[k]->bsums);
}

template <int NR>
void rows_q5_k(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 176>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR], mins[NR];
    sums_q5_k<NR>(w, a, acc, mins);
    const __m128 ad = act_scales(a), d = _mm_set1_ps(half_at(w)), dmin = _mm_set1_ps(half_at(w + 2));
    r = _mm_add_ps(r, _mm_fmadd_ps(_mm_mul_ps(ad, d), row_sums<NR>(acc),
                                   neg(_mm_mul_ps(row_sums<NR>(mins), _mm_mul_ps(ad, dmin)))));
  });
}

// The 2-bit field of shift step j in each byte of a 32-byte run.
inline V two_bits(V q, int j) { return _mm256_and_si256(_mm256_srli_epi16(q, 2 * j), _mm256_set1_epi8(3)); }

template <int NR>
[[gnu::always_inline]] inline void sums_q2_k(const uint8_t* w, const Q8KBlock<NR>& a, V* acc, V* mins) {
  const __m128i packed = load16(w);
  const V sc = _mm256_cvtepu8_epi16(_mm_and_si128(packed, _mm_set1_epi8(0x0F)));
  const V mn = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0F)));
  const V q[2] = {load32(w + 16), load32(w + 48)};
  scaled_sums_16x16<NR>(sc, a.q8, acc, [&](int h, int j) { return Unsigned{two_bits(q[h], j)}; });
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) mins[k] = _mm256_madd_epi16(mn, load32(a.act[k]->bsums));
}

template <int NR>
void rows_q2_k(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 84>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR], mins[NR];
    sums_q2_k<NR>(w, a, acc, mins);
    const __m128 ad = act_scales(a), d = _mm_set1_ps(half_at(w + 80)), dmin = _mm_set1_ps(half_at(w + 82));
    r = _mm_fmadd_ps(_mm_mul_ps(ad, d), row_sums<NR>(acc),
                     _mm_fmadd_ps(neg(_mm_mul_ps(ad, dmin)), row_sums<NR>(mins), r));
  });
}

// The sixteen 6-bit q3_k scales, minus 32, as 16-bit words.
inline V scales_q3k(const uint8_t* s) {
  const uint32_t lo = zq_rd32(s), mid = zq_rd32(s + 4), hi = zq_rd32(s + 8);
  const uint32_t m4 = 0x0F0F0F0Fu, m2 = 0x03030303u;
  const __m128i v = _mm_setr_epi32(int((lo & m4) | ((hi & m2) << 4)), int((mid & m4) | (((hi >> 2) & m2) << 4)),
                                   int(((lo >> 4) & m4) | (((hi >> 4) & m2) << 4)),
                                   int(((mid >> 4) & m4) | (((hi >> 6) & m2) << 4)));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(v), _mm256_set1_epi16(32));
}

// acc minus (sum of scale[i] times the activation sum of 16-weight sub-block i)
// << shift: takes off the bias of codes stored as code + 2^shift.
inline V unbias(V acc, V sc, const int16_t* bsums, int shift) {
  return _mm256_sub_epi32(acc, _mm256_slli_epi32(_mm256_madd_epi16(sc, load32(bsums)), shift));
}

template <int NR>
[[gnu::always_inline]] inline void sums_q3_k(const uint8_t* w, const Q8KBlock<NR>& a, V* acc) {
  const V sc = scales_q3k(w + 96);
  const V hmask = load32(w);
  const V q[2] = {load32(w + 32), load32(w + 64)};
  // Code = 2-bit code + 4 x (mask bit) - 4: the -4 is taken off through bsums.
  scaled_sums_16x16<NR>(sc, a.q8, acc, [&](int h, int j) {
    const V bit = _mm256_and_si256(_mm256_srli_epi16(hmask, 4 * h + j), _mm256_set1_epi8(1));
    return Unsigned{_mm256_or_si256(two_bits(q[h], j), _mm256_slli_epi16(bit, 2))};
  });
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) acc[k] = unbias(acc[k], sc, a.act[k]->bsums, 2);
}

template <int NR>
void rows_q3_k(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 110>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR];
    sums_q3_k<NR>(w, a, acc);
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w + 108))), row_sums<NR>(acc), r);
  });
}

template <int NR>
[[gnu::always_inline]] inline void sums_q6_k(const uint8_t* w, const Q8KBlock<NR>& a, V* acc) {
  const V sc = _mm256_cvtepi8_epi16(load16(w + 192));
  const V m4 = nib_mask(), m3 = _mm256_set1_epi8(3 << 4);
  // Unsigned codes 0..63; the -32 is taken off through bsums.
  scaled_sums_16x16<NR>(sc, a.q8, acc, [&](int h, int j) {
    const V l = load32(w + 64 * h + 32 * (j & 1));
    const V hb = load32(w + 128 + 32 * h);
    const V low = j < 2 ? _mm256_and_si256(l, m4) : _mm256_and_si256(_mm256_srli_epi16(l, 4), m4);
    const V high = j == 0 ? _mm256_and_si256(_mm256_slli_epi16(hb, 4), m3)
                   : j == 1 ? _mm256_and_si256(_mm256_slli_epi16(hb, 2), m3)
                   : j == 2 ? _mm256_and_si256(hb, m3)
                            : _mm256_and_si256(_mm256_srli_epi16(hb, 2), m3);
    return Unsigned{_mm256_or_si256(low, high)};
  });
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) acc[k] = unbias(acc[k], sc, a.act[k]->bsums, 5);
}

template <int NR>
void rows_q6_k(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 210>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR];
    sums_q6_k<NR>(w, a, acc);
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w + 208))), row_sums<NR>(acc), r);
  });
}

template <int NR>
[[gnu::always_inline]] inline void sums_iq4_xs(const uint8_t* w, const Q8KBlock<NR>& a, V* acc) {
  const V values = _mm256_broadcastsi128_si256(load16(kvalues_iq4nl));
  const uint32_t sh = zq_rd16(w + 2), sl = zq_rd32(w + 4);
  // ls_i = nibble i of scales_l | bits 2i, 2i + 1 of scales_h above it.
  alignas(16) int16_t ls[8];
  for (int i = 0; i < 8; ++i) ls[i] = int16_t((((sl >> (4 * i)) & 0x0F) | (((sh >> (2 * i)) & 3) << 4)) - 32);
  scaled_sums_8x32<NR>(_mm_load_si128(reinterpret_cast<const __m128i*>(ls)), a.q8, acc, [&](int i) {
    return signed_codes(_mm256_shuffle_epi8(values, nibbles16(w + 8 + 16 * i)));
  });
}

template <int NR>
void rows_iq4_xs(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 136>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    V acc[NR];
    sums_iq4_xs<NR>(w, a, acc);
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w))), row_sums<NR>(acc), r);
  });
}

// ---------------------------------------------------------------------------
// 32-weight blocks. Lane j = 0..3 of a block's sum is P[j], the 32-bit dot lanes
// j and j + 4 of its 32 codes (codes 4j..4j+3 and 16+4j..16+4j+3).

// Dot lanes of one block: signed codes, or unsigned ones.
template <bool kSigned>
inline V block_lanes(V c, const int8_t* a) {
  return kSigned ? dot_ss(_mm256_setzero_si256(), c, load32(a)) : dot_us(_mm256_setzero_si256(), c, load32(a));
}

// Lanes P[0..3] of one block's dot lanes.
inline __m128i fold_lanes(V d) { return _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1)); }

template <typename Act, int NR>
inline void act_rows(const uint8_t* av, size_t stride, const Act** a) {
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r) a[r] = reinterpret_cast<const Act*>(av + size_t(r) * stride);
}

// Even blocks accumulate in the low four float lanes, odd blocks in the high
// four; a last odd block goes to the low lanes.
template <int NR, bool kSigned, typename Act, size_t kBytes, typename Codes>
void rows_two_acc(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out, Codes codes) {
  const Act* a[NR];
  act_rows<Act, NR>(av, stride, a);
  __m256 acc[NR];
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) acc[k] = _mm256_setzero_ps();
  int b = 0;
  for (; b + 1 < nb; b += 2) {
    const uint8_t* x0 = w + size_t(b) * kBytes;
    const uint8_t* x1 = x0 + kBytes;
    prefetch_span(ahead_of(x0, kAhead), 2 * kBytes);
    const V c0 = codes(x0), c1 = codes(x1);
    const float h0 = half_at(x0), h1 = half_at(x1);
#pragma GCC unroll 4
    for (int k = 0; k < NR; ++k) {
      const V d0 = block_lanes<kSigned>(c0, a[k][b].qs), d1 = block_lanes<kSigned>(c1, a[k][b + 1].qs);
      const V p = _mm256_add_epi32(_mm256_permute2x128_si256(d0, d1, 0x20), _mm256_permute2x128_si256(d0, d1, 0x31));
      const __m256 f = _mm256_set_m128(_mm_set1_ps(a[k][b + 1].d * h1), _mm_set1_ps(a[k][b].d * h0));
      acc[k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), f, acc[k]);
    }
  }
  const bool odd = b < nb;
  const uint8_t* x0 = w + size_t(b) * kBytes;
  const V c0 = odd ? codes(x0) : _mm256_setzero_si256();
  const float h0 = odd ? half_at(x0) : 0.0f;
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) {
    __m128 lo = _mm256_castps256_ps128(acc[k]);
    const __m128 hi = _mm256_extractf128_ps(acc[k], 1);
    if (odd) {
      const __m128i p = fold_lanes(block_lanes<kSigned>(c0, a[k][b].qs));
      lo = _mm_fmadd_ps(_mm_cvtepi32_ps(p), _mm_set1_ps(a[k][b].d * h0), lo);
    }
    alignas(16) float s[4];
    _mm_store_ps(s, _mm_add_ps(hi, lo));  // B[j] + A[j]
    out[k] = (s[0] + s[1]) + (s[2] + s[3]);
  }
}

template <int NR, bool kSigned, typename Act, size_t kBytes, typename Codes>
void rows_one_acc(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out, Codes codes) {
  const Act* a[NR];
  act_rows<Act, NR>(av, stride, a);
  __m128 acc[NR];
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) acc[k] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + size_t(b) * kBytes;
    prefetch_span(ahead_of(x, kAhead), kBytes);
    const V c = codes(x);
    const float h = half_at(x);
#pragma GCC unroll 4
    for (int k = 0; k < NR; ++k) {
      const __m128i p = fold_lanes(block_lanes<kSigned>(c, a[k][b].qs));
      acc[k] = _mm_fmadd_ps(_mm_cvtepi32_ps(p), _mm_set1_ps(a[k][b].d * h), acc[k]);
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) {
    alignas(16) float s[4];
    _mm_store_ps(s, acc[k]);
    out[k] = (s[0] + s[1]) + (s[2] + s[3]);
  }
}

template <int NR>
void rows_q8_0(const uint8_t* w, const uint8_t* a, size_t stride, int nb, float* out) {
  rows_two_acc<NR, true, ZqActBlockQ80, 34>(w, a, stride, nb, out, [&](const uint8_t* x) { return load32(x + 2); });
}

template <int NR>
void rows_q4_0(const uint8_t* w, const uint8_t* a, size_t stride, int nb, float* out) {
  rows_two_acc<NR, true, ZqActBlockQ80, 18>(w, a, stride, nb, out, [&](const uint8_t* x) {
    return _mm256_sub_epi8(nibbles16(x + 2), _mm256_set1_epi8(8));
  });
}

template <int NR>
void rows_iq4_nl(const uint8_t* w, const uint8_t* a, size_t stride, int nb, float* out) {
  const V values = _mm256_broadcastsi128_si256(load16(kvalues_iq4nl));
  rows_two_acc<NR, true, ZqActBlockQ80, 18>(w, a, stride, nb, out, [&](const uint8_t* x) {
    return _mm256_shuffle_epi8(values, nibbles16(x + 2));
  });
}

template <int NR>
void rows_q5_0(const uint8_t* w, const uint8_t* a, size_t stride, int nb, float* out) {
  rows_one_acc<NR, true, ZqActBlockQ80, 22>(w, a, stride, nb, out, [&](const uint8_t* x) {
    return _mm256_sub_epi8(_mm256_or_si256(nibbles16(x + 6), fifth_bits(zq_rd32(x + 2))), _mm256_set1_epi8(16));
  });
}

// The minimum terms of q4_1 and q5_1 are the NEON bodies' scalar steps: out[k]
// becomes row k's term plus out[k].
template <int NR>
inline void min_terms_add(void (*terms)(const uint8_t*, const ZqActBlockQ81* const*, int, float*), const uint8_t* w,
                          const uint8_t* av, size_t stride, int nb, float* out) {
  const ZqActBlockQ81* act[NR];
  act_rows<ZqActBlockQ81, NR>(av, stride, act);
  float t[NR];
  terms(w, act, nb, t);
  for (int k = 0; k < NR; ++k) out[k] = t[k] + out[k];
}

template <int NR>
void rows_q4_1(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  rows_two_acc<NR, false, ZqActBlockQ81, 20>(w, av, stride, nb, out, [&](const uint8_t* x) { return nibbles16(x + 4); });
  min_terms_add<NR>(min_terms_q4_1<NR, half_at>, w, av, stride, nb, out);
}

template <int NR>
void rows_q5_1(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  rows_one_acc<NR, false, ZqActBlockQ81, 24>(w, av, stride, nb, out, [&](const uint8_t* x) {
    return _mm256_or_si256(nibbles16(x + 8), fifth_bits(zq_rd32(x + 4)));
  });
  min_terms_add<NR>(min_terms_q5_1<NR, half_at>, w, av, stride, nb, out);
}

// ---------------------------------------------------------------------------
// Lattice codecs: grid magnitudes are unsigned (at most 62), the signs go onto
// the activation codes.

template <int NR>
void rows_iq3_s(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 110>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    const uint32_t sc = zq_rd32(w + 106);
    alignas(16) int16_t ls[8];
    for (int i = 0; i < 8; ++i) ls[i] = int16_t(2 * ((sc >> (4 * i)) & 15) + 1);
    V acc[NR];
    scaled_sums_8x32<NR>(_mm_load_si128(reinterpret_cast<const __m128i*>(ls)), a.q8, acc, [&](int i) {
      const uint8_t* q = w + 2 + 8 * i;
      const int h = w[66 + i];
      auto g = [&](int m) { return int(iq3s_grid[q[m] | (((h >> m) & 1) << 8)]); };
      const V mag = _mm256_setr_epi32(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7));
      return Signed{mag, sign_bits(zq_rd32(w + 74 + 4 * i))};
    });
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w))), row_sums<NR>(acc), r);
  });
}

// iq3_xxs / iq2_xxs / iq2_xs take their float steps sub-block by sub-block:
// codes(i) gives the codes of sub-block i, and sum(p) the float sum t of a
// row from the 32-bit dot lanes p[0..7] of its sub-blocks; then
// r = fma(d_a * d, t, r) lane by lane.
template <int NR, typename Codes, typename Sum>
[[gnu::always_inline]] inline void per_sub_block(const Q8KBlock<NR>& a, float d, __m128& r, Codes codes, Sum sum) {
  V p[NR][8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const Signed c = codes(i);
#pragma GCC unroll 4
    for (int k = 0; k < NR; ++k) {
      p[k][i] = dot_us(_mm256_setzero_si256(), c.u, _mm256_sign_epi8(load32(a.q8[k] + 32 * i), c.sign));
    }
  }
  float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma GCC unroll 4
  for (int k = 0; k < NR; ++k) t[k] = sum(p[k]);
  r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(d)), _mm_setr_ps(t[0], t[1], t[2], t[3]), r);
}

// Sub-block sums weighted by their 4-bit scale + 0.5, even and odd sub-blocks
// in separate float sums (the EvenOdd of the NEON bodies); u_i is the word
// `stride` bytes apart from scale_words.
inline float even_odd_sum(const V* p, const uint8_t* scale_words, int stride) {
  alignas(32) int32_t d[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(d), sums_8x32(p));
  EvenOdd acc;
  for (int i = 0; i < 8; ++i) acc.add(i, d[i], zq_rd32(scale_words + stride * i));
  return acc.o + acc.e;
}

// Grid magnitudes with the +-1 bytes of four 7-bit sign indexes.
inline Signed with_sign_indexes(V mag, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3) {
  return {mag, grid64(keven_signs_q2xs[i0], keven_signs_q2xs[i1], keven_signs_q2xs[i2], keven_signs_q2xs[i3])};
}

// The same with the sign indexes in bits 0-6, 7-13, 14-20 and 21-27 of u.
inline Signed with_sign_word(V mag, uint32_t u) {
  return with_sign_indexes(mag, u & 127, (u >> 7) & 127, (u >> 14) & 127, (u >> 21) & 127);
}

template <int NR>
void rows_iq3_xxs(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 98>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    per_sub_block<NR>(a, half_at(w), r, [&](int i) {
      const uint8_t* q = w + 2 + 8 * i;
      const uint32_t u = zq_rd32(w + 66 + 4 * i);
      auto g = [&](int m) { return int(iq3xxs_grid[q[m]]); };
      const V mag = _mm256_setr_epi32(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7));
      return with_sign_word(mag, u);
    }, [&](const V* p) { return even_odd_sum(p, w + 66, 4); });
  }, 0.5f);
}

template <int NR>
void rows_iq2_xxs(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 66>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    per_sub_block<NR>(a, half_at(w), r, [&](int i) {
      const uint8_t* q = w + 2 + 8 * i;
      const uint32_t u = zq_rd32(q + 4);
      const V mag = grid64(iq2xxs_grid[q[0]], iq2xxs_grid[q[1]], iq2xxs_grid[q[2]], iq2xxs_grid[q[3]]);
      return with_sign_word(mag, u);
    }, [&](const V* p) { return even_odd_sum(p, w + 6, 8); });
  }, 0.25f);
}

template <int NR>
void rows_iq2_xs(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 74>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    per_sub_block<NR>(a, half_at(w), r, [&](int i) {
      uint32_t v[4];
      for (int l = 0; l < 4; ++l) v[l] = zq_rd16(w + 2 + 8 * i + 2 * l);
      const V mag = grid64(iq2xs_grid[v[0] & 511], iq2xs_grid[v[1] & 511], iq2xs_grid[v[2] & 511],
                           iq2xs_grid[v[3] & 511]);
      return with_sign_indexes(mag, v[0] >> 9, v[1] >> 9, v[2] >> 9, v[3] >> 9);
    }, [&](const V* p) {
      alignas(16) int32_t sums[16];
      sums_8x2x16(p, sums);
      float t = 0.0f;
      for (int i = 0; i < 8; ++i) {
        const uint8_t sc = w[66 + i];
        t = std::fma(float(sums[2 * i]), float(sc & 15) + 0.5f, t);
        t = std::fma(float(sums[2 * i + 1]), float(sc >> 4) + 0.5f, t);
      }
      return t;
    });
  }, 0.25f);
}

// Sixteen 16-bit scales 2 * nibble + 1 from eight bytes, low nibble first.
inline V odd_scales16(uint64_t bytes) {
  const __m128i v = _mm_cvtsi64_si128(int64_t(bytes));
  const __m128i n = _mm_and_si128(_mm_unpacklo_epi8(v, _mm_srli_epi16(v, 4)), _mm_set1_epi8(0x0F));
  const V w16 = _mm256_cvtepu8_epi16(n);
  return _mm256_add_epi16(_mm256_add_epi16(w16, w16), _mm256_set1_epi16(1));
}

inline uint64_t rd64(const uint8_t* p) { return uint64_t(zq_rd32(p)) | uint64_t(zq_rd32(p + 4)) << 32; }

template <int NR>
void rows_iq2_s(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 82>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    const uint8_t* qs = w + 2;
    const uint8_t* qh = w + 66;
    // Scale k of sixteen: the low nibble of byte k / 2 for even k, the high one for odd k.
    V acc[NR];
    scaled_sums_16x16<NR>(odd_scales16(rd64(w + 74)), a.q8, acc, [&](int h, int j) {
      const int i = 4 * h + j;
      auto g = [&](int l) { return iq2s_grid[qs[4 * i + l] | (((qh[i] >> (2 * l)) & 3) << 8)]; };
      return Signed{grid64(g(0), g(1), g(2), g(3)), sign_bits(zq_rd32(w + 34 + 4 * i))};
    });
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w))), row_sums<NR>(acc), r);
  }, 0.125f);
}

// Codes of -1, 0 or +1: magnitude 1, the code itself as the sign.
inline Signed ternary(V codes) { return {_mm256_set1_epi8(1), codes}; }

template <int NR>
void rows_iq1_s(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 50>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    const uint8_t* qs = w + 2;
    alignas(16) int16_t ls[8];
    for (int i = 0; i < 8; ++i) ls[i] = int16_t(2 * ((zq_rd16(w + 34 + 2 * i) >> 12) & 7) + 1);
    V acc[NR];
    scaled_sums_8x32<NR>(_mm_load_si128(reinterpret_cast<const __m128i*>(ls)), a.q8, acc, [&](int i) {
      const uint16_t h = zq_rd16(w + 34 + 2 * i);
      auto grid = [&](int l) { return iq1s_grid[qs[4 * i + l] | (((h >> (3 * l)) & 7) << 8)]; };
      return ternary(grid64(grid(0), grid(1), grid(2), grid(3)));
    });
    int32_t e[4] = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int k = 0; k < NR; ++k) {
      for (int i = 0; i < 8; ++i) {
        const int32_t sum = a.act[k]->bsums[2 * i] + a.act[k]->bsums[2 * i + 1];
        // Negated where bit 15 is set, without a branch on the data: (x ^ -1) + 1 = -x.
        const int32_t neg = -int32_t(zq_rd16(w + 34 + 2 * i) >> 15);
        e[k] += ((ls[i] * sum) ^ neg) - neg;
      }
    }
    const __m128 ev = _mm_cvtepi32_ps(_mm_setr_epi32(e[0], e[1], e[2], e[3]));
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at(w))),
                     _mm_fmadd_ps(ev, _mm_set1_ps(0.125f), row_sums<NR>(acc)), r);
  });
}

// The sixteen 3-bit iq1_m scales, 2s + 1, as 16-bit words: half k (groups
// 2(k % 2) and 2(k % 2) + 1 of sub-block k / 2) takes bits 6((k / 2) % 2) +
// 3(k % 2) .. + 2 of scale word k / 4, shifted into place by a multiply.
inline V iq1m_scales(uint64_t words) {
  const V w16 = _mm256_shuffle_epi8(_mm256_set1_epi64x(int64_t(words)),
                                    _mm256_setr_epi64x(0x0100010001000100ll, 0x0302030203020302ll,
                                                       0x0504050405040504ll, 0x0706070607060706ll));
  // Shift s in {0, 3, 6, 9} as (x << (9 - s)) >> 9.
  const V mul = _mm256_set1_epi64x(int64_t(0x0001000800400200ull));
  const V s3 = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(w16, mul), 9), _mm256_set1_epi16(7));
  return _mm256_add_epi16(_mm256_add_epi16(s3, s3), _mm256_set1_epi16(1));
}

// +1 or -1 in each byte of the four 8-weight groups of a sub-block, by their
// delta bits: bits 3 and 7 of the low byte of qh2, then of its high byte.
inline V iq1m_deltas(uint16_t qh2) {
  const V spread = _mm256_shuffle_epi8(_mm256_set1_epi16(short(qh2)),
                                       _mm256_setr_epi64x(0, 0, 0x0101010101010101ll, 0x0101010101010101ll));
  const V bit = _mm256_setr_epi64x(0x0808080808080808ll, int64_t(0x8080808080808080ull), 0x0808080808080808ll,
                                   int64_t(0x8080808080808080ull));
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(1));
}

template <int NR>
void rows_iq1_m(const uint8_t* w, const uint8_t* av, size_t stride, int nb, float* out) {
  q8k_rows<NR, 56>(w, av, stride, nb, out, [&](const uint8_t* w, const Q8KBlock<NR>& a, __m128& r) {
    const uint8_t* qs = w;
    const uint8_t* qh = w + 32;
    uint16_t sc[4];
    for (int i = 0; i < 4; ++i) sc[i] = zq_rd16(w + 48 + 2 * i);
    const uint16_t dbits = uint16_t((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
    const V scales = iq1m_scales(rd64(w + 48));
    V g[NR], e[NR];
    scaled_sums_16x16<NR>(scales, a.q8, g, [&](int h, int j) {
      const int i = 4 * h + j;
      const int q0 = qh[2 * i], q1 = qh[2 * i + 1];
      return ternary(grid64(iq1s_grid[qs[4 * i] | ((q0 & 7) << 8)], iq1s_grid[qs[4 * i + 1] | (((q0 >> 4) & 7) << 8)],
                            iq1s_grid[qs[4 * i + 2] | ((q1 & 7) << 8)], iq1s_grid[qs[4 * i + 3] | (((q1 >> 4) & 7) << 8)]));
    });
    scaled_sums_16x16<NR>(scales, a.q8, e, [&](int h, int j) {
      const int i = 4 * h + j;
      return ternary(iq1m_deltas(zq_rd16(qh + 2 * i)));
    });
    r = _mm_fmadd_ps(_mm_mul_ps(act_scales(a), _mm_set1_ps(half_at_bits(dbits))),
                     _mm_fmadd_ps(row_sums<NR>(e), _mm_set1_ps(0.125f), row_sums<NR>(g)), r);
  });
}

// ---------------------------------------------------------------------------
// Eight weight rows against one activation row (the decode step's product):
// lane j of the float vectors is weight row j and takes exactly the scalar
// float steps of that row. The eight rows' integer sums of a block are reduced
// together (sums_8x32), and each activation block is read once for all eight.

// Lane j: the fp16 fields in the low (lo) and high (hi) half of the 32-bit word
// at p + j * stride, widened.
inline void half_words8(const uint8_t* p, size_t stride, __m256* lo, __m256* hi) {
  auto word = [&](int j) { return int(zq_rd32(p + size_t(j) * stride)); };
  const __m128i a = _mm_setr_epi32(word(0), word(1), word(2), word(3));
  const __m128i b = _mm_setr_epi32(word(4), word(5), word(6), word(7));
  // The low words of a 32-bit lane to the low half of each 128 bits, the high words above.
  const __m128i ctrl = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m128i sa = _mm_shuffle_epi8(a, ctrl), sb = _mm_shuffle_epi8(b, ctrl);
  *lo = _mm256_cvtph_ps(_mm_unpacklo_epi64(sa, sb));
  if (hi) *hi = _mm256_cvtph_ps(_mm_unpackhi_epi64(sa, sb));
}

// Lane j: the fp16 field at byte `at` of weight row j's block at w.
template <size_t at>
inline __m256 halves8(const uint8_t* w, size_t stride) {
  __m256 h;
  // The field's 32-bit word lies inside the block (at is 0 or the block's last two bytes).
  if constexpr (at == 0) {
    half_words8(w, stride, &h, nullptr);
  } else {
    __m256 lo;
    half_words8(w + at - 2, stride, &lo, &h);
  }
  return h;
}

// Lane j: the float of the sum of the 32-bit lanes of v[j].
inline __m256 sums8(const V* v) { return _mm256_cvtepi32_ps(sums_8x32(v)); }

inline __m256 neg8(__m256 x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }

// The block loop over eight weight rows `row_bytes` apart and one activation
// row: step(blk, row_bytes, a, r) adds weight block blk of the eight rows with
// activation block a into r; each lane is finally multiplied by `scale`. The
// eight rows that follow are asked for from memory in the order they will be
// read, block b of each while block b of these is computed: every line is
// asked for as long before its use as one pass of eight rows takes.
template <size_t kBytes, typename Step>
void q8k_weight_rows(const uint8_t* w, size_t row_bytes, const void* av, int nb, float* out, Step step,
                     float scale = 1.0f) {
  const ZqActBlockQ8K* a = q8k(av);
  const uint8_t* ahead = ahead_of(w, 8 * row_bytes);
  __m256 r = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) prefetch_span(ahead_of(ahead, j * row_bytes + size_t(b) * kBytes), kBytes);
    step(w + size_t(b) * kBytes, row_bytes, a[b], r);
  }
  _mm256_storeu_ps(out, _mm256_mul_ps(r, _mm256_set1_ps(scale)));
}

// One activation block as the one-row form of the K-quant sums takes it.
inline Q8KBlock<1> one_block(const ZqActBlockQ8K& a) { return {{&a}, {a.qs}}; }

// Codecs with a scale and a minimum: sums(w, a, acc, mins) gives a row's S and
// M, and step(r, d_a, d, dmin, S, M) takes the block step on r, lane by lane;
// d and dmin are the fp16 fields at bytes `at` and `at` + 2.
template <size_t kBytes, size_t at, typename Sums, typename Step>
[[gnu::always_inline]] inline void scale_min_rows8(const uint8_t* w, size_t rb, const void* av, int nb, float* out,
                                                   Sums sums, Step step) {
  q8k_weight_rows<kBytes>(w, rb, av, nb, out, [&](const uint8_t* w, size_t rb, const ZqActBlockQ8K& a, __m256& r) {
    const Q8KBlock<1> one = one_block(a);
    V acc[8], mins[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) sums(w + j * rb, one, acc + j, mins + j);
    __m256 d, dmin;
    half_words8(w + at, rb, &d, &dmin);
    step(r, _mm256_set1_ps(a.d), d, dmin, sums8(acc), sums8(mins));
  });
}

void rows8_q4_k(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  scale_min_rows8<144, 0>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc, V* mins) {
    sums_q4_k<1>(w, a, acc, mins);
  }, [](__m256& r, __m256 ad, __m256 d, __m256 dmin, __m256 S, __m256 M) {
    r = _mm256_fmadd_ps(_mm256_mul_ps(ad, d), S, _mm256_fmadd_ps(neg8(_mm256_mul_ps(dmin, ad)), M, r));
  });
}

void rows8_q5_k(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  scale_min_rows8<176, 0>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc, V* mins) {
    sums_q5_k<1>(w, a, acc, mins);
  }, [](__m256& r, __m256 ad, __m256 d, __m256 dmin, __m256 S, __m256 M) {
    r = _mm256_add_ps(r, _mm256_fmadd_ps(_mm256_mul_ps(ad, d), S, neg8(_mm256_mul_ps(M, _mm256_mul_ps(ad, dmin)))));
  });
}

void rows8_q2_k(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  scale_min_rows8<84, 80>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc, V* mins) {
    sums_q2_k<1>(w, a, acc, mins);
  }, [](__m256& r, __m256 ad, __m256 d, __m256 dmin, __m256 S, __m256 M) {
    r = _mm256_fmadd_ps(_mm256_mul_ps(ad, d), S, _mm256_fmadd_ps(neg8(_mm256_mul_ps(ad, dmin)), M, r));
  });
}

// Codecs whose block step is r = fma(d_a * d, S, r), d the fp16 field at byte `at`.
template <size_t kBytes, size_t at, typename Sums>
[[gnu::always_inline]] inline void one_scale_rows8(const uint8_t* w, size_t rb, const void* av, int nb, float* out,
                                                   Sums sums, float scale = 1.0f) {
  q8k_weight_rows<kBytes>(w, rb, av, nb, out, [&](const uint8_t* w, size_t rb, const ZqActBlockQ8K& a, __m256& r) {
    const Q8KBlock<1> one = one_block(a);
    V acc[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) sums(w + j * rb, one, acc + j);
    r = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(a.d), halves8<at>(w, rb)), sums8(acc), r);
  }, scale);
}

void rows8_q3_k(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  one_scale_rows8<110, 108>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc) {
    sums_q3_k<1>(w, a, acc);
  });
}

void rows8_q6_k(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  one_scale_rows8<210, 208>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc) {
    sums_q6_k<1>(w, a, acc);
  });
}

void rows8_iq4_xs(const uint8_t* w, size_t rb, const void* av, int nb, float* out) {
  one_scale_rows8<136, 0>(w, rb, av, nb, out, [](const uint8_t* w, const Q8KBlock<1>& a, V* acc) {
    sums_iq4_xs<1>(w, a, acc);
  });
}

// ---------------------------------------------------------------------------
// Entry points: one row; one weight row with any number of activation rows,
// four at a time, sharing the weight codes; and any number of weight rows with
// one activation row, eight at a time where the codec has an eight-row body.

using Rows8 = void (*)(const uint8_t* w, size_t row_bytes, const void* a, int nb, float* out);

template <void (*One)(const uint8_t*, const uint8_t*, size_t, int, float*), Rows8 Eight>
void weight_rows(const uint8_t* w, size_t row_bytes, int nrows, const void* a, int nb, float* out) {
  if constexpr (Eight != nullptr) {
    for (; nrows >= 8; nrows -= 8, w += 8 * row_bytes, out += 8) Eight(w, row_bytes, a, nb, out);
  }
  for (; nrows > 0; --nrows, w += row_bytes, ++out) One(w, static_cast<const uint8_t*>(a), 0, nb, out);
}

#define ZQ_WIDE_ROWS(codec, eight)                                                                       \
  float vec_dot_##codec(const uint8_t* w, const void* a, int nb) {                                        \
    float r;                                                                                              \
    rows_##codec<1>(w, static_cast<const uint8_t*>(a), 0, nb, &r);                                        \
    return r;                                                                                             \
  }                                                                                                       \
  void dot_rows_##codec(const uint8_t* w, const void* a, size_t stride, int nrows, int nb, float* out) {  \
    const uint8_t* rows = static_cast<const uint8_t*>(a);                                                 \
    for (; nrows >= 4; nrows -= 4, rows += 4 * stride, out += 4) rows_##codec<4>(w, rows, stride, nb, out); \
    if (nrows == 3) rows_##codec<3>(w, rows, stride, nb, out);                                            \
    if (nrows == 2) rows_##codec<2>(w, rows, stride, nb, out);                                            \
    if (nrows == 1) rows_##codec<1>(w, rows, stride, nb, out);                                            \
  }                                                                                                       \
  constexpr auto dot_weight_rows_##codec = weight_rows<rows_##codec<1>, eight>;
ZQ_WIDE_ROWS(q2_k, rows8_q2_k)
ZQ_WIDE_ROWS(q3_k, rows8_q3_k)
ZQ_WIDE_ROWS(q4_k, rows8_q4_k)
ZQ_WIDE_ROWS(q5_k, rows8_q5_k)
ZQ_WIDE_ROWS(q6_k, rows8_q6_k)
ZQ_WIDE_ROWS(q4_0, nullptr)
ZQ_WIDE_ROWS(q4_1, nullptr)
ZQ_WIDE_ROWS(q5_0, nullptr)
ZQ_WIDE_ROWS(q5_1, nullptr)
ZQ_WIDE_ROWS(q8_0, nullptr)
ZQ_WIDE_ROWS(iq4_nl, nullptr)
ZQ_WIDE_ROWS(iq4_xs, rows8_iq4_xs)
ZQ_WIDE_ROWS(iq3_s, nullptr)
ZQ_WIDE_ROWS(iq2_s, nullptr)
ZQ_WIDE_ROWS(iq1_s, nullptr)
ZQ_WIDE_ROWS(iq1_m, nullptr)
ZQ_WIDE_ROWS(iq3_xxs, nullptr)
ZQ_WIDE_ROWS(iq2_xxs, nullptr)
ZQ_WIDE_ROWS(iq2_xs, nullptr)
#undef ZQ_WIDE_ROWS

}  // namespace wide
