// Portable loops and the AVX2/FMA kernels of the vector distances.
#include "vector/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace varnoke {

namespace kernel_detail {

// Negative means not yet detected, which sends flags() into detect_kernel_flags(). Detection only
// stores 0, 1 or 3, so later calls need just one relaxed load.
std::atomic<int> kernel_flags{-1};
namespace {
// Read only by detect_kernel_flags(), so a change here takes effect when detection runs again, not
// at the next distance call.
std::atomic<bool> portable_forced{false};

// The FMA bit is set only inside the AVX2 branch, so the result is 0, 1 or 3 and never 2. That is
// why use_avx2_fma_kernels() can test bit 1 alone.
int processor_flags() {
  // The processor model must be filled in before __builtin_cpu_supports if this runs before
  // constructors have; calling it again does no harm.
  __builtin_cpu_init();
  int flags = 0;
  if (__builtin_cpu_supports("avx2")) {
    flags |= 1;
    if (__builtin_cpu_supports("fma")) flags |= 2;
  }
  return flags;
}
}  // namespace

// Concurrent first uses may each detect; they store the same answer.
int detect_kernel_flags() {
  // Relaxed order is enough here and in flags(): the value guards no other data, so a thread needs
  // only some stored answer, not what was written before it.
  int flags = portable_forced.load(std::memory_order_relaxed) ? 0 : processor_flags();
  kernel_flags.store(flags, std::memory_order_relaxed);
  return flags;
}

}  // namespace kernel_detail

void force_portable_kernels(bool on) {
  // The switch must be stored before detection runs, because detection reads it. The second call
  // overwrites the cached flags even when they were detected long ago. A distance call that has
  // already read the old flags finishes on its old path.
  kernel_detail::portable_forced.store(on, std::memory_order_relaxed);
  kernel_detail::detect_kernel_flags();
}

// Components past the shorter length enter neither the dot product nor the norms. For (3, 4) and
// (4, 3) the sums are 24, 25 and 25, the quotient is 24 / (5 * 5) = 0.96 and the distance about
// 0.04. Empty input leaves all sums at zero and gives 1.0.
float cosine_distance_portable(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return cosine_from_sums(dot, na, nb);
}

// Adds the squares in the same order as na and nb in cosine_distance_portable. Changing one loop
// without the other would break the bit-for-bit equality the header promises for norms computed
// once and reused.
float squared_norm_portable(FloatSpan a) {
  float sum = 0.0f;
  for (float x : a) sum += x * x;
  return sum;
}

