/*
 * Checks float vector distances and byte-code sums by running a portable implementation and the
 * AVX2/FMA kernels on the same input and comparing them with simple references computed here.
 * Where rounding may differ, the comparison has a tolerance; where two routes must be
 * interchangeable, it is exact, often bit for bit. force_portable_kernels is a switch shared by
 * the whole process, so the code that turns it on turns it off again before it ends. Tests that
 * call AVX2 functions directly first ask use_avx2_fma_kernels() and skip when it says no.
 */
#include "vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace varnoke {
namespace {

using Vec = std::vector<float>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Double-precision reference of each metric over the shorter length.
double reference(Metric metric, const Vec& a, const Vec& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0, l2 = 0, l1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Widening before multiplying makes each product exact: two 24-bit float significands need at
    // most 48 of a double's 53 bits. Only the additions round.
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
    l2 += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
    l1 += std::fabs(double{a[i]} - b[i]);
  }
  switch (metric) {
    case Metric::Cosine:
      // A zero or empty vector has no direction, and dividing by its norm would give 0/0. The
      // distance is defined as 1 instead, as the edge cases below expect.
      if (na == 0 || nb == 0) return 1.0;
      // Rounding can push the ratio of parallel vectors slightly past 1; the clamp keeps the
      // distance within 0 to 2.
      return 1.0 - std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0, 1.0);
    case Metric::L2: return l2;
    case Metric::Dot: return -dot;
    case Metric::L1: return l1;
  }
  return 0;
}

// The three kernels as the Dot dispatch uses them (negated), or the portable loop for L1.
float kernel(Metric metric, const Vec& a, const Vec& b) {
  switch (metric) {
    case Metric::Cosine: return cosine_distance_avx2(a, b);
    case Metric::L2: return l2_squared_avx2(a, b);
    case Metric::Dot: return -dot_product_avx2(a, b);
    // portable() calls the same function for L1, so for that metric the comparison with
    // reference() is the one that tests something.
    case Metric::L1: return l1_distance_portable(a, b);
  }
  return 0;
}

// Counterpart of kernel() with the same signs. Dot is negated so that a larger product means a
// smaller distance, as in vector_distance: a product of 5 becomes -5.
float portable(Metric metric, const Vec& a, const Vec& b) {
  switch (metric) {
    case Metric::Cosine: return cosine_distance_portable(a, b);
    case Metric::L2: return l2_squared_portable(a, b);
    case Metric::Dot: return -dot_product_portable(a, b);
    case Metric::L1: return l1_distance_portable(a, b);
  }
  return 0;
}

const Metric kMetrics[] = {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1};

// Advances the caller's generator, so successive calls give different vectors while a fixed seed
// keeps the whole sequence repeatable.
Vec random_vector(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vec v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Runs `body` once on the portable path and, when the processor has the kernels, once on them.
template <class Body>
void on_both_paths(Body body) {
  // The portable pass comes first and the switch is released before the query, because
  // use_avx2_fma_kernels() answers false while the portable path is forced. Asking earlier would
  // skip the second pass on every processor.
  force_portable_kernels(true);
  body(false);
  force_portable_kernels(false);
  if (use_avx2_fma_kernels()) body(true);
}

struct EdgeCase {
  const char* name;
  Metric metric;
  Vec a, b;
  float expected;  // NaN: the result must be NaN
};

// Fixes the results for unusual input. Only the common prefix counts, for the norms too: {1, 2, 3}
// against {1, 2} gives Dot -(1 + 4) = -5 and Cosine 0, which a norm over all three components
// would not. A NaN or infinite component makes Cosine 2, its largest distance, while NaN passes
// through the other three metrics.
TEST(VectorDistance, EdgeCasesOnBothPaths) {
  const std::vector<EdgeCase> cases = {
      {"cosine of empty vectors", Metric::Cosine, {}, {}, 1.0f},
      {"cosine against zero vector", Metric::Cosine, {0, 0, 0}, {1, 2, 3}, 1.0f},
      {"cosine of vector and zero", Metric::Cosine, {1, 2, 3}, {0, 0, 0}, 1.0f},
      {"l2 of empty vectors", Metric::L2, {}, {}, 0.0f},
      {"dot of empty vectors", Metric::Dot, {}, {}, 0.0f},
      {"l1 of empty vectors", Metric::L1, {}, {}, 0.0f},
      {"cosine shorter length", Metric::Cosine, {1, 2, 3}, {1, 2}, 0.0f},
      {"l2 shorter length", Metric::L2, {1, 2, 3}, {1, 2}, 0.0f},
      {"dot shorter length", Metric::Dot, {1, 2, 3}, {1, 2}, -5.0f},
      {"l1 shorter length", Metric::L1, {1, 2, 3}, {1, 2}, 0.0f},
      {"cosine shorter length swapped", Metric::Cosine, {1, 2}, {1, 2, 3}, 0.0f},
      {"l2 shorter length swapped", Metric::L2, {1, 2}, {1, 2, 3}, 0.0f},
      {"dot shorter length swapped", Metric::Dot, {1, 2}, {1, 2, 3}, -5.0f},
      {"cosine opposite", Metric::Cosine, {1, 0}, {-1, 0}, 2.0f},
      {"cosine same direction", Metric::Cosine, {1, 0}, {2, 0}, 0.0f},
      {"cosine with NaN", Metric::Cosine, {1, kNaN}, {1, 1}, 2.0f},
      {"cosine with infinity", Metric::Cosine, {1, std::numeric_limits<float>::infinity()}, {1, 1}, 2.0f},
      {"l2 with NaN", Metric::L2, {1, kNaN}, {1, 1}, kNaN},
      {"dot with NaN", Metric::Dot, {1, kNaN}, {1, 1}, kNaN},
      {"l1 with NaN", Metric::L1, {1, kNaN}, {1, 1}, kNaN},
  };
  on_both_paths([&](bool kernels) {
    for (const EdgeCase& c : cases) {
      const float got = vector_distance(c.metric, c.a, c.b);
      SCOPED_TRACE(std::string(c.name) + (kernels ? " (kernels)" : " (portable)"));
      // NaN compares unequal even to itself, so it needs its own check.
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        // Allows a few units in the last place and treats -0 as equal to 0, which matters for a
        // negated empty Dot sum.
        EXPECT_FLOAT_EQ(got, c.expected);
      }
    }
  });
}

