// The ConversationSearch tool: ranks the stored messages of every persisted
// session against a query with Okapi BM25 and returns the best with snippets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

void RegisterSessionTools(ToolRegistry& registry);

// The handler: params {"query", "start_date", "end_date", "limit"}.
std::string ConversationSearch(const ToolContext& context, const nlohmann::json& params);

// Runs of ASCII letters and digits, lowered; every other byte separates.
std::vector<std::string> tokenize_conversation_text(std::string_view text);

// How often each distinct query term occurs in one document, and its length.
struct TermCounts {
    uint32_t length = 0;
    std::vector<uint32_t> term_frequency;  // per distinct query term
    bool Matches() const;
};

// BM25 (k1 1.2, b 0.75) over a stream of documents. Only the query terms'
// frequencies are kept, so documents need not be held while counting.
class Bm25Index {
public:
    static constexpr double kK1 = 1.2;
    static constexpr double kB = 0.75;

    // Duplicate terms are kept: each occurrence adds its share to a score.
    explicit Bm25Index(std::vector<std::string> query_terms);

    // Tokenises one document and counts it into N, avgdl and the document
    // frequencies; the counts are what Score takes. A document known to hold
    // no query term (`may_match` false) is only measured, not matched.
    TermCounts Add(std::string_view text, bool may_match = true);
    // The same into `counts`, reusing its storage from document to document.
    void Add(std::string_view text, bool may_match, TermCounts& counts);
    // The counts Add would give, without counting the document in.
    TermCounts Count(std::string_view text) const;
    void Count(std::string_view text, TermCounts& counts) const;

    // Not safe to call from two threads at once: it keeps the terms' idf
    // between calls.
    double Score(const TermCounts& document) const;

    // Folds in the documents another index over the same query terms counted
    // (so that sessions can be counted on several threads).
    void Merge(const Bm25Index& other);

    size_t DocumentCount() const { return document_count_; }
    double AverageLength() const;
    // ln((N - df + 0.5) / (df + 0.5) + 1) of a query term (0 for other words).
    double Idf(const std::string& term) const;

private:
    std::vector<std::string> query_terms_;
    std::vector<std::string> distinct_terms_;
    struct TermHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, size_t, TermHash, std::equal_to<>> term_index_;
    // Bit n set when some query term is n bytes long (n < 64): most tokens of
    // a message are ruled out by their length alone.
    uint64_t term_lengths_ = 0;
    std::vector<size_t> term_slots_;  // query position -> distinct index
    // The distinct terms by a hash that ignores ASCII case, so a token is
    // looked up where it stands in the text, without a lowered copy. `term`
    // is the distinct index + 1; 0 marks an empty slot.
    struct TermSlot {
        uint32_t hash = 0;
        uint32_t term = 0;
    };
    std::vector<TermSlot> term_table_;
    // The distinct index of the term equal to the token (lowered), or -1.
    int find_term(const unsigned char* token, size_t length) const;
    std::vector<uint64_t> document_frequency_;
    size_t document_count_ = 0;
    uint64_t total_length_ = 0;
    // Idf per query position, worked out once for all the documents Score
    // ranks (every Add or Merge counts a document, which makes it stale).
    mutable std::vector<double> idf_by_position_;
    mutable size_t idf_documents_ = SIZE_MAX;
};

// At most 200 bytes of the text around the first query term found in it (as
// a substring, ignoring ASCII case), with "..." where text was cut off. Cuts
// never split a UTF-8 character.
std::string make_search_snippet(const std::string& text, const std::vector<std::string>& query_terms);

}  // namespace orvex