// No root is taken: (1, 2) and (4, 6) give 9 + 16 = 25. Ordering by this value is the same as
// ordering by the true distance.
float l2_squared_portable(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Returns the product with its own sign; DotDistance does the negation that makes smaller mean
// nearer.
float dot_product_portable(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// L1Distance calls this loop on every processor, so the kernel flags do not affect L1 results.
float l1_distance_portable(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

// Each sum keeps its own running total in index order, so interleaving the four changes no
// rounding. The totals stay in locals and reach `out` only after the last input has been read.
void l1_distance_portable_x4(const float* a, const float* const* b, std::size_t n, float* out) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    s0 += std::fabs(a[i] - b0[i]);
    s1 += std::fabs(a[i] - b1[i]);
    s2 += std::fabs(a[i] - b2[i]);
    s3 += std::fabs(a[i] - b3[i]);
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// The kernels keep the tail's multiply and add separate, so fp-contract stays off for them.
#define VARNOKE_AVX2_FMA __attribute__((target("avx2,fma"), optimize("fp-contract=off")))

namespace {

// Folds eight lanes to four, two and one. Lanes 1 to 8 give 6, 8, 10, 12, then 16 and 20, then 36.
// Float addition depends on grouping, so lane_sums_x4 and lane_sums_x8 must keep this same order
// or the batch kernels stop matching the single ones.
VARNOKE_AVX2_FMA inline float lane_sum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// Runs `step(offset)` over every whole chunk of 8 lanes: four per iteration while four remain,
// then one at a time. Returns the offset of the first component after the last whole chunk.
template <typename Step>
VARNOKE_AVX2_FMA inline std::size_t for_each_chunk(std::size_t n, Step step) {
  // With n = 45 the steps run at 0, 8, 16 and 24, then at 32, and 40 is returned, leaving
  // components 40 to 44 to the caller. Offsets only ascend, so the grouping by four does not
  // change the result. The test is written as i + 32 <= n because n - 32 would wrap for small
  // unsigned n.
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    step(i);
    step(i + 8);
    step(i + 16);
    step(i + 24);
  }
  for (; i + 8 <= n; i += 8) step(i);
  return i;
}

// The lane sums of four and of eight accumulators side by side, each formed by the very additions
// lane_sum makes (lanes j and j + 4, then the first and third of those and the second and fourth,
// then the two): t = lo + hi pairs every accumulator's halves, u pairs t's first and third lanes and
// its second and fourth, and the last step adds u's two lanes.
VARNOKE_AVX2_FMA inline __m256 half_sums(__m256 a, __m256 b) {
  // Selector 0x20 gathers the low halves of a and b, 0x31 the high halves. The sum therefore holds
  // a's four folded lanes in its low half and b's in its high half.
  return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
// From t of accumulators 0 and 1 (in `t01`) and of 2 and 3: u of 0 and 2 in the low half, of 1 and 3
// in the high half.
VARNOKE_AVX2_FMA inline __m256 pair_sums(__m256 t01, __m256 t23) {
  // The shuffles work within each 128-bit half. In the low half, lanes 0 and 1 of accumulators 0
  // and 2 are added to their lanes 2 and 3; the high half does the same for 1 and 3. This is the
  // interleaving that the callers undo at the end.
  return _mm256_add_ps(_mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 2, 3, 2)));
}

VARNOKE_AVX2_FMA inline void lane_sums_x4(__m256 s0, __m256 s1, __m256 s2, __m256 s3, float* out) {
  const __m256 u = pair_sums(half_sums(s0, s1), half_sums(s2, s3));
  // Low half: sums of 0 and 2 (twice); high half: of 1 and 3.
  const __m256 r =
      _mm256_add_ps(_mm256_shuffle_ps(u, u, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(u, u, _MM_SHUFFLE(3, 1, 3, 1)));
  // The halves of r hold sums 0, 2, 0, 2 and 1, 3, 1, 3; interleaving their low lanes restores the
  // order 0, 1, 2, 3. The store is unaligned, so a plain float array will do for `out`.
  _mm_storeu_ps(out, _mm_unpacklo_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1)));
}

VARNOKE_AVX2_FMA inline void lane_sums_x8(const __m256* s, float* out) {
  const __m256 u0123 = pair_sums(half_sums(s[0], s[1]), half_sums(s[2], s[3]));
  const __m256 u4567 = pair_sums(half_sums(s[4], s[5]), half_sums(s[6], s[7]));
  // Low half: sums of 0, 2, 4 and 6; high half: of 1, 3, 5 and 7.
  const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(u0123, u4567, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm256_shuffle_ps(u0123, u4567, _MM_SHUFFLE(3, 1, 3, 1)));
  // r holds sums 0, 2, 4, 6, 1, 3, 5, 7. The index list picks lanes 0, 4, 1, 5 and so on, which
  // puts sum k back at out[k].
  _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// Eight accumulators over the whole chunks of eight vectors: step(acc, x, y) folds chunk y of one
// vector into its accumulator, x being the same chunk of `a`. The common lengths of 64 and 128
// components get loops of known length, which unroll.
template <std::size_t kChunks, typename Step>
VARNOKE_AVX2_FMA inline void chunks_x8(const float* a, const float* const* b, std::size_t chunks, __m256* acc,
                                       Step step) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3], *b4 = b[4], *b5 = b[5], *b6 = b[6], *b7 = b[7];
  // The accumulators live in locals during the loop and are copied to `acc` once at the end, so
  // they can stay in registers instead of going through memory at each step.
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  // A lambda is a function of its own and does not take over the target of the one around it.
  // Without the attribute here, the AVX2 intrinsics could not be inlined in a build whose baseline
  // lacks them.
  auto chunk = [&](std::size_t c) VARNOKE_AVX2_FMA {
    const std::size_t i = 8 * c;
    const __m256 x = _mm256_loadu_ps(a + i);
    step(s0, x, _mm256_loadu_ps(b0 + i)), step(s1, x, _mm256_loadu_ps(b1 + i));
    step(s2, x, _mm256_loadu_ps(b2 + i)), step(s3, x, _mm256_loadu_ps(b3 + i));
    step(s4, x, _mm256_loadu_ps(b4 + i)), step(s5, x, _mm256_loadu_ps(b5 + i));
    step(s6, x, _mm256_loadu_ps(b6 + i)), step(s7, x, _mm256_loadu_ps(b7 + i));
  };
  // A nonzero kChunks fixes the loop length at compile time and `chunks` is then ignored; zero
  // means the length comes from `chunks`.
  if constexpr (kChunks != 0) {
#pragma GCC unroll 16
    for (std::size_t c = 0; c < kChunks; ++c) chunk(c);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) chunk(c);
  }
  acc[0] = s0, acc[1] = s1, acc[2] = s2, acc[3] = s3, acc[4] = s4, acc[5] = s5, acc[6] = s6, acc[7] = s7;
}

