/*
 * Answers text queries against a term index, scores the hits, and keeps the in-memory form of that
 * index current. A query becomes distinct terms, looked up exactly first and by edit distance when
 * that finds nothing; the matching set intersects them, while the scorer judges one document at a
 * time from cached lookups. In the in-memory form each document lists its own postings, so
 * removing it touches only those. Freed term ids and document indexes are reused, and the fuzzy
 * term map may lag behind the dictionary, so its hits are checked against the current terms.
 */
#include "text/search_index.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "absl/container/flat_hash_set.h"
#include "common/coding.h"
#include "common/safe_hash.h"
#include "text/analyze.h"
#include "text/fst.h"

namespace varnoke {

namespace {

constexpr std::uint32_t kMaxCount = 65535;

// Length is counted in bytes, not characters: three two-byte letters make 6 bytes and so already
// allow one edit.
std::uint32_t default_distance(std::size_t bytes) { return bytes <= 4 ? 0 : bytes <= 8 ? 1 : 2; }

bool holds(const std::optional<Roaring>& docs, std::uint32_t doc) { return docs && docs->contains(doc); }

}  // namespace

// ---- Reads shared by both forms ------------------------------------------------------------------

std::vector<std::string> search_query_terms(std::string_view text) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (PositionedTerm& t : tokenize_with_positions(text)) {
    room_for_one(seen);
    // The set takes a copy, so the term can still be moved into the result afterwards.
    if (seen.insert(t.term).second) out.push_back(std::move(t.term));
  }
  return out;
}

FuzzyMatch search_fuzzy(const SearchIndex& index, std::string_view term, std::uint32_t distance) {
  std::optional<LevenshteinAutomaton> automaton;
  if (distance > 0) automaton = LevenshteinAutomaton::build(term, distance);
  if (automaton) return index.fuzzy_docs(*automaton);
  FuzzyMatch exact;
  if (auto docs = index.term_docs(term)) {
    exact.docs = std::move(*docs);
    exact.terms.emplace_back(term);
  }
  return exact;
}

Roaring search_matching_docs(const SearchIndex& index, std::string_view text, std::optional<std::uint32_t> typo) {
  Roaring result;
  // Marks that no term has been applied yet; intersecting with the initially empty result would
  // leave nothing.
  bool first = true;
  for (const std::string& term : search_query_terms(text)) {
    std::optional<Roaring> docs = index.term_docs(term);
    // The fallback is decided for the whole index, not per document: once any document holds the
    // exact term, documents with only a near spelling are left out. SearchScorer::matched_terms
    // decides per document instead.
    if (!docs || docs->isEmpty()) docs = search_fuzzy(index, term, typo.value_or(default_distance(term.size()))).docs;
    if (docs->isEmpty()) return Roaring();
    if (first) {
      result = std::move(*docs);
      first = false;
    } else {
      result &= *docs;
    }
  }
  return result;
}

// ---- SEARCH_SCORE --------------------------------------------------------------------------------

struct SearchScorer::Term {
  std::string text;
  std::vector<std::string> self;  // the term alone: its matched list on an exact hit
  // The outer optional is unset until the term is looked up; the inner one is none when the
  // dictionary lacks the term, so a miss is remembered too.
  std::optional<std::optional<Roaring>> exact;
  std::optional<FuzzyMatch> fuzzy[2];  // distance 1 and 2
};

// Cached postings of one dictionary term, filled on demand. A field without postings is stored as
// none, and an empty block list still counts as fetched.
struct SearchScorer::Key {
  absl::flat_hash_map<std::uint8_t, std::optional<Roaring>> fields;
  std::optional<BlockPostings> blocks;
};

// Only a pointer to the index is kept, so the index must outlive the scorer. Its answers are
// cached too, so later changes to the index may not show in the scores.
SearchScorer::SearchScorer(const SearchIndex& index, std::string_view text) : index_(&index) {
  for (std::string& t : search_query_terms(text)) {
    Term term;
    term.self.push_back(t);
    term.text = std::move(t);
    terms_.push_back(std::move(term));
  }
}

