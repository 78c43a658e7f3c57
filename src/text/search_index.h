// The full-text search index of one collection over a declared field list: per term the documents
// holding it, per (term, field) and per (term, position block) likewise, with exact, fuzzy
// (Levenshtein) and prefix lookups, the SEARCH filter's matching set and SEARCH_SCORE.
//
// Two forms answer the same reads. LiveSearchIndex is held in memory and kept current one document
// at a time. StoredSearchIndex (search_file.h) reads the body of a search.bin entry in place, from
// a mapping or an owned copy. Documents are numbered by a u32 document index; terms are those of
// tokenize_with_positions; a term's position block is its ordinal in the document (across fields,
// in field order) divided by 8, capped at 65535; a field's byte is its number modulo 256.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"

namespace varnoke {

class LevenshteinAutomaton;

// The union of the postings of the dictionary terms a fuzzy lookup accepted, and those terms in
// ascending byte order.
struct FuzzyMatch {
  Roaring docs;
  std::vector<std::string> terms;
};

// (block, documents holding the term in that block), ascending by block.
using BlockPostings = std::vector<std::pair<std::uint16_t, Roaring>>;

// The reads every form of the index answers. None of them fails: what cannot be read is absent.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;

  virtual const std::vector<std::string>& fields() const = 0;
  // The document index of a node, or none when the index does not hold it.
  virtual std::optional<std::uint32_t> doc_of(NodeId id) const = 0;
  // The node of a document index, or none outside the index.
  virtual std::optional<NodeId> id_of(std::uint32_t doc) const = 0;
  // The documents holding `term` in any field; none when the term is not in the dictionary.
  virtual std::optional<Roaring> term_docs(std::string_view term) const = 0;
  // The dictionary terms `automaton` accepts, with their documents.
  virtual FuzzyMatch fuzzy_docs(const LevenshteinAutomaton& automaton) const = 0;
  // The documents holding `term` in a field of byte `field`; none when no document does.
  virtual std::optional<Roaring> field_docs(std::string_view term, std::uint8_t field) const = 0;
  virtual BlockPostings block_docs(std::string_view term) const = 0;
  // A document's term count per field (capped at 65535); none outside the index.
  virtual std::optional<std::vector<std::uint16_t>> token_counts(std::uint32_t doc) const = 0;
};

// The distinct terms of a query text, in order of first occurrence.
std::vector<std::string> search_query_terms(std::string_view text);

// The fuzzy lookup of `term` within `distance` edits: distance 0, and an automaton over its state
// limit, give the exact lookup (the term alone when present).
FuzzyMatch search_fuzzy(const SearchIndex& index, std::string_view term, std::uint32_t distance);

// The documents that hold every term of `text`, each exactly or, failing that, within `typo`
// edits (by default 0 up to 4 bytes, 1 up to 8, else 2). No terms: no documents.
Roaring search_matching_docs(const SearchIndex& index, std::string_view text, std::optional<std::uint32_t> typo);

// One query text scored against the documents of one index. Every dictionary lookup is made once
// per query and kept, so scoring many documents repeats none of them.
class SearchScorer {
 public:
  SearchScorer(const SearchIndex& index, std::string_view text);
  SearchScorer(SearchScorer&&) noexcept;
  ~SearchScorer();

  double score(std::uint32_t doc);

 private:
  struct Term;
  struct Key;
  const std::vector<std::string>* matched_terms(Term& term, std::uint32_t doc);
  Key& key(const std::string& term);
  bool field_holds(Key& key, const std::string& term, std::size_t field, std::uint32_t doc);
  void blocks_of(const std::vector<std::string>& list, std::uint32_t doc, std::vector<std::uint16_t>& out);

  const SearchIndex* index_;
  std::vector<Term> terms_;
  absl::flat_hash_map<std::string, Key> keys_;
};

// The in-memory form: documents added and removed one at a time, each costing the work of its own
// terms. Removed documents leave free document indexes that later additions reuse.
class LiveSearchIndex final : public SearchIndex {
 public:
  explicit LiveSearchIndex(std::vector<std::string> fields);

  // Indexes a node with its text per field (in field order; missing texts count as empty). A node
  // already held is replaced.
  void put(NodeId id, std::span<const std::string> texts);
  void remove(NodeId id);
  // Refilling from a stored form, which keeps its document indexes: every document first, then
  // every term with all its postings.
  void restore_document(std::uint32_t doc, NodeId id, std::vector<std::uint16_t> counts);
  void restore_term(const std::string& term, const Roaring& docs, std::vector<std::pair<std::uint8_t, Roaring>> fields,
                    BlockPostings blocks);
  std::uint32_t size() const { return static_cast<std::uint32_t>(doc_index_.size()); }
  // Puts every term into the FST that fuzzy lookups walk (see below); for the end of a bulk load.
  void refresh_term_map();

  // The index as a search.bin body, documents numbered in the order of `order` (ids the index does
  // not hold are skipped, as are repeats).
  std::string encode_body(std::span<const NodeId> order) const;

  const std::vector<std::string>& fields() const override { return fields_; }
  std::optional<std::uint32_t> doc_of(NodeId id) const override;
  std::optional<NodeId> id_of(std::uint32_t doc) const override;
  std::optional<Roaring> term_docs(std::string_view term) const override;
  FuzzyMatch fuzzy_docs(const LevenshteinAutomaton& automaton) const override;
  std::optional<Roaring> field_docs(std::string_view term, std::uint8_t field) const override;
  BlockPostings block_docs(std::string_view term) const override;
  std::optional<std::vector<std::uint16_t>> token_counts(std::uint32_t doc) const override;

 private:
  struct KeyRef {
    std::uint32_t term;
    std::uint16_t value;  // field byte or block
    bool block;
  };
  struct TermEntry {
    std::string text;
    Roaring docs;
    std::vector<std::pair<std::uint8_t, Roaring>> fields;  // ascending by field byte
    BlockPostings blocks;
  };
  struct DocRecord {
    NodeId id = 0;
    bool live = false;
    std::vector<std::uint16_t> counts;
    std::vector<KeyRef> keys;  // every (term, field) and (term, block) pair of the document
  };
  void add_key(std::uint32_t doc, std::uint32_t term, std::uint16_t value, bool block);
  void clear_doc(std::uint32_t doc);
  std::uint32_t new_doc(NodeId id);
  std::uint32_t term_id(const std::string& term);
  void release_term(std::uint32_t id);
  const TermEntry* entry(std::string_view term) const;

  std::vector<std::string> fields_;
  std::vector<TermEntry> entries_;  // by term id
  std::vector<std::uint32_t> free_terms_;
  absl::flat_hash_map<std::string, std::uint32_t> term_ids_;
  std::vector<DocRecord> docs_;  // by document index
  std::vector<std::uint32_t> free_docs_;
  absl::flat_hash_map<NodeId, std::uint32_t> doc_index_;
  // Fuzzy lookups walk an FST of the terms as of its last refresh, plus the terms added since,
  // which are few: the map is rebuilt once they pass an eighth of the dictionary.
  std::string term_map_;
  std::vector<std::string> terms_since_map_;
};

}  // namespace varnoke