template <typename Step>
VARNOKE_AVX2_FMA inline void whole_chunks_x8(const float* a, const float* const* b, std::size_t n, __m256* acc,
                                             Step step) {
  // The template argument must equal n / 8: 64 gives 8 and 128 gives 16. Any other n rounds down,
  // so n = 100 runs 12 chunks and leaves components 96 to 99 to the caller. Below 8 components the
  // accumulators come back as zeros.
  if (n == 64) return chunks_x8<8>(a, b, 8, acc, step);
  if (n == 128) return chunks_x8<16>(a, b, 16, acc, step);
  chunks_x8<0>(a, b, n / 8, acc, step);
}

}  // namespace

// A fused multiply-add rounds once where the portable loop rounds twice, so the two paths can
// differ in the last bits. Stored norms should come from the same path as the distances they are
// combined with.
VARNOKE_AVX2_FMA float cosine_distance_avx2(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 vdot = _mm256_setzero_ps(), vna = _mm256_setzero_ps(), vnb = _mm256_setzero_ps();
  std::size_t i = for_each_chunk(n, [&](std::size_t off) VARNOKE_AVX2_FMA {
    __m256 x = _mm256_loadu_ps(pa + off);
    __m256 y = _mm256_loadu_ps(pb + off);
    vdot = _mm256_fmadd_ps(x, y, vdot);
    vna = _mm256_fmadd_ps(x, x, vna);
    vnb = _mm256_fmadd_ps(y, y, vnb);
  });
  // The lanes are summed first and the tail is added to that sum afterwards. The other float
  // kernels follow the same order; moving the tail ahead of the lane sum in one of them would end
  // their exact agreement.
  float dot = lane_sum(vdot), na = lane_sum(vna), nb = lane_sum(vnb);
  for (; i < n; ++i) {
    dot += pa[i] * pb[i];
    na += pa[i] * pa[i];
    nb += pb[i] * pb[i];
  }
  return cosine_from_sums(dot, na, nb);
}

VARNOKE_AVX2_FMA float l2_squared_avx2(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = for_each_chunk(n, [&](std::size_t off) VARNOKE_AVX2_FMA {
    // The difference is rounded once, then squared and added in a single rounding. The batch forms
    // of L2 repeat exactly this pair of operations to reach the same bits.
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pa + off), _mm256_loadu_ps(pb + off));
    acc = _mm256_fmadd_ps(d, d, acc);
  });
  float sum = lane_sum(acc);
  for (; i < n; ++i) {
    float d = pa[i] - pb[i];
    sum += d * d;
  }
  return sum;
}

VARNOKE_AVX2_FMA float dot_product_avx2(FloatSpan a, FloatSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = for_each_chunk(n, [&](std::size_t off) VARNOKE_AVX2_FMA {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + off), _mm256_loadu_ps(pb + off), acc);
  });
  float sum = lane_sum(acc);
  for (; i < n; ++i) sum += pa[i] * pb[i];
  return sum;
}

