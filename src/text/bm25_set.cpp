/*
 * Keeps one heap-held index per field in a hash map and hands out plain pointers that the set
 * still owns. A pointer stays good while other fields come and go, but not once its own field is
 * replaced, dropped or cleared.
 */
#include "text/bm25_set.h"

#include <utility>

#include "absl/strings/string_view.h"
#include "text/bm25.h"

namespace varnoke {

// Defaulted here because the header only declares Bm25Index, and destroying a unique_ptr needs the
// complete type.
Bm25Set::Bm25Set() = default;
Bm25Set::~Bm25Set() = default;
Bm25Set::Bm25Set(Bm25Set&&) noexcept = default;
Bm25Set& Bm25Set::operator=(Bm25Set&&) noexcept = default;

const Bm25Index* Bm25Set::find(std::string_view field) const {
  auto it = by_field_.find(absl::string_view(field.data(), field.size()));
  return it == by_field_.end() ? nullptr : it->second.get();
}

void Bm25Set::install(Bm25Index index) {
  // Copied first, as the index is moved from in the next statement.
  std::string field = index.field();
  by_field_.insert_or_assign(std::move(field), std::make_unique<Bm25Index>(std::move(index)));
}

void Bm25Set::clear() { by_field_.clear(); }

bool Bm25Set::drop(std::string_view field) {
  return by_field_.erase(absl::string_view(field.data(), field.size())) > 0;
}

std::vector<const Bm25Index*> Bm25Set::indexes() const {
  std::vector<const Bm25Index*> out;
  out.reserve(by_field_.size());
  for (const auto& [field, index] : by_field_) out.push_back(index.get());
  return out;
}

std::vector<Bm25Index*> Bm25Set::indexes() {
  std::vector<Bm25Index*> out;
  out.reserve(by_field_.size());
  for (auto& [field, index] : by_field_) out.push_back(index.get());
  return out;
}

}  // namespace varnoke