TEST(VectorDistance, KernelsAgreeWithPortableAndReference) {
  if (!use_avx2_fma_kernels()) GTEST_SKIP() << "processor has no AVX2/FMA";
  std::mt19937 rng(7);
  // 8, 16 and 31 take the single-chunk loop and the tail; 37 and more the four-chunk loop too.
  for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 31u, 32u, 37u, 64u, 100u, 1536u}) {
    for (int round = 0; round < 5; ++round) {
      const Vec a = random_vector(rng, n);
      const Vec b = random_vector(rng, n + round);  // the longer tail must be ignored
      for (Metric metric : kMetrics) {
        SCOPED_TRACE(std::string(metric_name(metric)) + " n=" + std::to_string(n));
        const double ref = reference(metric, a, b);
        // Relative to the reference once that exceeds 1 and absolute below, growing with the root
        // of the length as rounding accumulates. For n = 64 and a reference of 40 it is 1e-5 * 40
        // * 8 = 0.0032.
        const double tolerance = 1e-5 * std::max(1.0, std::fabs(ref)) * std::sqrt(double(n));
        EXPECT_NEAR(kernel(metric, a, b), portable(metric, a, b), tolerance);
        EXPECT_NEAR(portable(metric, a, b), ref, tolerance);
        EXPECT_NEAR(kernel(metric, a, b), ref, tolerance);
        // Exact, unlike the checks above. In rounds after the first, b is longer, so swapping the
        // arguments also swaps which side sets the length.
        EXPECT_EQ(kernel(metric, a, b), kernel(metric, b, a)) << "kernels are symmetric";
      }
    }
  }
}

TEST(VectorDistance, KernelsNeverReadPastShorterVector) {
  if (!use_avx2_fma_kernels()) GTEST_SKIP() << "processor has no AVX2/FMA";
  // A NaN right after the shorter vector's end must not reach the sum.
  Vec storage(40, 1.0f);
  // 37 is four full 8-float registers plus a tail of five. A full-width load for that tail would
  // cover indices 32 to 39 and pick up this NaN, while still lying inside the 40-element storage.
  storage[37] = kNaN;
  const std::span<const float> a(storage.data(), 37);
  const Vec b(64, 1.0f);
  EXPECT_FLOAT_EQ(l2_squared_avx2(a, b), 0.0f);
  EXPECT_FLOAT_EQ(dot_product_avx2(a, b), 37.0f);
  EXPECT_NEAR(cosine_distance_avx2(a, b), 0.0f, 1e-6);
}

TEST(VectorDistance, ForcedPortablePathMatchesPortableLoopsExactly) {
  std::mt19937 rng(11);
  const Vec a = random_vector(rng, 77), b = random_vector(rng, 77);
  force_portable_kernels(true);
  // The override must win even on a processor that has the kernels.
  EXPECT_FALSE(use_avx2_fma_kernels());
  for (Metric metric : kMetrics) EXPECT_EQ(vector_distance(metric, a, b), portable(metric, a, b));
  // The switch outlives this test; left on, it would make later kernel tests skip.
  force_portable_kernels(false);
}