// Makes the same sequence of operations as vna and vnb in cosine_distance_avx2: fused chunks, lane
// sum, then a tail of separate multiplies and adds. Its square root can therefore serve as root_a
// in the batch cosine kernels.
VARNOKE_AVX2_FMA float squared_norm_avx2(FloatSpan a) {
  const std::size_t n = a.size();
  const float* pa = a.data();
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = for_each_chunk(n, [&](std::size_t off) VARNOKE_AVX2_FMA {
    __m256 x = _mm256_loadu_ps(pa + off);
    acc = _mm256_fmadd_ps(x, x, acc);
  });
  float sum = lane_sum(acc);
  for (; i < n; ++i) sum += pa[i] * pa[i];
  return sum;
}

VARNOKE_AVX2_FMA void l2_squared_avx2_x4(const float* a, const float* const* b, std::size_t n, float* out) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  // One chunk per pass, where l2_squared_avx2 groups four, yet both visit the offsets in the same
  // order with one accumulator per vector, so the results agree. The chunk of `a` is loaded once
  // and shared by all four.
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(b0 + i));
    const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(b1 + i));
    const __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(b2 + i));
    const __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(b3 + i));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  // The tail is added in this local array, so `out` is not written until all reads of `a` and `b`
  // are done.
  float r[4];
  lane_sums_x4(s0, s1, s2, s3, r);
  for (; i < n; ++i) {
    for (int k = 0; k < 4; ++k) {
      float d = a[i] - b[k][i];
      r[k] += d * d;
    }
  }
  for (int k = 0; k < 4; ++k) out[k] = r[k];
}

// The signs are those of the plain dot product, as in dot_product_avx2; a caller that wants the
// Dot distance has to negate each result.
VARNOKE_AVX2_FMA void dot_product_avx2_x4(const float* a, const float* const* b, std::size_t n, float* out) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    s0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i), s0);
    s1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i), s1);
    s2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b2 + i), s2);
    s3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b3 + i), s3);
  }
  float r[4];
  lane_sums_x4(s0, s1, s2, s3, r);
  // Each vector's tail goes in ascending order onto its own lane sum, as in dot_product_avx2, so
  // the inner loop over k does not affect rounding.
  for (; i < n; ++i) {
    for (int k = 0; k < 4; ++k) r[k] += a[i] * b[k][i];
  }
  for (int k = 0; k < 4; ++k) out[k] = r[k];
}

// Eight sums in eight registers, their lane sums taken together.
VARNOKE_AVX2_FMA void l2_squared_avx2_x8(const float* a, const float* const* b, std::size_t n, float* out) {
  __m256 acc[8];
  whole_chunks_x8(a, b, n, acc, [](__m256& sum, __m256 x, __m256 y) VARNOKE_AVX2_FMA {
    const __m256 d = _mm256_sub_ps(x, y);
    sum = _mm256_fmadd_ps(d, d, sum);
  });
  // `out` already holds partial sums here while the tail loop still reads the inputs, so `out`
  // must not overlap `a` or any vector in `b`.
  lane_sums_x8(acc, out);
  // n / 8 * 8 is the offset where whole_chunks_x8 stopped, for example 96 for n = 100. The two
  // must agree, or components would be skipped or counted twice.
  for (std::size_t j = n / 8 * 8; j < n; ++j) {
    for (int k = 0; k < 8; ++k) {
      float d = a[j] - b[k][j];
      out[k] += d * d;
    }
  }
}

VARNOKE_AVX2_FMA void dot_product_avx2_x8(const float* a, const float* const* b, std::size_t n, float* out) {
  __m256 acc[8];
  whole_chunks_x8(a, b, n, acc,
                  [](__m256& sum, __m256 x, __m256 y) VARNOKE_AVX2_FMA { sum = _mm256_fmadd_ps(x, y, sum); });
  // As in l2_squared_avx2_x8, the lane sums land in `out` before the tail is added there, so it
  // must not overlap the inputs.
  lane_sums_x8(acc, out);
  for (std::size_t j = n / 8 * 8; j < n; ++j) {
    for (int k = 0; k < 8; ++k) out[k] += a[j] * b[k][j];
  }
}

