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

// fp16 field -> float, exact (the conversion instruction, rounding-free).
inline float half_at(const uint8_t* p) { return _cvtsh_ss(zq_rd16(p)); }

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

// Pair sums of signed codes times activation codes, in 16-bit lanes.
inline V pairs_ss(V c, V a) { return _mm256_maddubs_epi16(_mm256_abs_epi8(c), _mm256_sign_epi8(a, c)); }
inline V pairs_us(V u, V a) { return _mm256_maddubs_epi16(u, a); }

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

// 0x10 in byte j of 32 where bit j of qh is set.
inline V fifth_bits(uint32_t qh) {
  const V spread = _mm256_shuffle_epi8(_mm256_set1_epi32(int(qh)),
                                       _mm256_setr_epi64x(0, 0x0101010101010101ll, 0x0202020202020202ll,
                                                          0x0303030303030303ll));
  const V bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(0x10));
}

// Word i of each 128-bit half, broadcast over that half (shuffle controls).
inline V word_ctrl(int lo, int hi) {
  const __m128i l = _mm_set1_epi16(short(0x0100 + 0x0202 * lo));
  const __m128i h = _mm_set1_epi16(short(0x0100 + 0x0202 * hi));
  return _mm256_set_m128i(h, l);
}

// ---------------------------------------------------------------------------
// 256-weight blocks: exact sums of sub-block scale times sub-block dot product.

// Eight sub-blocks of 32: prod(i) gives the 16-bit pair sums of sub-block i,
// sc the eight 16-bit scales (words 0..7, any sign).
template <typename Prod>
inline V scaled_sum_8x32(__m128i sc, Prod prod) {
  const V s = _mm256_broadcastsi128_si256(sc);
  V acc = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) acc = madd_acc(acc, prod(i), _mm256_shuffle_epi8(s, word_ctrl(i, i)));
  return acc;
}

// Sixteen sub-blocks of 16, taken in 32-byte runs: prod(h, j) gives the pair
// sums of weights 128h + 32j .. + 31 (sub-blocks 8h + 2j and 8h + 2j + 1),
// sc the sixteen 16-bit scales.
template <typename Prod>
inline V scaled_sum_16x16(V sc, Prod prod) {
  V acc = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const V s = h == 0 ? _mm256_permute4x64_epi64(sc, 0x44) : _mm256_permute4x64_epi64(sc, 0xEE);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc = madd_acc(acc, prod(h, j), _mm256_shuffle_epi8(s, word_ctrl(2 * j, 2 * j + 1)));
  }
  return acc;
}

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

float vec_dot_q4_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 144) {
    __m128i sc, mn;
    scales_k4(w + 4, sc, mn);
    const int8_t* q8 = a[b].qs;
    V q[4];
    for (int p = 0; p < 4; ++p) q[p] = load32(w + 16 + 32 * p);
    const V acc = scaled_sum_8x32(sc, [&](int i) {
      const V c = (i & 1) ? _mm256_and_si256(_mm256_srli_epi16(q[i / 2], 4), nib_mask())
                          : _mm256_and_si256(q[i / 2], nib_mask());
      return pairs_us(c, load32(q8 + 32 * i));
    });
    const int32_t s = hsum(acc), m = hsum(min_terms_k4(mn, a[b].bsums));
    const float d = half_at(w), dmin = half_at(w + 2);
    r = std::fma(a[b].d * d, float(s), std::fma(-(dmin * a[b].d), float(m), r));
  }
  return r;
}

