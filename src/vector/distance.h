// Distances between 32-bit float vectors under the four metrics, and between 8-bit code vectors.
// Smaller is always nearer; Dot is the negated dot product. Two vectors of different lengths are
// compared over the shorter one. The eight-lane AVX2/FMA kernels are chosen at run time from a cached
// processor check, so one build runs everywhere; no function here allocates.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/metric.h"

namespace varnoke {

using FloatSpan = std::span<const float>;

namespace kernel_detail {
// Bit 0: AVX2, bit 1: AVX2 and FMA; -1 until the first use detects the processor.
extern std::atomic<int> kernel_flags;
int detect_kernel_flags();
inline int flags() {
  int f = kernel_flags.load(std::memory_order_relaxed);
  return f >= 0 ? f : detect_kernel_flags();
}
}  // namespace kernel_detail

// True when the processor has both AVX2 and FMA and the portable loops are not forced.
inline bool use_avx2_fma_kernels() { return (kernel_detail::flags() & 2) != 0; }
// True when the processor has AVX2 (all the code kernel needs) and the portable loops are not forced.
inline bool use_avx2_kernels() { return (kernel_detail::flags() & 1) != 0; }
// Makes every dispatching call take the portable loops (for tests comparing both paths); turning it
// off restores the processor's own answer.
void force_portable_kernels(bool on);

// The metric's distance, through the kernel when the processor allows it.
float vector_distance(Metric metric, FloatSpan a, FloatSpan b);

// Portable loops: single-precision sums in index order, no fused multiply-add.
float cosine_distance_portable(FloatSpan a, FloatSpan b);
float l2_squared_portable(FloatSpan a, FloatSpan b);
float dot_product_portable(FloatSpan a, FloatSpan b);
float l1_distance_portable(FloatSpan a, FloatSpan b);

// Eight-lane kernels; call only when use_avx2_fma_kernels() holds. dot_product_avx2 returns the
// plain dot product.
float cosine_distance_avx2(FloatSpan a, FloatSpan b);
float l2_squared_avx2(FloatSpan a, FloatSpan b);
float dot_product_avx2(FloatSpan a, FloatSpan b);

// 1 − c with c limited first from below to −1 (which takes a NaN to −1) and then from above to 1.
inline float limited_cosine_distance(float c) {
  c = c >= -1.0f ? c : -1.0f;
  c = c <= 1.0f ? c : 1.0f;
  return 1.0f - c;
}

// The cosine distance from the dot product and the square roots of the two squared norms (a root
// is zero exactly when its squared norm is): 1.0 for a zero norm, 2.0 for an undefined cosine.
inline float cosine_from_roots(float dot, float root_a, float root_b) {
  if (root_a == 0.0f || root_b == 0.0f) return 1.0f;
  return limited_cosine_distance(dot / (root_a * root_b));
}

// The cosine distance from its three sums; the two roots are taken separately.
inline float cosine_from_sums(float dot, float na, float nb) {
  return cosine_from_roots(dot, std::sqrt(na), std::sqrt(nb));
}

// The sum of squares of `a`, accumulated exactly as the Cosine distance accumulates either norm,
// and dot products accumulated as the Cosine distance accumulates its dot. So for vectors of one
// length n, cosine(a, b) == cosine_from_sums(dot(a, b), squared_norm(a), squared_norm(b)) bit for
// bit on either path, and a norm computed once can serve many distances.
float squared_norm_portable(FloatSpan a);
float squared_norm_avx2(FloatSpan a);

// Four L1 distances over the first n components (n within every length), each summed in index order
// exactly as l1_distance_portable sums it; the four sums only run side by side.
void l1_distance_portable_x4(const float* a, const float* const* b, std::size_t n, float* out);

// Four vectors against one at a time, over their first n components (n within every length): each
// result equals bit for bit what the single kernel gives for the same components; the four sums
// only run side by side. Call only when use_avx2_fma_kernels() holds.
void l2_squared_avx2_x4(const float* a, const float* const* b, std::size_t n, float* out);
void dot_product_avx2_x4(const float* a, const float* const* b, std::size_t n, float* out);
// Cosine distances, given root_a = sqrt(squared norm of a's first n components): out[k] equals
// cosine_distance_avx2 over the first n components, and root_b[k] receives the root of b[k]'s
// squared norm over them. The second form takes those roots instead of computing them.
void cosine_distance_avx2_x4(const float* a, float root_a, const float* const* b, std::size_t n, float* out,
                             float* root_b);
void cosine_distance_known_roots_avx2_x4(const float* a, float root_a, const float* const* b, const float* root_b,
                                         std::size_t n, float* out);
// The same eight at a time: twice the sums in flight.
void l2_squared_avx2_x8(const float* a, const float* const* b, std::size_t n, float* out);
void dot_product_avx2_x8(const float* a, const float* const* b, std::size_t n, float* out);
void cosine_distance_known_roots_avx2_x8(const float* a, float root_a, const float* const* b, const float* root_b,
                                         std::size_t n, float* out);

// Sum of squared differences over the length of `a`; `b` must hold at least as many codes
// (extra codes of `b` are ignored, a shorter `b` counts only its own length).
std::uint32_t code_l2_squared(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l2_squared_portable(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l2_squared_avx2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// code_l2_squared of `query` and each row named in `nodes` (row i: the `dim` codes from rows + i·dim,
// at least as many as the query holds), as floats into `out`.
void code_l2_squared_rows_avx2(std::span<const std::uint8_t> query, const std::uint8_t* rows, std::uint64_t dim,
                               std::span<const std::uint32_t> nodes, float* out);

// Sum of absolute code differences over the length of `a`; `b` as for code_l2_squared.
std::uint32_t code_l1(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l1_portable(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::uint32_t code_l1_avx2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// What the Dot and Cosine code distances are made of, over the query's length: the sum of each
// query component times its code, the sum of the codes and the sum of their squares.
struct CodeSums {
  float weighted = 0.0f;
  std::uint32_t codes = 0;
  std::uint32_t squares = 0;
};
// `row` holds at least query.size() codes. The portable loop sums `weighted` in index order without
// fused multiply-add; the kernel (AVX2 and FMA) eight lanes at a time, so the two may differ in the
// last bits of `weighted`.
CodeSums code_sums(std::span<const float> query, const std::uint8_t* row);
CodeSums code_sums_portable(std::span<const float> query, const std::uint8_t* row);
CodeSums code_sums_avx2(std::span<const float> query, const std::uint8_t* row);

// One distance functor per metric, so the HNSW routines are instantiated once per metric.
struct CosineDistance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return use_avx2_fma_kernels() ? cosine_distance_avx2(a, b) : cosine_distance_portable(a, b);
  }
};
struct L2Distance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return use_avx2_fma_kernels() ? l2_squared_avx2(a, b) : l2_squared_portable(a, b);
  }
};
struct DotDistance {
  float operator()(FloatSpan a, FloatSpan b) const {
    return -(use_avx2_fma_kernels() ? dot_product_avx2(a, b) : dot_product_portable(a, b));
  }
};
struct L1Distance {
  float operator()(FloatSpan a, FloatSpan b) const { return l1_distance_portable(a, b); }
};

}  // namespace varnoke