// The four- and eight-at-a-time kernels and the split Cosine sums must give the single kernels' exact
// bits.
TEST(VectorDistance, GroupKernelsMatchSingleKernelsBitForBit) {
  if (!use_avx2_fma_kernels()) GTEST_SKIP() << "processor has no AVX2/FMA";
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 7u, 8u, 13u, 32u, 37u, 45u, 64u, 128u, 200u}) {
    const Vec a = random_vector(rng, n);
    std::vector<Vec> b;
    for (int k = 0; k < 8; ++k) b.push_back(random_vector(rng, n + k));  // extra components ignored
    // A zero vector gives a zero root, so the group Cosine functions must handle it in one lane
    // without disturbing its neighbours.
    b[2].assign(n, 0.0f);
    // The guard keeps the NaN inside the n compared components. Index 3 sits in the lanes of both
    // the four- and the eight-wide functions.
    if (n > 3) b[3][3] = kNaN;
    // Puts infinity in the last compared component, which is in the tail when n is not a multiple
    // of 8. Vector 6 is seen only by the eight-wide functions.
    if (n > 6) b[6][n - 1] = kInf;
    const float* pointers[8];
    // Taken once b is complete, since growing b or one of its vectors afterwards could leave these
    // pointers dangling.
    for (int k = 0; k < 8; ++k) pointers[k] = b[k].data();
    float l2[4], dot[4], roots[8], cosine[4], cosine_known[4], l1[4];
    float l2_8[8], dot_8[8], cosine_known_8[8];
    const float root_a = std::sqrt(squared_norm_avx2(a));
    l2_squared_avx2_x4(a.data(), pointers, n, l2);
    dot_product_avx2_x4(a.data(), pointers, n, dot);
    // Writes the roots of the first four vectors as well as the distances. The known-roots call
    // below reads them, so it must come after.
    cosine_distance_avx2_x4(a.data(), root_a, pointers, n, cosine, roots);
    cosine_distance_known_roots_avx2_x4(a.data(), root_a, pointers, roots, n, cosine_known);
    l1_distance_portable_x4(a.data(), pointers, n, l1);
    // Fills the other four roots, which the eight-wide Cosine call needs along with the first
    // four.
    for (int k = 4; k < 8; ++k) roots[k] = std::sqrt(squared_norm_avx2(std::span<const float>(b[k].data(), n)));
    l2_squared_avx2_x8(a.data(), pointers, n, l2_8);
    dot_product_avx2_x8(a.data(), pointers, n, dot_8);
    cosine_distance_known_roots_avx2_x8(a.data(), root_a, pointers, roots, n, cosine_known_8);
    // Float equality would reject matching NaNs and accept 0 for -0; comparing the raw bits does
    // neither.
    auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE("n=" + std::to_string(n) + " k=" + std::to_string(k));
      const std::span<const float> head(b[k].data(), n);
      EXPECT_EQ(bits(l2_8[k]), bits(l2_squared_avx2(a, head)));
      EXPECT_EQ(bits(dot_8[k]), bits(dot_product_avx2(a, head)));
      EXPECT_EQ(bits(cosine_known_8[k]), bits(cosine_distance_avx2(a, head)));
      // The four-wide results exist only for the first four vectors.
      if (k >= 4) continue;
      EXPECT_EQ(bits(l2[k]), bits(l2_squared_avx2(a, head)));
      EXPECT_EQ(bits(dot[k]), bits(dot_product_avx2(a, head)));
      EXPECT_EQ(bits(roots[k]), bits(std::sqrt(squared_norm_avx2(head))));
      EXPECT_EQ(bits(cosine[k]), bits(cosine_distance_avx2(a, head)));
      EXPECT_EQ(bits(cosine_known[k]), bits(cosine[k]));
      EXPECT_EQ(bits(l1[k]), bits(l1_distance_portable(a, head)));
    }
  }
}

// The graph reuses a distance measured from one side as the distance from the other, so every metric
// must be symmetric bit for bit on both paths, also over unequal lengths and with special values.
TEST(VectorDistance, SymmetricBitForBit) {
  std::mt19937 rng(13);
  auto same = [](float x, float y) {
    // Two NaNs count as the same whatever their payload, since swapping the operands may change
    // which NaN is carried on. Other values must match in every bit, including the sign of zero.
    return std::isnan(x) ? std::isnan(y) : std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
  };
  for (bool portable : {false, true}) {
    force_portable_kernels(portable);
    for (std::size_t n : {1u, 5u, 8u, 12u, 37u, 45u, 128u}) {
      std::vector<Vec> vectors;
      for (int k = 0; k < 6; ++k) vectors.push_back(random_vector(rng, n));
      vectors.push_back(random_vector(rng, n + 3));
      vectors[1].assign(n, 0.0f);
      vectors[2][0] = kNaN;
      // n / 2 is below n for every length used, so the infinity always lands among the compared
      // components; for n = 1 it is index 0.
      vectors[3][n / 2] = std::numeric_limits<float>::infinity();
      for (const Vec& a : vectors) {
        for (const Vec& b : vectors) {
          for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
            SCOPED_TRACE("n=" + std::to_string(n) + (portable ? " portable" : " kernels"));
            EXPECT_TRUE(same(vector_distance(metric, a, b), vector_distance(metric, b, a)));
          }
        }
      }
    }
  }
  // The loop ends with the portable path forced, so it has to be released here.
  force_portable_kernels(false);
}