float vec_dot_q5_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 176) {
    __m128i sc, mn;
    scales_k4(w + 4, sc, mn);
    const int8_t* q8 = a[b].qs;
    const V qh = load32(w + 16);
    const V acc = scaled_sum_8x32(sc, [&](int i) {
      const V q = load32(w + 48 + 32 * (i / 2));
      const V lo = (i & 1) ? _mm256_and_si256(_mm256_srli_epi16(q, 4), nib_mask()) : _mm256_and_si256(q, nib_mask());
      // Bit i of qh byte l is the fifth bit of weight l of sub-block i.
      const V high = _mm256_and_si256(_mm256_slli_epi16(_mm256_srli_epi16(qh, i), 4), _mm256_set1_epi8(0x10));
      return pairs_us(_mm256_or_si256(lo, high), load32(q8 + 32 * i));
    });
    const int32_t s = hsum(acc), m = hsum(min_terms_k4(mn, a[b].bsums));
    const float d = half_at(w), dmin = half_at(w + 2);
    r = r + std::fma(a[b].d * d, float(s), -(float(m) * (a[b].d * dmin)));
  }
  return r;
}

// The 2-bit field of shift step j in each byte of a 32-byte run.
inline V two_bits(V q, int j) { return _mm256_and_si256(_mm256_srli_epi16(q, 2 * j), _mm256_set1_epi8(3)); }

float vec_dot_q2_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 84) {
    const __m128i packed = load16(w);
    const V sc = _mm256_cvtepu8_epi16(_mm_and_si128(packed, _mm_set1_epi8(0x0F)));
    const V mn = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0F)));
    const int8_t* q8 = a[b].qs;
    const V q[2] = {load32(w + 16), load32(w + 48)};
    const V acc = scaled_sum_16x16(sc, [&](int h, int j) {
      return pairs_us(two_bits(q[h], j), load32(q8 + 128 * h + 32 * j));
    });
    const int32_t s = hsum(acc);
    const int32_t m = hsum(_mm256_madd_epi16(mn, load32(a[b].bsums)));
    const float d = half_at(w + 80), dmin = half_at(w + 82);
    r = std::fma(a[b].d * d, float(s), std::fma(-(a[b].d * dmin), float(m), r));
  }
  return r;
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

// Sum of scale[i] times the activation sum of 16-weight sub-block i.
inline V bsum_terms(V sc, const int16_t* bsums) { return _mm256_madd_epi16(sc, load32(bsums)); }

float vec_dot_q3_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 110) {
    const V sc = scales_q3k(w + 96);
    const V hmask = load32(w);
    const int8_t* q8 = a[b].qs;
    const V q[2] = {load32(w + 32), load32(w + 64)};
    // Code = 2-bit code + 4 x (mask bit) - 4: the -4 is taken off through bsums.
    const V acc = scaled_sum_16x16(sc, [&](int h, int j) {
      const V bit = _mm256_and_si256(_mm256_srli_epi16(hmask, 4 * h + j), _mm256_set1_epi8(1));
      const V u = _mm256_or_si256(two_bits(q[h], j), _mm256_slli_epi16(bit, 2));
      return pairs_us(u, load32(q8 + 128 * h + 32 * j));
    });
    const int32_t s = hsum(_mm256_sub_epi32(acc, _mm256_slli_epi32(bsum_terms(sc, a[b].bsums), 2)));
    r = std::fma(a[b].d * half_at(w + 108), float(s), r);
  }
  return r;
}

float vec_dot_q6_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 210) {
    const V sc = _mm256_cvtepi8_epi16(load16(w + 192));
    const int8_t* q8 = a[b].qs;
    const V m4 = nib_mask(), m3 = _mm256_set1_epi8(3 << 4);
    // Unsigned codes 0..63; the -32 is taken off through bsums.
    const V acc = scaled_sum_16x16(sc, [&](int h, int j) {
      const V l = load32(w + 64 * h + 32 * (j & 1));
      const V hb = load32(w + 128 + 32 * h);
      const V low = j < 2 ? _mm256_and_si256(l, m4) : _mm256_and_si256(_mm256_srli_epi16(l, 4), m4);
      const V high = j == 0 ? _mm256_and_si256(_mm256_slli_epi16(hb, 4), m3)
                     : j == 1 ? _mm256_and_si256(_mm256_slli_epi16(hb, 2), m3)
                     : j == 2 ? _mm256_and_si256(hb, m3)
                              : _mm256_and_si256(_mm256_srli_epi16(hb, 2), m3);
      return pairs_us(_mm256_or_si256(low, high), load32(q8 + 128 * h + 32 * j));
    });
    const int32_t s = hsum(_mm256_sub_epi32(acc, _mm256_slli_epi32(bsum_terms(sc, a[b].bsums), 5)));
    r = std::fma(a[b].d * half_at(w + 208), float(s), r);
  }
  return r;
}

