// Distances from one fixed vector to many others, each equal bit for bit to the metric's plain
// distance with the fixed vector as first operand. On the kernel path, and for L1 always, four
// vectors are measured side by side, which hides the latency of each sum. Cosine splits the distance
// into its sums: the fixed vector's norm is taken once, and the caller may pass and collect the norm
// roots of the others, so a vector measured again needs only its dot product.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>

#include "vector/distance.h"

namespace varnoke {

// A root not known yet (every real root is at least zero or NaN).
inline constexpr float kUnknownRoot = -1.0f;

template <class Dist>
class DistanceFrom {
 public:
  static constexpr bool kCosine = std::is_same_v<Dist, CosineDistance>;

  // `root`: the root of a's squared norm over its whole length when the caller knows it.
  explicit DistanceFrom(FloatSpan a, float root = kUnknownRoot) : a_(a), kernels_(use_avx2_fma_kernels()) {
    if constexpr (kCosine) root_ = root >= 0.0f ? root : std::sqrt(squared_norm(a));
  }

  const FloatSpan& vector() const { return a_; }
  // Cosine only: the root of the fixed vector's squared norm over its whole length.
  float root() const { return root_; }

  // The distance to b. Cosine: `root` (when given) holds the root of b's squared norm over its whole
  // length, or kUnknownRoot, which is replaced when measuring b yields it.
  float operator()(FloatSpan b, float* root = nullptr) const {
    if constexpr (kCosine) {
      // Over the fixed vector's whole length its cached norm is the one the distance would sum.
      if (b.size() >= a_.size()) {
        const FloatSpan head = b.first(a_.size());
        const bool whole = b.size() == a_.size();
        float root_b = whole && root ? *root : kUnknownRoot;
        if (!(root_b >= 0.0f)) {
          root_b = std::sqrt(squared_norm(head));
          if (whole && root) *root = root_b;
        }
        return cosine_from_roots(kernels_ ? dot_product_avx2(a_, head) : dot_product_portable(a_, head), root_, root_b);
      }
    }
    return Dist{}(a_, b);
  }

  // out[i] = the distance to b[i]; `roots`, when given, holds a root for each b[i] as above.
  void measure(std::span<const FloatSpan> b, float* out, float* roots = nullptr) const {
    std::size_t i = 0;
    if constexpr (kHasKernel) {
      if (kernels_) {
        for (; i + 8 <= b.size(); i += 8) measure_eight(b.data() + i, out + i, roots ? roots + i : nullptr);
        for (; i + 4 <= b.size(); i += 4) measure_four(b.data() + i, out + i, roots ? roots + i : nullptr);
        if (b.size() - i >= 2) return measure_padded(b.subspan(i), out + i, roots ? roots + i : nullptr);
      }
    } else {
      for (; i + 4 <= b.size(); i += 4) measure_four_l1(b.data() + i, out + i);
    }
    for (; i < b.size(); ++i) out[i] = (*this)(b[i], roots ? roots + i : nullptr);
  }

 private:
  static constexpr bool kHasKernel = !std::is_same_v<Dist, L1Distance>;

  float squared_norm(FloatSpan v) const { return kernels_ ? squared_norm_avx2(v) : squared_norm_portable(v); }

  // True when the first `count` are at least as long as the fixed vector (exactly as long with `exact`).
  bool cover(const FloatSpan* four, bool exact, int count = 4) const {
    for (int k = 0; k < count; ++k) {
      if (four[k].size() < a_.size() || (exact && four[k].size() != a_.size())) return false;
    }
    return true;
  }

  // Eight at once where the kernel allows (every Cosine root known), otherwise as two fours.
  void measure_eight(const FloatSpan* eight, float* out, float* roots) const {
    const float* b[8];
    for (int k = 0; k < 8; ++k) b[k] = eight[k].data();
    if constexpr (kCosine) {
      if (roots && cover(eight, true, 8) && std::all_of(roots, roots + 8, [](float r) { return r >= 0.0f; })) {
        return cosine_distance_known_roots_avx2_x8(a_.data(), root_, b, roots, a_.size(), out);
      }
    } else if (cover(eight, false, 8)) {
      if constexpr (std::is_same_v<Dist, DotDistance>) {
        dot_product_avx2_x8(a_.data(), b, a_.size(), out);
        for (int k = 0; k < 8; ++k) out[k] = -out[k];
      } else {
        l2_squared_avx2_x8(a_.data(), b, a_.size(), out);
      }
      return;
    }
    measure_four(eight, out, roots);
    measure_four(eight + 4, out + 4, roots ? roots + 4 : nullptr);
  }

  void measure_four(const FloatSpan* four, float* out, float* roots) const {
    if (!cover(four, false)) {
      for (int k = 0; k < 4; ++k) out[k] = (*this)(four[k], roots ? roots + k : nullptr);
      return;
    }
    const float* const b[4] = {four[0].data(), four[1].data(), four[2].data(), four[3].data()};
    if constexpr (kCosine) {
      measure_four_cosine(four, b, out, roots);
    } else if constexpr (std::is_same_v<Dist, DotDistance>) {
      dot_product_avx2_x4(a_.data(), b, a_.size(), out);
      for (int k = 0; k < 4; ++k) out[k] = -out[k];
    } else {
      l2_squared_avx2_x4(a_.data(), b, a_.size(), out);
    }
  }

  void measure_four_l1(const FloatSpan* four, float* out) const {
    if (!cover(four, false)) {
      for (int k = 0; k < 4; ++k) out[k] = Dist{}(a_, four[k]);
      return;
    }
    const float* const b[4] = {four[0].data(), four[1].data(), four[2].data(), four[3].data()};
    l1_distance_portable_x4(a_.data(), b, a_.size(), out);
  }

  // Two or three vectors as a group of four, the last one repeated; only their own lanes count.
  void measure_padded(std::span<const FloatSpan> b, float* out, float* roots) const {
    FloatSpan four[4];
    float out4[4], roots4[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t from = std::min(k, b.size() - 1);
      four[k] = b[from];
      roots4[k] = roots ? roots[from] : kUnknownRoot;
    }
    measure_four(four, out4, roots ? roots4 : nullptr);
    for (std::size_t k = 0; k < b.size(); ++k) {
      out[k] = out4[k];
      if (roots) roots[k] = roots4[k];
    }
  }

  void measure_four_cosine(const FloatSpan* four, const float* const* b, float* out, float* roots) const {
    if (roots && cover(four, true) && roots[0] >= 0.0f && roots[1] >= 0.0f && roots[2] >= 0.0f && roots[3] >= 0.0f) {
      cosine_distance_known_roots_avx2_x4(a_.data(), root_, b, roots, a_.size(), out);
      return;
    }
    float root_b[4];
    cosine_distance_avx2_x4(a_.data(), root_, b, a_.size(), out, root_b);
    if (!roots) return;
    for (int k = 0; k < 4; ++k) {
      if (four[k].size() == a_.size()) roots[k] = root_b[k];
    }
  }

  FloatSpan a_;
  bool kernels_;
  float root_ = 0.0f;
};

}  // namespace varnoke