// Defined here because Term and Key are incomplete types in the header, where the containers
// holding them could not be moved or destroyed.
SearchScorer::SearchScorer(SearchScorer&&) noexcept = default;
SearchScorer::~SearchScorer() = default;

// The terms through which `term` matches `doc` (the term itself, or the fuzzy list of distance 1,
// then 2), or none.
const std::vector<std::string>* SearchScorer::matched_terms(Term& term, std::uint32_t doc) {
  if (!term.exact) term.exact = index_->term_docs(term.text);
  if (holds(*term.exact, doc)) return &term.self;
  for (std::uint32_t d = 1; d <= 2; ++d) {
    // Distance 1 needs at least 5 bytes and distance 2 at least 9, the same steps as
    // default_distance. A term too short for one distance is too short for the next, hence the
    // break.
    if (term.text.size() <= (d == 1 ? 4u : 8u)) break;
    std::optional<FuzzyMatch>& fuzzy = term.fuzzy[d - 1];
    if (!fuzzy) fuzzy = search_fuzzy(*index_, term.text, d);
    // The whole fuzzy list is returned, including terms this document does not hold; callers sort
    // those out through the field and block postings.
    if (fuzzy->docs.contains(doc)) return &fuzzy->terms;
  }
  return nullptr;
}

// The reference holds only until the next call, since inserting into a flat_hash_map may move its
// values. Callers finish with one key before asking for another.
SearchScorer::Key& SearchScorer::key(const std::string& term) { return keys_[term]; }

bool SearchScorer::field_holds(Key& k, const std::string& term, std::size_t field, std::uint32_t doc) {
  // Fields 256 apart share a byte and thus the same postings, so field 256 answers as field 0
  // does.
  const auto byte = static_cast<std::uint8_t>(field % 256);
  auto it = k.fields.find(byte);
  if (it == k.fields.end()) {
    std::optional<Roaring> docs = index_->field_docs(term, byte);
    room_for_one(k.fields);
    it = k.fields.emplace(byte, std::move(docs)).first;
  }
  return holds(it->second, doc);
}

// Collects the blocks in which the document holds any term of the list. The result is in list
// order, neither sorted nor free of repeats, which is enough for finding a smallest gap.
void SearchScorer::blocks_of(const std::vector<std::string>& list, std::uint32_t doc, std::vector<std::uint16_t>& out) {
  out.clear();
  for (const std::string& t : list) {
    Key& k = key(t);
    if (!k.blocks) k.blocks = index_->block_docs(t);
    for (const auto& [block, docs] : *k.blocks)
      if (docs.contains(doc)) out.push_back(block);
  }
}