namespace {

// Four cosine distances from their dot products and norm roots, each step as cosine_from_roots
// takes it: the product of the roots, the quotient, the limits (a NaN quotient to -1) and 1 - c; a
// zero root gives 1.0.
VARNOKE_AVX2_FMA inline void cosine_from_roots_x4(__m128 dot, float root_a, __m128 root_b, float* out) {
  // A zero root makes this quotient NaN or infinite. That is harmless because the blend at the end
  // replaces such lanes, so no branch is needed before the division.
  const __m128 quotient = _mm_div_ps(dot, _mm_mul_ps(_mm_set1_ps(root_a), root_b));
  // max and min return their second operand when the first is NaN.
  const __m128 limited = _mm_min_ps(_mm_max_ps(quotient, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  const __m128 distance = _mm_sub_ps(_mm_set1_ps(1.0f), limited);
  const __m128 zero = _mm_setzero_ps();
  // A zero root_a marks all four lanes, a zero in root_b only its own. A NaN root compares unequal
  // to zero, so its lane keeps the path through the limits and ends at 2.0.
  const __m128 no_norm = _mm_or_ps(_mm_cmpeq_ps(_mm_set1_ps(root_a), zero), _mm_cmpeq_ps(root_b, zero));
  _mm_storeu_ps(out, _mm_blendv_ps(distance, _mm_set1_ps(1.0f), no_norm));
}

}  // namespace

// The norm of `a` is not computed here. To match cosine_distance_avx2, root_a must be the root of
// squared_norm_avx2 over the same n components; a root over a different length gives a different
// cosine.
VARNOKE_AVX2_FMA void cosine_distance_avx2_x4(const float* a, float root_a, const float* const* b, std::size_t n,
                                              float* out, float* root_b) {
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps(), d2 = _mm256_setzero_ps(), d3 = _mm256_setzero_ps();
  __m256 n0 = _mm256_setzero_ps(), n1 = _mm256_setzero_ps(), n2 = _mm256_setzero_ps(), n3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 y0 = _mm256_loadu_ps(b0 + i);
    const __m256 y1 = _mm256_loadu_ps(b1 + i);
    const __m256 y2 = _mm256_loadu_ps(b2 + i);
    const __m256 y3 = _mm256_loadu_ps(b3 + i);
    d0 = _mm256_fmadd_ps(x, y0, d0);
    n0 = _mm256_fmadd_ps(y0, y0, n0);
    d1 = _mm256_fmadd_ps(x, y1, d1);
    n1 = _mm256_fmadd_ps(y1, y1, n1);
    d2 = _mm256_fmadd_ps(x, y2, d2);
    n2 = _mm256_fmadd_ps(y2, y2, n2);
    d3 = _mm256_fmadd_ps(x, y3, d3);
    n3 = _mm256_fmadd_ps(y3, y3, n3);
  }
  float dot[4], norm[4];
  lane_sums_x4(d0, d1, d2, d3, dot);
  lane_sums_x4(n0, n1, n2, n3, norm);
  for (; i < n; ++i) {
    for (int k = 0; k < 4; ++k) {
      dot[k] += a[i] * b[k][i];
      norm[k] += b[k][i] * b[k][i];
    }
  }
  // The packed square root is correctly rounded, like std::sqrt on IEEE floats, so each root
  // equals the one cosine_from_sums would take.
  const __m128 roots = _mm_sqrt_ps(_mm_loadu_ps(norm));
  // These roots can be kept and passed to the known-roots kernels later, as long as the vectors
  // and n stay the same.
  _mm_storeu_ps(root_b, roots);
  cosine_from_roots_x4(_mm_loadu_ps(dot), root_a, roots, out);
}

VARNOKE_AVX2_FMA void cosine_distance_known_roots_avx2_x8(const float* a, float root_a, const float* const* b,
                                                          const float* root_b, std::size_t n, float* out) {
  // Only the dot products are computed, which saves the multiply-add per chunk that each norm
  // would cost. The eight results are then finished in two groups of four, each lane paired with
  // the root at its own index.
  float dot[8];
  dot_product_avx2_x8(a, b, n, dot);
  cosine_from_roots_x4(_mm_loadu_ps(dot), root_a, _mm_loadu_ps(root_b), out);
  cosine_from_roots_x4(_mm_loadu_ps(dot + 4), root_a, _mm_loadu_ps(root_b + 4), out + 4);
}

VARNOKE_AVX2_FMA void cosine_distance_known_roots_avx2_x4(const float* a, float root_a, const float* const* b,
                                                          const float* root_b, std::size_t n, float* out) {
  // The dot products go to a local array first, so `out` receives finished distances only.
  float dot[4];
  dot_product_avx2_x4(a, b, n, dot);
  cosine_from_roots_x4(_mm_loadu_ps(dot), root_a, _mm_loadu_ps(root_b), out);
}

float vector_distance(Metric metric, FloatSpan a, FloatSpan b) {
  switch (metric) {
    case Metric::Cosine: return CosineDistance{}(a, b);
    case Metric::L2: return L2Distance{}(a, b);
    case Metric::Dot: return DotDistance{}(a, b);
    case Metric::L1: return L1Distance{}(a, b);
  }
  // Reached only when `metric` holds a value that matches none of the cases; it is then measured
  // as Cosine.
  return CosineDistance{}(a, b);
}

// One square is at most 255 * 255 = 65025, so the 32-bit sum is exact for up to 66051 codes
// whatever their values; past that it may wrap modulo 2^32.
std::uint32_t code_l2_squared_portable(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The codes are widened to signed integers before subtracting, so 3 - 250 gives -247 and a
    // square of 61009.
    std::int32_t d = std::int32_t{a[i]} - std::int32_t{b[i]};
    sum += static_cast<std::uint32_t>(d * d);
  }
  return sum;
}