TEST(VectorDistance, CosineFromSplitSumsMatchesThePortableLoop) {
  std::mt19937 rng(9);
  for (std::size_t n : {0u, 3u, 45u}) {
    const Vec a = random_vector(rng, n), b = random_vector(rng, n);
    // cosine_from_sums takes the squared norms, not their roots. With n = 0 all three sums are
    // zero and the result must still equal that of the full loop.
    const float split =
        cosine_from_sums(dot_product_portable(a, b), squared_norm_portable(a), squared_norm_portable(b));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(split), std::bit_cast<std::uint32_t>(cosine_distance_portable(a, b)));
  }
}

// Takes its length from a, so b must be at least as long. The largest term is 255 * 255 = 65025,
// so the 32-bit sum holds up to 66051 such terms.
std::uint32_t code_reference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return sum;
}

TEST(CodeL2Squared, ExactOnBothPaths) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  // The generator is captured by reference, so the second pass draws new bytes; each pass is
  // checked against a reference for its own data.
  on_both_paths([&](bool) {
    EXPECT_EQ(code_l2_squared(std::vector<std::uint8_t>{0, 255}, std::vector<std::uint8_t>{255, 0}), 2u * 255 * 255);
    EXPECT_EQ(code_l2_squared({}, {}), 0u);
    for (std::size_t n : {1u, 15u, 16u, 17u, 32u, 48u, 63u, 1000u}) {
      std::vector<std::uint8_t> a(n), b(n + 5);
      for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
      EXPECT_EQ(code_l2_squared(a, b), code_reference(a, b)) << "n=" << n;
    }
    // Largest possible difference in every position: each square, 65025, is beyond a signed 16-bit
    // value, and the total is 65,025,000.
    std::vector<std::uint8_t> high(1000, 255), low(1000, 0);
    EXPECT_EQ(code_l2_squared(high, low), 1000u * 255 * 255);
  });
}

// The L1 distance and the sums of the Dot and Cosine code distances: the integer sums exact on both
// paths, the weighted sum within rounding of a double's, over lengths around the kernels' blocks.
TEST(CodeSums, MatchExactSumsOnBothPaths) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  on_both_paths([&](bool) {
    EXPECT_EQ(code_l1(std::vector<std::uint8_t>{0, 255, 7}, std::vector<std::uint8_t>{255, 0, 9}), 2u * 255 + 2);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 1000u, 65535u}) {
      std::vector<std::uint8_t> a(n), b(n + 5);
      for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
      // The largest squares sum for this length: 65535 * 65025 = 4,261,413,375, which fits an
      // unsigned 32-bit integer but would overflow a signed one.
      if (n == 65535) std::fill(b.begin(), b.end(), 255);
      const Vec q = random_vector(rng, n);
      std::uint32_t l1 = 0, codes = 0, squares = 0;
      double weighted = 0, magnitude = 0;
      for (std::size_t i = 0; i < n; ++i) {
        l1 += static_cast<std::uint32_t>(std::abs(int(a[i]) - int(b[i])));
        codes += b[i];
        squares += std::uint32_t{b[i]} * b[i];
        weighted += double(q[i]) * b[i];
        // Sums absolute terms because the signed ones cancel: weighted can end near zero while its
        // rounding error still follows the size of what was added.
        magnitude += std::fabs(double(q[i]) * b[i]);
      }
      EXPECT_EQ(code_l1(a, b), l1) << "n=" << n;
      // The codes are passed as a bare pointer, so the length comes from q; b's five extra bytes
      // must not be counted.
      const CodeSums sums = code_sums(q, b.data());
      EXPECT_EQ(sums.codes, codes) << "n=" << n;
      EXPECT_EQ(sums.squares, squares) << "n=" << n;
      // The small constant keeps the tolerance above zero when there are no terms.
      EXPECT_NEAR(sums.weighted, weighted, 1e-5 * magnitude + 1e-6) << "n=" << n;
    }
  });
}

}  // namespace
}  // namespace varnoke