// Adds parts of falling weight: coverage up to 1e12, spelling quality up to 1e9, proximity up to
// 1e6, field up to 1000 and length up to 1. Each part thus mostly breaks ties in the ones before
// it. A document that matches no term scores 0.
double SearchScorer::score(std::uint32_t doc) {
  const std::size_t t_count = terms_.size();
  if (t_count == 0) return 0;
  const std::size_t n = index_->fields().size();
  std::uint32_t matched = 0;
  std::uint32_t penalty = 0;
  // The value n means that no field has been found yet.
  std::size_t lowest_field = n;
  std::vector<const std::vector<std::string>*> lists(t_count, nullptr);
  for (std::size_t k = 0; k < t_count; ++k) {
    Term& term = terms_[k];
    const std::vector<std::string>* list = matched_terms(term, doc);
    if (!list) continue;
    lists[k] = list;
    ++matched;
    // An exact hit costs nothing, a match at distance 1 costs 1 and one at distance 2 costs 2.
    if (list != &term.self) penalty += term.fuzzy[0] && list == &term.fuzzy[0]->terms ? 1 : 2;
    for (const std::string& t : *list) {
      // Field 0 cannot be improved on, so the remaining terms of the list need no lookups.
      if (lowest_field == 0) break;
      Key& k2 = key(t);
      for (std::size_t i = 0; i < n; ++i) {
        if (field_holds(k2, t, i, doc)) {
          lowest_field = std::min(lowest_field, i);
          break;
        }
      }
    }
  }
  if (matched == 0) return 0;

  // A one-term query keeps this full value, while a longer query without a comparable pair gets
  // half of it.
  double proximity = 1000000;
  if (t_count > 1) {
    double sum = 0;
    std::uint32_t pairs = 0;
    std::vector<std::uint16_t> a, b;
    // Compares neighbours in the query's list of distinct terms; a pair with an unmatched side is
    // left out of the average rather than counted as far apart.
    for (std::size_t k = 0; k + 1 < t_count; ++k) {
      if (!lists[k] || !lists[k + 1]) continue;
      blocks_of(*lists[k], doc, a);
      blocks_of(*lists[k + 1], doc, b);
      if (a.empty() || b.empty()) continue;
      // One more than the largest distance between two 16-bit blocks, so the first comparison
      // replaces it.
      int gap = 65536;
      for (const std::uint16_t x : a)
        for (const std::uint16_t y : b) gap = std::min(gap, std::abs(static_cast<int>(x) - static_cast<int>(y)));
      // Sharing a block gives 1, adjacent blocks 0.5. Two pairs with gaps 0 and 1 average 0.75,
      // which makes a proximity of 750000.
      sum += 1.0 / (gap + 1);
      ++pairs;
    }
    proximity = pairs > 0 ? sum / pairs * 1000000 : 500000;
  }

  // Falls evenly from the first field to the last: with three fields, the lowest matching field 0,
  // 1 or 2 gives 1000, 500 or 0. The test for two fields also keeps n - 1 from being a zero
  // divisor.
  const double field_term =
      n >= 2 && lowest_field < n ? (1 - static_cast<double>(lowest_field) / static_cast<double>(n - 1)) * 1000 : 1000;

  double length_term = 0;
  if (const auto row = index_->token_counts(doc)) {
    const auto t16 = static_cast<std::uint16_t>(t_count);
    // A field with exactly as many terms as the query has distinct ones gets the full point.
    // Otherwise the shortest non-empty field decides: two query terms against counts 0, 8 and 5
    // give 2/5. If that field is shorter than the query, the part stays 0.
    if (std::find(row->begin(), row->end(), t16) != row->end()) {
      length_term = 1;
    } else {
      std::uint16_t smallest = 0;
      for (const std::uint16_t c : *row)
        if (c != 0 && (smallest == 0 || c < smallest)) smallest = c;
      if (smallest > t_count) length_term = static_cast<double>(t_count) / smallest;
    }
  }

  const double coverage = static_cast<double>(matched) / static_cast<double>(t_count);
  // One exact and one distance-1 match give 1 - 1/4 = 0.75; matches all at distance 2 give 0. The
  // early return above ensures that matched is not zero here.
  const double quality = 1 - static_cast<double>(penalty) / (2.0 * matched);
  // A double near 1e12 still resolves steps of about 0.0001, so even the length part can separate
  // two documents.
  double score = quality * 1e9 + coverage * 1e12;
  score += proximity;
  score += field_term;
  score += length_term;
  return score;
}

// ---- The in-memory form --------------------------------------------------------------------------

LiveSearchIndex::LiveSearchIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

