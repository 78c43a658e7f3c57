#include "exec/sort_keys.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/database.h"
#include "exec/column_values.h"
#include "exec/frame.h"
#include "plan/columns.h"

namespace varnoke {

namespace {

// A top-level member, copied.
std::optional<json::Value> member_value(const json::Value& document, std::string_view name) {
  const json::Value* v = document.is_object() ? document.as_object().find(name) : nullptr;
  return v != nullptr ? std::optional<json::Value>(*v) : std::nullopt;
}

SortValue member_key(const MemberReader& members, std::size_t k) {
  SortValue key;
  if (const auto x = members.exact_number(k)) {
    key.kind = SortValue::Kind::Number;
    key.number = *x;
  } else if (const auto text = members.string(k)) {
    key.kind = SortValue::Kind::String;
    key.text = *text;
  } else if (const json::Value* v = members.value(k)) {
    key = sort_value(v);
  }
  return key;
}

}  // namespace

SortKeyReader::SortKeyReader(const Database& db, std::span<const std::string> names)
    : db_(db), names_(names), keys_(names.size()) {
  if (std::all_of(names.begin(), names.end(), [](const std::string& name) { return is_plain_field(name); })) {
    members_.emplace(db, names);
  } else {
    values_.resize(names.size());
    paths_.resize(names.size());
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (is_json_path(names[j])) paths_[j].emplace(names[j]);
    }
  }
}

void SortKeyReader::read_each(std::span<const NodeId> ids, Visit visit) {
  if (!members_) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      hold_document(ids[i]);
      visit(i, keys_);
    }
    return;
  }
  if (slug_keys_expected(ids)) return read_slug_keys(ids, visit);
  if (columns_expected(ids)) return read_through_columns(ids, visit);
  if (ids.size() >= kBatchReadMin) members_->prefetch(ids);
  std::size_t position = 0;
  members_->read_each(ids, [&](NodeId, bool read) {
    hold_members(read);
    visit(position++, keys_);
  });
}

// Each member's first value read tells the column it is read through; the columns pay only over
// large sets, and only as many as they keep at once.
bool SortKeyReader::columns_expected(std::span<const NodeId> ids) {
  if (ids.size() < std::max(NumberColumns::kMinRows, TextColumns::kMinRows)) return false;
  if (!members_->read(ids.front())) return false;
  texts_expected_.assign(names_.size(), 0);
  std::size_t texts = 0;
  for (std::size_t j = 0; j < names_.size(); ++j) {
    if (members_->string(j)) {
      texts_expected_[j] = 1;
      ++texts;
    } else if (!members_->number(j)) {
      return false;
    }
  }
  return texts <= TextColumns::kMaxColumns && names_.size() - texts <= NumberColumns::kMaxColumns;
}

// The columns hold a number (NaN for none) or a text code (kNotText for none) for each node; the
// nodes they lack are read and added first. A node whose entry for any member holds none of its
// kind (another kind of value, or a text the dictionary had no room for) is read again for its keys.
void SortKeyReader::read_through_columns(std::span<const NodeId> ids, Visit visit) {
  std::vector<std::string> texts;
  std::vector<std::string> numbers;
  std::vector<std::size_t> slot(names_.size());  // name -> its place among its kind's members
  for (std::size_t j = 0; j < names_.size(); ++j) {
    std::vector<std::string>& kind = texts_expected_[j] != 0 ? texts : numbers;
    slot[j] = kind.size();
    kind.push_back(names_[j]);
  }
  const ColumnValues values = column_values(db_, ids, texts, numbers, true);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    bool held = true;
    for (std::size_t j = 0; held && j < names_.size(); ++j) {
      if (texts_expected_[j] != 0) {
        const std::uint32_t code = values.texts[slot[j]][i];
        held = code != TextColumns::kNotText;
        if (held) keys_[j] = SortValue{SortValue::Kind::String, false, {}, values.text_columns[slot[j]]->text(code)};
      } else {
        const double x = values.numbers[slot[j]][i];
        held = !std::isnan(x);
        if (!held) continue;
        // The double orders all but the numbers it may have rounded.
        const ExactNumber number = may_round(x) ? values.exact_number(slot[j], i) : ExactNumber::floating(x);
        keys_[j] = SortValue{SortValue::Kind::Number, false, number, {}};
      }
    }
    if (!held) hold_members(members_->read(ids[i]));
    visit(i, keys_);
  }
}

// `_key` alone, and the first node's read from its slug: most nodes were put so (the documents
// bring no `_key` of their own).
bool SortKeyReader::slug_keys_expected(std::span<const NodeId> ids) const {
  return names_.size() == 1 && names_.front() == "_key" && db_.nodes().slug_key(ids.front()).has_value();
}

// A node put with its slug's key as its `_key` has that key read from its slug, without its payload;
// the others are read from their payloads.
void SortKeyReader::read_slug_keys(std::span<const NodeId> ids, Visit visit) {
  constexpr std::size_t kBlock = 256;
  std::array<std::optional<NodeModel::SlugRead>, kBlock> reads;
  for (std::size_t start = 0; start < ids.size(); start += kBlock) {
    const std::span<const NodeId> block = ids.subspan(start, std::min(kBlock, ids.size() - start));
    db_.nodes().read_slugs(block, std::span(reads).first(block.size()), [](std::size_t, PayloadLocation) {});
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::optional<NodeModel::SlugRead>& read = reads[i];
      if (read && read->key) {
        keys_.front() = SortValue{SortValue::Kind::String, false, {}, *read->key};
      } else {
        hold_members(members_->read(block[i]));
      }
      visit(start + i, keys_);
    }
  }
}

void SortKeyReader::hold_members(bool read) {
  for (std::size_t j = 0; j < keys_.size(); ++j) keys_[j] = read ? member_key(*members_, j) : SortValue{};
}

void SortKeyReader::hold_document(NodeId id) {
  const std::optional<json::Value> document = db_.node_payload_value(id);
  for (std::size_t j = 0; j < keys_.size(); ++j) {
    values_[j] = !document   ? std::nullopt
                 : paths_[j] ? paths_[j]->value(*document)
                             : member_value(*document, names_[j]);
    keys_[j] = values_[j] ? sort_value(&*values_[j]) : SortValue{};
  }
}

}  // namespace varnoke