float vec_dot_iq4_xs(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  const V values = _mm256_broadcastsi128_si256(load16(kvalues_iq4nl));
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 136) {
    const uint32_t sh = zq_rd16(w + 2), sl = zq_rd32(w + 4);
    // ls_i = nibble i of scales_l | bits 2i, 2i + 1 of scales_h above it.
    alignas(16) int16_t ls[8];
    for (int i = 0; i < 8; ++i) ls[i] = int16_t((((sl >> (4 * i)) & 0x0F) | (((sh >> (2 * i)) & 3) << 4)) - 32);
    const int8_t* q8 = a[b].qs;
    const V acc = scaled_sum_8x32(_mm_load_si128(reinterpret_cast<const __m128i*>(ls)), [&](int i) {
      return pairs_ss(_mm256_shuffle_epi8(values, nibbles16(w + 8 + 16 * i)), load32(q8 + 32 * i));
    });
    r = std::fma(a[b].d * half_at(w), float(hsum(acc)), r);
  }
  return r;
}

// ---------------------------------------------------------------------------
// 32-weight blocks. Lane j = 0..3 of a block's sum is P[j], the 32-bit dot lanes
// j and j + 4 of its 32 codes (codes 4j..4j+3 and 16+4j..16+4j+3).

// Dot lanes of one block: signed codes, or unsigned ones.
template <bool kSigned>
inline V block_lanes(V c, const int8_t* a) {
  return kSigned ? dot_ss(_mm256_setzero_si256(), c, load32(a)) : dot_us(_mm256_setzero_si256(), c, load32(a));
}

// Even blocks accumulate in the low four float lanes, odd blocks in the high
// four; a last odd block goes to the low lanes.
template <bool kSigned, typename Act, size_t kBytes, typename Codes>
float dot_two_acc(const uint8_t* w, const Act* a, int nb, Codes codes) {
  __m256 acc = _mm256_setzero_ps();
  int b = 0;
  for (; b + 1 < nb; b += 2) {
    const uint8_t* x0 = w + size_t(b) * kBytes;
    const uint8_t* x1 = x0 + kBytes;
    const V d0 = block_lanes<kSigned>(codes(x0), a[b].qs);
    const V d1 = block_lanes<kSigned>(codes(x1), a[b + 1].qs);
    const V p = _mm256_add_epi32(_mm256_permute2x128_si256(d0, d1, 0x20), _mm256_permute2x128_si256(d0, d1, 0x31));
    const __m256 f = _mm256_set_m128(_mm_set1_ps(a[b + 1].d * half_at(x1)), _mm_set1_ps(a[b].d * half_at(x0)));
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), f, acc);
  }
  __m128 lo = _mm256_castps256_ps128(acc);
  const __m128 hi = _mm256_extractf128_ps(acc, 1);
  if (b < nb) {
    const uint8_t* x0 = w + size_t(b) * kBytes;
    const V d0 = block_lanes<kSigned>(codes(x0), a[b].qs);
    const __m128i p = _mm_add_epi32(_mm256_castsi256_si128(d0), _mm256_extracti128_si256(d0, 1));
    lo = _mm_fmadd_ps(_mm_cvtepi32_ps(p), _mm_set1_ps(a[b].d * half_at(x0)), lo);
  }
  alignas(16) float s[4];
  _mm_store_ps(s, _mm_add_ps(hi, lo));  // B[j] + A[j]
  return (s[0] + s[1]) + (s[2] + s[3]);
}