// Finds or creates the id of a term. A new id may grow entries_, so references to entries must not
// be held across this call.
std::uint32_t LiveSearchIndex::term_id(const std::string& term) {
  const auto it = term_ids_.find(term);
  if (it != term_ids_.end()) return it->second;
  std::uint32_t id;
  if (free_terms_.empty()) {
    id = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    id = free_terms_.back();
    free_terms_.pop_back();
  }
  entries_[id].text = term;
  term_ids_.emplace(term, id);
  terms_since_map_.push_back(term);
  // The floor of 64 spares small dictionaries constant rebuilding: with 400 terms the 65th
  // addition triggers one, with 800 the 101st.
  if (terms_since_map_.size() > std::max<std::size_t>(64, term_ids_.size() / 8)) refresh_term_map();
  return id;
}

void LiveSearchIndex::release_term(std::uint32_t id) {
  // The entry owns the text used for the erase, so it is blanked only afterwards. The fuzzy map
  // and the recent-term list may still name the term; fuzzy_docs filters it out.
  term_ids_.erase(entries_[id].text);
  entries_[id] = TermEntry();
  free_terms_.push_back(id);
}

void LiveSearchIndex::refresh_term_map() {
  std::vector<std::string_view> terms;
  terms.reserve(term_ids_.size());
  for (const auto& [text, id] : term_ids_) terms.push_back(text);
  // The hash map yields terms in arbitrary order, while the FST is built from ascending keys. The
  // stored value 0 is a filler that fuzzy_docs ignores.
  std::sort(terms.begin(), terms.end());
  FstBuilder builder;
  for (const std::string_view t : terms) builder.insert(t, 0);
  term_map_ = builder.finish();
  terms_since_map_.clear();
}

std::uint32_t LiveSearchIndex::new_doc(NodeId id) {
  std::uint32_t doc;
  if (free_docs_.empty()) {
    doc = static_cast<std::uint32_t>(docs_.size());
    docs_.emplace_back();
  } else {
    // A reused slot was reset by remove, so it brings no old counts or keys.
    doc = free_docs_.back();
    free_docs_.pop_back();
  }
  docs_[doc].id = id;
  docs_[doc].live = true;
  doc_index_[id] = doc;
  return doc;
}

// Adds the document to one field or block posting of a term, inserting the posting at its sorted
// place if it is new. encode_body relies on that order to write ascending keys.
void LiveSearchIndex::add_key(std::uint32_t doc, std::uint32_t term, std::uint16_t value, bool block) {
  TermEntry& e = entries_[term];
  Roaring* docs;
  if (block) {
    auto it = std::lower_bound(e.blocks.begin(), e.blocks.end(), value,
                               [](const auto& p, std::uint16_t v) { return p.first < v; });
    if (it == e.blocks.end() || it->first != value) it = e.blocks.insert(it, {value, Roaring()});
    docs = &it->second;
  } else {
    const auto byte = static_cast<std::uint8_t>(value);
    auto it = std::lower_bound(e.fields.begin(), e.fields.end(), byte,
                               [](const auto& p, std::uint8_t v) { return p.first < v; });
    if (it == e.fields.end() || it->first != byte) it = e.fields.insert(it, {byte, Roaring()});
    docs = &it->second;
  }
  // Logged only when the document was not yet in the posting, so a term repeated within a block
  // leaves one reference. clear_doc finds the postings to undo through this list.
  if (docs->addChecked(doc)) docs_[doc].keys.push_back({term, value, block});
}

void LiveSearchIndex::put(NodeId id, std::span<const std::string> texts) {
  const auto found = doc_index_.find(id);
  const std::uint32_t doc = found != doc_index_.end() ? found->second : new_doc(id);
  // A replaced node keeps its document index, but its old postings must go before the new text is
  // added, or terms no longer in it would still match.
  if (found != doc_index_.end()) clear_doc(doc);
  DocRecord& record = docs_[doc];
  record.counts.clear();
  // Runs on across fields, so with 5 terms in the first field, the second field's first three
  // still fall in block 0. The block cap is reached at ordinal 524280.
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::vector<PositionedTerm> terms =
        i < texts.size() ? tokenize_with_positions(texts[i]) : std::vector<PositionedTerm>();
    // Every declared field gets a count, also when its text is missing, so a row lines up with
    // fields_.
    record.counts.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(terms.size(), kMaxCount)));
    for (const PositionedTerm& t : terms) {
      const std::uint32_t term = term_id(t.term);
      entries_[term].docs.add(doc);
      add_key(doc, term, static_cast<std::uint16_t>(i % 256), false);
      add_key(doc, term, static_cast<std::uint16_t>(std::min<std::uint64_t>(ordinal / 8, kMaxCount)), true);
      ++ordinal;
    }
  }
}

