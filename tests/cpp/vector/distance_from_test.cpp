#include "vector/distance_from.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace varnoke {
namespace {

using Vec = std::vector<float>;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

Vec random_vector(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vec v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Vectors of the fixed vector's length and of other lengths (the shorter ones change which norm
// the Cosine distance sums), one with a NaN and, in the second group of four, which has all roots
// known on the second pass, a zero vector.
std::vector<Vec> others(std::mt19937& rng, std::size_t n) {
  std::vector<Vec> vectors;
  for (std::size_t length : {n, n, n + 3, n, n, n, n, n, n > 2 ? n - 2 : 0, n + 1}) {
    vectors.push_back(random_vector(rng, length));
  }
  if (n > 0) vectors[1][0] = std::numeric_limits<float>::quiet_NaN();
  vectors[5].assign(n, 0.0f);
  return vectors;
}

// Eight vectors of the fixed vector's length, one zero and one with an infinity, which are measured
// eight at a time once their roots are known.
std::vector<Vec> eight_alike(std::mt19937& rng, std::size_t n) {
  std::vector<Vec> vectors;
  for (int k = 0; k < 8; ++k) vectors.push_back(random_vector(rng, n));
  vectors[2].assign(n, 0.0f);
  if (n > 0) vectors[6][n - 1] = std::numeric_limits<float>::infinity();
  return vectors;
}

template <class Dist>
void expect_plain_bits(const Vec& a, const std::vector<Vec>& vectors, const char* path) {
  std::vector<FloatSpan> spans(vectors.begin(), vectors.end());
  std::vector<float> plain;
  for (FloatSpan b : spans) plain.push_back(Dist{}(a, b));
  // Unknown roots, then the roots the first pass learnt, then a fixed vector with its root given.
  std::vector<float> roots(spans.size(), kUnknownRoot), out(spans.size());
  const DistanceFrom<Dist> from(a);
  for (int pass = 0; pass < 2; ++pass) {
    from.measure(spans, out.data(), roots.data());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(bits(out[i]), bits(plain[i])) << path << " pass " << pass << " i=" << i << " n=" << a.size();
    }
  }
  const DistanceFrom<Dist> known(a, from.root());
  known.measure(spans, out.data());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(bits(out[i]), bits(plain[i])) << path << " known root i=" << i;
    EXPECT_EQ(bits(known(spans[i], &roots[i])), bits(plain[i])) << path << " single i=" << i;
  }
}

TEST(DistanceFrom, EqualsThePlainDistanceBitForBit) {
  std::mt19937 rng(17);
  for (bool portable : {true, false}) {
    force_portable_kernels(portable);
    const char* path = portable ? "portable" : "kernels";
    for (std::size_t n : {0u, 5u, 8u, 45u, 128u}) {
      const Vec a = random_vector(rng, n);
      for (const std::vector<Vec>& vectors : {others(rng, n), eight_alike(rng, n)}) {
        expect_plain_bits<CosineDistance>(a, vectors, path);
        expect_plain_bits<L2Distance>(a, vectors, path);
        expect_plain_bits<DotDistance>(a, vectors, path);
        expect_plain_bits<L1Distance>(a, vectors, path);
      }
    }
  }
  force_portable_kernels(false);
}

TEST(DistanceFrom, CosineLearnsRootsOnlyOverWholeLengths) {
  const Vec a = {3, 4};
  const std::vector<Vec> vectors = {{0, 2}, {6, 8, 1}, {1}, {5, 12}};
  const std::vector<FloatSpan> spans(vectors.begin(), vectors.end());
  std::vector<float> roots(4, kUnknownRoot), out(4);
  DistanceFrom<CosineDistance>(a).measure(spans, out.data(), roots.data());
  EXPECT_EQ(roots, (std::vector<float>{2, kUnknownRoot, kUnknownRoot, 13}));
  EXPECT_FLOAT_EQ(out[1], 0.0f);
}

}  // namespace
}  // namespace varnoke