template <bool kSigned, typename Act, size_t kBytes, typename Codes>
float dot_one_acc(const uint8_t* w, const Act* a, int nb, Codes codes) {
  __m128 acc = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + size_t(b) * kBytes;
    const V d = block_lanes<kSigned>(codes(x), a[b].qs);
    const __m128i p = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    acc = _mm_fmadd_ps(_mm_cvtepi32_ps(p), _mm_set1_ps(a[b].d * half_at(x)), acc);
  }
  alignas(16) float s[4];
  _mm_store_ps(s, acc);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

float vec_dot_q8_0(const uint8_t* w, const void* a, int nb) {
  return dot_two_acc<true, ZqActBlockQ80, 34>(w, q80(a), nb, [](const uint8_t* x) { return load32(x + 2); });
}

float vec_dot_q4_0(const uint8_t* w, const void* a, int nb) {
  return dot_two_acc<true, ZqActBlockQ80, 18>(
      w, q80(a), nb, [](const uint8_t* x) { return _mm256_sub_epi8(nibbles16(x + 2), _mm256_set1_epi8(8)); });
}

float vec_dot_iq4_nl(const uint8_t* w, const void* a, int nb) {
  const V values = _mm256_broadcastsi128_si256(load16(kvalues_iq4nl));
  return dot_two_acc<true, ZqActBlockQ80, 18>(
      w, q80(a), nb, [&](const uint8_t* x) { return _mm256_shuffle_epi8(values, nibbles16(x + 2)); });
}

float vec_dot_q5_0(const uint8_t* w, const void* a, int nb) {
  return dot_one_acc<true, ZqActBlockQ80, 22>(w, q80(a), nb, [](const uint8_t* x) {
    return _mm256_sub_epi8(_mm256_or_si256(nibbles16(x + 6), fifth_bits(zq_rd32(x + 2))), _mm256_set1_epi8(16));
  });
}

// The minimum terms of q4_1 and q5_1 are the NEON bodies' scalar steps.
float vec_dot_q4_1(const uint8_t* w, const void* a, int nb) {
  const ZqActBlockQ81* act = q81(a);
  const float v = dot_two_acc<false, ZqActBlockQ81, 20>(w, act, nb, [](const uint8_t* x) { return nibbles16(x + 4); });
  float t = 0.0f;
  int b = 0;
  for (; b + 1 < nb; b += 2) {
    const float m0 = half_at(w + size_t(b) * 20 + 2), m1 = half_at(w + size_t(b + 1) * 20 + 2);
    t = t + std::fma(m0, act[b].s, m1 * act[b + 1].s);
  }
  if (b < nb) t = std::fma(half_at(w + size_t(b) * 20 + 2), act[b].s, t);
  return t + v;
}

float vec_dot_q5_1(const uint8_t* w, const void* a, int nb) {
  const ZqActBlockQ81* act = q81(a);
  const float v = dot_one_acc<false, ZqActBlockQ81, 24>(
      w, act, nb, [](const uint8_t* x) { return _mm256_or_si256(nibbles16(x + 8), fifth_bits(zq_rd32(x + 4))); });
  float t = 0.0f;
  for (int b = 0; b < nb; ++b) t = std::fma(half_at(w + size_t(b) * 24 + 2), act[b].s, t);
  return t + v;
}

// The codecs without a wide body keep the NEON one.
#define ZQ_WIDE_FROM_NEON(codec) constexpr auto& vec_dot_##codec = ::ZQ_FORM_NS::vec_dot_##codec;
ZQ_WIDE_FROM_NEON(iq3_s)
ZQ_WIDE_FROM_NEON(iq3_xxs)
ZQ_WIDE_FROM_NEON(iq2_xxs)
ZQ_WIDE_FROM_NEON(iq2_xs)
ZQ_WIDE_FROM_NEON(iq2_s)
ZQ_WIDE_FROM_NEON(iq1_s)
ZQ_WIDE_FROM_NEON(iq1_m)
#undef ZQ_WIDE_FROM_NEON

}  // namespace wide