// Takes the document out of all its postings and frees terms left without documents. The id,
// counts and doc_index_ entry stay, for put to reuse or remove to drop.
void LiveSearchIndex::clear_doc(std::uint32_t doc) {
  std::vector<KeyRef> keys = std::move(docs_[doc].keys);
  docs_[doc].keys.clear();
  for (const KeyRef& k : keys) {
    TermEntry& e = entries_[k.term];
    e.docs.remove(doc);
    const auto drop = [&](auto& list, auto value) {
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == value; });
      if (it == list.end()) return;
      it->second.remove(doc);
      // Empty postings are not kept, so a lookup reports none once the last holder is gone.
      if (it->second.isEmpty()) list.erase(it);
    };
    if (k.block) {
      drop(e.blocks, k.value);
    } else {
      drop(e.fields, static_cast<std::uint8_t>(k.value));
    }
  }
  // Runs after all postings are undone, because several references name the same term. Releasing
  // blanks the text, and the empty-text test stops a second release, which would put the id on the
  // free list twice and hand it to two terms.
  for (const KeyRef& k : keys)
    if (!entries_[k.term].text.empty() && entries_[k.term].docs.isEmpty()) release_term(k.term);
}

void LiveSearchIndex::remove(NodeId id) {
  const auto found = doc_index_.find(id);
  if (found == doc_index_.end()) return;
  // The index is copied out before the erase invalidates the iterator, and clear_doc runs before
  // the record is reset because it needs the record's keys.
  const std::uint32_t doc = found->second;
  doc_index_.erase(found);
  clear_doc(doc);
  docs_[doc] = DocRecord();
  free_docs_.push_back(doc);
}

void LiveSearchIndex::restore_document(std::uint32_t doc, NodeId id, std::vector<std::uint16_t> counts) {
  // Documents may arrive in any order; slots skipped over stay not live and read as absent.
  if (docs_.size() <= doc) docs_.resize(doc + 1);
  docs_[doc].id = id;
  docs_[doc].live = true;
  docs_[doc].counts = std::move(counts);
  doc_index_[id] = doc;
}

void LiveSearchIndex::restore_term(const std::string& term, const Roaring& docs,
                                   std::vector<std::pair<std::uint8_t, Roaring>> fields, BlockPostings blocks) {
  const std::uint32_t id = term_id(term);
  // Taken after term_id, which may have moved the entries.
  TermEntry& e = entries_[id];
  e.docs |= docs;
  // Rebuilds the per-document key lists from the postings, without which clear_doc could not undo
  // them later. Documents not yet restored are passed over, which is why they must come first.
  const auto record = [&](const Roaring& holders, std::uint16_t value, bool block) {
    for (const std::uint32_t doc : holders)
      if (doc < docs_.size() && docs_[doc].live) docs_[doc].keys.push_back({id, value, block});
  };
  for (const auto& [byte, holders] : fields) record(holders, byte, false);
  for (const auto& [block, holders] : blocks) record(holders, block, true);
  // Replaces the lists while docs above is merged, so one call must bring all postings of a term.
  // The move comes last because record still reads them.
  e.fields = std::move(fields);
  e.blocks = std::move(blocks);
}