namespace {

// Squares of 16 code differences, added pairwise into eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i code_block(const std::uint8_t* a, const std::uint8_t* b) {
  // Codes are widened to 16 bits because a difference spans -255 to 255, which a byte cannot hold.
  // The multiply-add then yields two squares per 32-bit lane, at most 130050.
  __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  __m256i d = _mm256_sub_epi16(x, y);
  return _mm256_madd_epi16(d, d);
}

// Sum of squared differences of the first n codes of a and b.
__attribute__((target("avx2"))) inline std::uint32_t code_l2_sum(const std::uint8_t* pa, const std::uint8_t* pb,
                                                                 std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = _mm256_add_epi32(acc, code_block(pa + i, pb + i));
    acc = _mm256_add_epi32(acc, code_block(pa + i + 16, pb + i + 16));
  }
  // Fewer than 32 codes remain, so at most one block of 16 fits. With n = 55 the loop takes 32,
  // this step 16 and the scalar loop the last 7.
  if (i + 16 <= n) {
    acc = _mm256_add_epi32(acc, code_block(pa + i, pb + i));
    i += 16;
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  // Selector 0x4e swaps the two 64-bit halves and 0xb1 the neighbours within each, so after both
  // additions lane 0 holds the total.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  // Integer addition gives the same total in any order, and the lanes wrap modulo 2^32 just as the
  // portable sum does, so both paths return the same number.
  std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
  for (; i < n; ++i) {
    std::int32_t d = std::int32_t{pa[i]} - std::int32_t{pb[i]};
    sum += static_cast<std::uint32_t>(d * d);
  }
  return sum;
}

}  // namespace

__attribute__((target("avx2"))) std::uint32_t code_l2_squared_avx2(std::span<const std::uint8_t> a,
                                                                   std::span<const std::uint8_t> b) {
  return code_l2_sum(a.data(), b.data(), std::min(a.size(), b.size()));
}

__attribute__((target("avx2"))) void code_l2_squared_rows_avx2(std::span<const std::uint8_t> query,
                                                               const std::uint8_t* rows, std::uint64_t dim,
                                                               std::span<const std::uint32_t> nodes, float* out) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // `dim` is only the stride between rows; the number of codes compared is query.size(). The
    // offset is computed in 64 bits because node 5000000 with dim 1024 starts at 5120000000,
    // beyond 32 bits. Sums above 2^24 may be rounded by the conversion to float. `out` needs one
    // slot per node, in the order of `nodes`.
    out[i] = static_cast<float>(code_l2_sum(query.data(), rows + std::uint64_t{nodes[i]} * dim, query.size()));
  }
}