// The pointer is good only until a term is added or released.
const LiveSearchIndex::TermEntry* LiveSearchIndex::entry(std::string_view term) const {
  const auto it = term_ids_.find(absl::string_view(term.data(), term.size()));
  return it == term_ids_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::uint32_t> LiveSearchIndex::doc_of(NodeId id) const {
  const auto it = doc_index_.find(id);
  if (it == doc_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeId> LiveSearchIndex::id_of(std::uint32_t doc) const {
  // A freed slot keeps its place in docs_, so the range check alone would not reveal a removed
  // document.
  if (doc >= docs_.size() || !docs_[doc].live) return std::nullopt;
  return docs_[doc].id;
}

std::optional<Roaring> LiveSearchIndex::term_docs(std::string_view term) const {
  const TermEntry* e = entry(term);
  if (!e) return std::nullopt;
  return e->docs;
}

FuzzyMatch LiveSearchIndex::fuzzy_docs(const LevenshteinAutomaton& automaton) const {
  FuzzyMatch out;
  if (const auto map = FstMap::open(term_map_)) {
    map->search(automaton, [&](std::string_view key, std::uint64_t) {
      // The map can still hold terms released since it was built, so each hit is checked against
      // the dictionary.
      if (entry(key)) out.terms.emplace_back(key);
    });
  }
  for (const std::string& t : terms_since_map_)
    if (term_ids_.contains(t) && automaton.matches(t)) out.terms.push_back(t);
  // A term released and added again can be both in the map and among the recent ones, or there
  // twice, so repeats are dropped before the postings are joined.
  std::sort(out.terms.begin(), out.terms.end());
  out.terms.erase(std::unique(out.terms.begin(), out.terms.end()), out.terms.end());
  for (const std::string& t : out.terms) out.docs |= entry(t)->docs;
  return out;
}

std::optional<Roaring> LiveSearchIndex::field_docs(std::string_view term, std::uint8_t field) const {
  const TermEntry* e = entry(term);
  if (!e) return std::nullopt;
  for (const auto& [byte, docs] : e->fields)
    if (byte == field) return docs;
  return std::nullopt;
}

BlockPostings LiveSearchIndex::block_docs(std::string_view term) const {
  const TermEntry* e = entry(term);
  return e ? e->blocks : BlockPostings();
}

std::optional<std::vector<std::uint16_t>> LiveSearchIndex::token_counts(std::uint32_t doc) const {
  if (doc >= docs_.size() || !docs_[doc].live) return std::nullopt;
  return docs_[doc].counts;
}

// ---- The search.bin body -------------------------------------------------------------------------

namespace {

constexpr std::string_view kBodyMagic = "VRSRCH02";
constexpr std::uint32_t kBodyVersion = 4;

// One dictionary being written: its map and its postings, keys arriving in ascending order.
struct DictionaryWriter {
  FstBuilder map;
  std::string postings;

  void add(std::string_view key, const Roaring& docs) {
    // The map value is the offset of the posting's length prefix: after a first posting of 20
    // bytes, the second key maps to 24.
    map.insert(key, postings.size());
    // The flag selects Roaring's portable format and must match the one given to write, since the
    // buffer is sized from it.
    const std::size_t size = docs.getSizeInBytes(true);
    put_u32(postings, static_cast<std::uint32_t>(size));
    const std::size_t at = postings.size();
    postings.resize(at + size);
    docs.write(postings.data() + at, true);
  }
};

void put_blob(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string LiveSearchIndex::encode_body(std::span<const NodeId> order) const {
  // Maps each old document index to its new one, with -1 for documents left out. If the order
  // names old documents 2 and then 0, kept is {2, 0} and renumber is {1, -1, 0}.
  std::vector<std::int64_t> renumber(docs_.size(), -1);
  std::vector<std::uint32_t> kept;  // old document index of each new one
  for (const NodeId id : order) {
    const auto it = doc_index_.find(id);
    if (it == doc_index_.end() || renumber[it->second] >= 0) continue;
    renumber[it->second] = static_cast<std::int64_t>(kept.size());
    kept.push_back(it->second);
  }
  // When every slot keeps its number, postings are copied unchanged. One free slot or omitted
  // document already rules this out.
  bool identity = kept.size() == docs_.size();
  for (std::size_t i = 0; identity && i < kept.size(); ++i) identity = kept[i] == i;
  const auto remap = [&](const Roaring& docs) {
    if (identity) return docs;
    std::vector<std::uint32_t> values;
    for (const std::uint32_t d : docs)
      if (d < renumber.size() && renumber[d] >= 0) values.push_back(static_cast<std::uint32_t>(renumber[d]));
    // Renumbering can reverse the order, as old {0, 2} becomes {1, 0} in the case above.
    std::sort(values.begin(), values.end());
    Roaring out;
    out.addMany(values.size(), values.data());
    return out;
  };

  std::vector<const TermEntry*> terms;
  for (const auto& [text, id] : term_ids_) terms.push_back(&entries_[id]);
  std::sort(terms.begin(), terms.end(), [](const TermEntry* a, const TermEntry* b) { return a->text < b->text; });
  DictionaryWriter term_dict, field_dict, position_dict;
  std::string key;
  for (const TermEntry* e : terms) {
    const Roaring docs = remap(e->docs);
    // A term held only by omitted documents is left out, together with its field and block keys.
    if (docs.isEmpty()) continue;
    term_dict.add(e->text, docs);
    for (const auto& [byte, holders] : e->fields) {
      const Roaring mapped = remap(holders);
      if (mapped.isEmpty()) continue;
      // The zero byte sorts below any other, so the keys of "ab" precede those of "abc" and follow
      // the order of the terms.
      key.assign(e->text).push_back('\0');
      key.push_back(static_cast<char>(byte));
      field_dict.add(key, mapped);
    }
    for (const auto& [block, holders] : e->blocks) {
      const Roaring mapped = remap(holders);
      if (mapped.isEmpty()) continue;
      key.assign(e->text).push_back('\0');
      // The high byte goes first so that byte order equals block order: 255 is written 00 FF and
      // 256 is 01 00.
      key.push_back(static_cast<char>(block >> 8));
      key.push_back(static_cast<char>(block & 0xFF));
      position_dict.add(key, mapped);
    }
  }

  std::string out(kBodyMagic);
  put_u32(out, kBodyVersion);
  put_u16(out, static_cast<std::uint16_t>(fields_.size()));
  for (const std::string& f : fields_) {
    put_u16(out, static_cast<std::uint16_t>(f.size()));
    out += f;
  }
  put_u32(out, static_cast<std::uint32_t>(kept.size()));
  for (const std::uint32_t d : kept) put_u64(out, docs_[d].id);
  // Rows have a fixed width, so a restored document with fewer counts than fields is padded with
  // zeros.
  for (const std::uint32_t d : kept)
    for (std::size_t i = 0; i < fields_.size(); ++i) put_u16(out, i < docs_[d].counts.size() ? docs_[d].counts[i] : 0);
  put_blob(out, term_dict.map.finish());
  put_blob(out, term_dict.postings);
  put_blob(out, field_dict.map.finish());
  put_blob(out, field_dict.postings);
  put_blob(out, position_dict.map.finish());
  put_blob(out, position_dict.postings);
  // Holds new document indexes sorted by node id: ids 30 and 10, in that order, give the records
  // (10, 1) and (30, 0).
  std::vector<std::uint32_t> by_id(kept.size());
  std::iota(by_id.begin(), by_id.end(), 0u);
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return docs_[kept[a]].id < docs_[kept[b]].id; });
  put_u32(out, static_cast<std::uint32_t>(kept.size()));
  for (const std::uint32_t i : by_id) {
    put_u64(out, docs_[kept[i]].id);
    put_u32(out, i);
  }
  return out;
}

}  // namespace varnoke