std::uint32_t code_l2_squared(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // AVX2 alone is enough here, so a processor without FMA still gets the kernel for codes while
  // its float distances use the portable loops.
  return use_avx2_kernels() ? code_l2_squared_avx2(a, b) : code_l2_squared_portable(a, b);
}

std::uint32_t code_l1_portable(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::uint32_t sum = 0;
  // The codes are promoted to int before subtracting, so the difference can be negative until
  // std::abs takes its size.
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(int{a[i]} - int{b[i]}));
  return sum;
}

__attribute__((target("avx2"))) std::uint32_t code_l1_avx2(std::span<const std::uint8_t> a,
                                                           std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Each sum of absolute differences covers eight codes in a 64-bit lane.
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.data() + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + i));
    // The instruction takes absolute differences of unsigned bytes directly, so no widening is
    // needed as in code_block. Its results sit in 64-bit lanes, hence the 64-bit addition.
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
  }
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  // The 256-bit total has already been folded to two lanes, so a remaining block of 16 codes can
  // be added at that width.
  if (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    s = _mm_add_epi64(s, _mm_sad_epu8(x, y));
    i += 16;
  }
  s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
  auto sum = static_cast<std::uint32_t>(_mm_cvtsi128_si64(s));
  for (; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(int{a[i]} - int{b[i]}));
  return sum;
}

std::uint32_t code_l1(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return use_avx2_kernels() ? code_l1_avx2(a, b) : code_l1_portable(a, b);
}

// `row` carries no length, so query.size() codes are read from it unconditionally. Query (0.5, 2)
// with codes (10, 3) gives weighted 11, codes 13 and squares 109; an empty query returns the zero
// defaults.
CodeSums code_sums_portable(std::span<const float> query, const std::uint8_t* row) {
  CodeSums sums;
  for (std::size_t i = 0; i < query.size(); ++i) {
    sums.weighted += query[i] * static_cast<float>(row[i]);
    sums.codes += row[i];
    sums.squares += std::uint32_t{row[i]} * row[i];
  }
  return sums;
}

VARNOKE_AVX2_FMA CodeSums code_sums_avx2(std::span<const float> query, const std::uint8_t* row) {
  const std::size_t n = query.size();
  // Two weighted sums in flight; the code sums are exact in any order.
  __m256 weighted[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256i codes = _mm256_setzero_si256();
  __m256i squares = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly eight bytes, so the last whole chunk does not read past the codes the row must
    // hold. A wider load could.
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i)));
    // Even chunks go to the first sum and odd ones to the second, so a fused multiply-add need not
    // wait for the one just before it. The split also fixes the rounding of `weighted`.
    __m256& sum = weighted[(i / 8) % 2];
    sum = _mm256_fmadd_ps(_mm256_loadu_ps(query.data() + i), _mm256_cvtepi32_ps(v), sum);
    codes = _mm256_add_epi32(codes, v);
    squares = _mm256_add_epi32(squares, _mm256_mullo_epi32(v, v));
  }
  CodeSums sums;
  sums.weighted = lane_sum(_mm256_add_ps(weighted[0], weighted[1]));
  // The aligned store below faults on an address that is not a multiple of 32, so the array needs
  // this alignment.
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), codes);
  for (std::uint32_t lane : lanes) sums.codes += lane;
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), squares);
  for (std::uint32_t lane : lanes) sums.squares += lane;
  for (; i < n; ++i) {
    sums.weighted += query[i] * static_cast<float>(row[i]);
    sums.codes += row[i];
    sums.squares += std::uint32_t{row[i]} * row[i];
  }
  return sums;
}

CodeSums code_sums(std::span<const float> query, const std::uint8_t* row) {
  // Tests the FMA flag, unlike code_l2_squared, because the weighted sum uses fused multiply-add.
  // `codes` and `squares` are the same on either path.
  return use_avx2_fma_kernels() ? code_sums_avx2(query, row) : code_sums_portable(query, row);
}

}  // namespace varnoke
