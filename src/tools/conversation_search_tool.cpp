#include "tools/conversation_search_tool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <thread>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/json_util.h"
#include "core/message.h"
#include "core/session_manager.h"
#include "core/utils.h"
#include "tools/conversation_search_by_key.h"
#include "tools/search_line_reader.h"
#include "tools/tool_params.h"

namespace orvex {
namespace {

using json = nlohmann::json;

constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 50;
constexpr int64_t kDayMillis = 86400000;
constexpr size_t kSnippetBytes = 200;
constexpr size_t kSnippetLead = 66;
constexpr size_t kMaxScanThreads = 8;
// Fewer sessions than this per thread are not worth a thread.
constexpr size_t kSessionsPerThread = 16;

bool is_token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = kOnes * 0x80;

// The high bit of each byte of `word` whose value lies strictly between
// `low` and `high` (both below 0x80); bytes of 0x80 and above never do.
// Exact per byte: each byte's sum stays within the byte.
constexpr uint64_t bytes_between(uint64_t word, uint64_t low, uint64_t high) {
    const uint64_t low7 = word & (kOnes * 0x7F);
    return (kOnes * (0x7F + high) - low7) & ~word & (low7 + kOnes * (0x7F - low)) & kHigh;
}

// The high bit of each byte of `word` that is an ASCII letter or digit.
constexpr uint64_t token_bytes(uint64_t word) {
    return bytes_between(word, '0' - 1, '9' + 1) | bytes_between(word | kOnes * 0x20, 'a' - 1, 'z' + 1);
}

// A hash of a token (ASCII letters and digits) from its length and its
// first and last four bytes, the same whatever the letters' case: OR-ing in
// 0x20 lowers a letter and leaves a digit as it is. No loop over the bytes.
uint32_t token_hash(const unsigned char* token, size_t length) {
    uint32_t head;
    uint32_t tail;
    if (length >= 4) {
        std::memcpy(&head, token, sizeof head);
        std::memcpy(&tail, token + length - 4, sizeof tail);
    } else {
        head = token[0] | static_cast<uint32_t>(token[length / 2]) << 8;
        tail = token[length - 1];
    }
    head |= 0x20202020u;
    tail |= 0x20202020u;
    const uint32_t hash = head * 0x9E3779B1u ^ tail * 0x85EBCA77u ^ static_cast<uint32_t>(length) * 0xC2B2AE3Du;
    return hash ^ (hash >> 15);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Calls on_token with each token in a reused buffer (no allocation per token).
// The number of tokens for_each_token would give, without making them.
void count_tokens(std::string_view text, uint32_t& count) {
    bool in_token = false;
    for (const char c : text) {
        const bool token_byte = is_token_byte(c);
        if (token_byte && !in_token) ++count;
        in_token = token_byte;
    }
}

template <class OnToken>
void for_each_token(std::string_view text, OnToken&& on_token) {
    std::string token;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && !is_token_byte(text[i])) ++i;
        const size_t start = i;
        while (i < n && is_token_byte(text[i])) ++i;
        if (i == start) continue;
        token.assign(text.data() + start, i - start);
        for (char& c : token) c = ascii_lower(c);
        on_token(token);
    }
}

// The counts of the messages that hold a query term, per session, packed as
// variable-length integers: message index, length, then one frequency per
// distinct query term. A store of millions of messages keeps a few bytes for
// each of them rather than a record and an allocation; the texts are not
// kept, the few winners are read again at the end.
using PackedCounts = std::vector<uint8_t>;

void put_varint(PackedCounts& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

uint64_t get_varint(const PackedCounts& in, size_t& pos) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = in[pos++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
}

struct SearchHit {
    double score = 0;
    uint32_t session_slot = 0;  // index into the searched sessions
    int32_t message_index = 0;
    size_t order = 0;           // session order, then message order
    TermCounts counts;          // recognises the message when it is read again
};

// Highest score first; equal scores keep the sessions' recency order.
bool ranks_before(const SearchHit& a, const SearchHit& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
}

bool searchable(const SearchLine& line) { return line.role != "tool_result" && !line.text.empty(); }

// Calls `visit`(index, line) for each entry of the session's history as
// LoadHistory gives it (leading tool results dropped), `raw` being the line.
template <class Visit>
void for_each_history_line(SessionManager& manager, const std::string& session_id, Visit&& visit) {
    SearchLine line;
    int32_t index = 0;
    bool started = false;
    manager.ForEachTranscriptLine(session_id, [&](std::string_view raw) {
        if (!ReadSearchLine(raw, line)) return true;
        if (!started && line.role == "tool_result") return true;
        started = true;
        visit(index++, line, raw);
        return true;
    });
}

struct ScanResult {
    Bm25Index index;
    std::vector<PackedCounts> candidates;  // per session slot
};

// Reads and tokenises every session's history. This dominates a search, so
// sessions are spread over a few threads, each with its own statistics,
// merged afterwards; candidates stay in session order whatever thread found
// them.
ScanResult scan_sessions(SessionManager& manager, const std::vector<SessionInfo>& sessions,
                         const std::vector<std::string>& terms) {
    ScanResult result{Bm25Index(terms), std::vector<PackedCounts>(sessions.size())};
    std::atomic<size_t> next_session{0};
    const auto scan = [&](Bm25Index& stats) {
        TermCounts counts;
        for (size_t slot; (slot = next_session.fetch_add(1)) < sessions.size();) {
            PackedCounts& packed = result.candidates[slot];
            for_each_history_line(manager, sessions[slot].id,
                                  [&](int32_t index, const SearchLine& line, std::string_view) {
                if (!searchable(line)) return;
                stats.Add(line.text, true, counts);
                if (!counts.Matches()) return;
                put_varint(packed, static_cast<uint64_t>(index));
                put_varint(packed, counts.length);
                for (const uint32_t tf : counts.term_frequency) put_varint(packed, tf);
            });
            packed.shrink_to_fit();
        }
    };
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers =
        std::clamp(sessions.size() / kSessionsPerThread, size_t{1}, std::min(hardware, kMaxScanThreads));
    const size_t helpers = workers - 1;  // this thread is the first worker
    std::vector<Bm25Index> helper_stats(helpers, Bm25Index(terms));
    std::vector<std::exception_ptr> errors(helpers + 1);
    const auto guarded = [&](Bm25Index& stats, std::exception_ptr& error) {
        try {
            scan(stats);
        } catch (...) {
            error = std::current_exception();
            next_session = sessions.size();  // the others stop early
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back([&, t] { guarded(helper_stats[t], errors[t + 1]); });
        } catch (const std::system_error&) {
            break;  // the started workers share the rest
        }
    }
    guarded(result.index, errors[0]);
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    for (const auto& stats : helper_stats) result.index.Merge(stats);
    return result;
}

// The `keep` best hits, best first. Only that many are held at any time.
std::vector<SearchHit> best_hits(const ScanResult& scan, size_t distinct_terms, size_t keep) {
    const auto worse = [](const SearchHit& a, const SearchHit& b) { return ranks_before(a, b); };
    std::vector<SearchHit> heap;  // the worst kept hit on top
    heap.reserve(keep + 1);
    TermCounts counts;
    counts.term_frequency.resize(distinct_terms);
    size_t order = 0;
    for (size_t slot = 0; slot < scan.candidates.size(); ++slot) {
        const PackedCounts& packed = scan.candidates[slot];
        for (size_t pos = 0; pos < packed.size();) {
            const auto index = static_cast<int32_t>(get_varint(packed, pos));
            counts.length = static_cast<uint32_t>(get_varint(packed, pos));
            for (uint32_t& tf : counts.term_frequency) tf = static_cast<uint32_t>(get_varint(packed, pos));
            const double score = scan.index.Score(counts);
            if (score <= 0) continue;
            SearchHit hit{score, static_cast<uint32_t>(slot), index, order++, {}};
            if (heap.size() == keep && !ranks_before(hit, heap.front())) continue;
            hit.counts = counts;
            heap.push_back(std::move(hit));
            std::push_heap(heap.begin(), heap.end(), worse);
            if (heap.size() > keep) {
                std::pop_heap(heap.begin(), heap.end(), worse);
                heap.pop_back();
            }
        }
    }
    std::sort(heap.begin(), heap.end(), ranks_before);
    return heap;
}

std::string string_param(const json& params, const char* name) {
    return params.is_object() ? params.value(name, std::string()) : std::string();
}

constexpr const char* kDescription =
    "Search through past user conversations to find relevant context and information.\n"
    "\n"
    "This tool retrieves memories from earlier conversations with the user: facts (names, paths, "
    "decisions, settings, results) and the course of earlier discussions. Results are the best "
    "matching messages, each with a snippet, the conversation it belongs to and its place there.\n"
    "\n"
    "Call it when the current request builds on something from before:\n"
    "- continuing or revisiting earlier work (\"continue the report from last week\");\n"
    "- the user's preferences, habits or standing instructions given earlier;\n"
    "- constraints, names or details the user mentioned before and that are not in this "
    "conversation.\n"
    "Do not call it when the answer is fully determined by the current conversation.\n"
    "\n"
    "The tool does not see the current conversation: the query must be self-contained. Restate "
    "what the user is asking for and name the information that is missing. Examples:\n"
    "{\"query\": \"Which database did we choose for the inventory service, and why?\"}\n"
    "{\"query\": \"User's preferred format for weekly status reports (length, headings, tone)\"}\n"
    "{\"query\": \"Deployment steps for the staging server discussed earlier, including the host "
    "name\"}";

json search_schema() {
    return json{
        {"type", "object"},
        {"properties",
         {{"query",
           {{"type", "string"},
            {"description",
             "A self-contained search query describing what historical context is needed. Must restate the "
             "current ask and specify what missing information to look for."}}},
          {"start_date",
           {{"type", "string"},
            {"description",
             "Optional start date as an ISO 8601 date (e.g. 2026-03-01). Only conversations last active on "
             "or after this date are searched."}}},
          {"end_date",
           {{"type", "string"},
            {"description",
             "Optional end date as an ISO 8601 date (e.g. 2026-03-31). Only conversations last active on or "
             "before this date are searched."}}},
          {"limit",
           {{"type", "number"},
            {"description", "Maximum number of results to return. Defaults to 5 if not provided."}}}}},
        {"required", json::array({"query"})}};
}

}  // namespace

bool TermCounts::Matches() const {
    return std::any_of(term_frequency.begin(), term_frequency.end(), [](uint32_t tf) { return tf > 0; });
}

std::vector<std::string> tokenize_conversation_text(std::string_view text) {
    std::vector<std::string> tokens;
    for_each_token(text, [&](const std::string& token) { tokens.push_back(token); });
    return tokens;
}

Bm25Index::Bm25Index(std::vector<std::string> query_terms) : query_terms_(std::move(query_terms)) {
    for (const auto& term : query_terms_) {
        auto [it, inserted] = term_index_.emplace(term, distinct_terms_.size());
        if (inserted) distinct_terms_.push_back(term);
        term_slots_.push_back(it->second);
        term_lengths_ |= term.size() < 64 ? uint64_t{1} << term.size() : uint64_t{1} << 63;
    }
    document_frequency_.assign(distinct_terms_.size(), 0);
    size_t slots = 8;
    while (slots < distinct_terms_.size() * 4) slots <<= 1;
    term_table_.assign(slots, TermSlot{});
    for (size_t term = 0; term < distinct_terms_.size(); ++term) {
        const std::string& text = distinct_terms_[term];
        const uint32_t hash = token_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        size_t slot = hash & (slots - 1);
        while (term_table_[slot].term != 0) slot = (slot + 1) & (slots - 1);
        term_table_[slot] = TermSlot{hash, static_cast<uint32_t>(term + 1)};
    }
}

int Bm25Index::find_term(const unsigned char* token, size_t length) const {
    const uint32_t hash = token_hash(token, length);
    const size_t mask = term_table_.size() - 1;
    for (size_t slot = hash & mask; term_table_[slot].term != 0; slot = (slot + 1) & mask) {
        if (term_table_[slot].hash != hash) continue;
        const std::string& term = distinct_terms_[term_table_[slot].term - 1];
        if (term.size() != length) continue;
        size_t i = 0;
        while (i < length && (token[i] | 0x20) == static_cast<unsigned char>(term[i])) ++i;
        if (i == length) return static_cast<int>(term_table_[slot].term - 1);
    }
    return -1;
}

TermCounts Bm25Index::Add(std::string_view text, bool may_match) {
    TermCounts counts;
    Add(text, may_match, counts);
    return counts;
}

void Bm25Index::Add(std::string_view text, bool may_match, TermCounts& counts) {
    if (may_match) {
        Count(text, counts);
    } else {
        counts.term_frequency.assign(distinct_terms_.size(), 0);
        counts.length = 0;
        count_tokens(text, counts.length);
    }
    ++document_count_;
    total_length_ += counts.length;
    for (size_t i = 0; i < distinct_terms_.size(); ++i) {
        if (counts.term_frequency[i] > 0) ++document_frequency_[i];
    }
}

TermCounts Bm25Index::Count(std::string_view text) const {
    TermCounts counts;
    Count(text, counts);
    return counts;
}

// Eight bytes at a time: the letters and digits of a word are found at once,
// and only the places where a token starts or ends are visited (a loop
// byte by byte mispredicts its branches at every token). A token is looked
// up only when some query term has its length.
void Bm25Index::Count(std::string_view text, TermCounts& counts) const {
    counts.term_frequency.assign(distinct_terms_.size(), 0);
    counts.length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t start = 0;        // of the token being read
    bool in_token = false;   // whether the byte before `base` is in a token
    const auto token_ends = [&](size_t end) {
        ++counts.length;
        const size_t length = end - start;
        if (!(term_lengths_ & (uint64_t{1} << std::min<size_t>(length, 63)))) return;
        const int term = find_term(bytes + start, length);
        if (term >= 0) ++counts.term_frequency[static_cast<size_t>(term)];
    };
    for (size_t base = 0; base < n; base += 8) {
        uint64_t word = 0;  // past the end: zero bytes, which end a token
        std::memcpy(&word, bytes + base, std::min<size_t>(8, n - base));
        const uint64_t tokens = token_bytes(word);
        const uint64_t after_token = tokens << 8 | (in_token ? 0x80 : 0);
        // Token bytes after a separator start a token; separators after a
        // token byte end one. In text order they alternate.
        uint64_t edges = (tokens & ~after_token) | (~tokens & after_token & kHigh);
        in_token = (tokens >> 63) != 0;
        while (edges != 0) {
            const int bit = std::countr_zero(edges);
            edges &= edges - 1;
            const size_t at = base + static_cast<size_t>(bit) / 8;
            if ((tokens >> bit) & 1) {
                start = at;
            } else {
                token_ends(at);
            }
        }
    }
    if (in_token) token_ends(n);
}

void Bm25Index::Merge(const Bm25Index& other) {
    document_count_ += other.document_count_;
    total_length_ += other.total_length_;
    for (size_t i = 0; i < document_frequency_.size() && i < other.document_frequency_.size(); ++i) {
        document_frequency_[i] += other.document_frequency_[i];
    }
}

double Bm25Index::AverageLength() const {
    return document_count_ == 0 ? 0.0 : static_cast<double>(total_length_) / static_cast<double>(document_count_);
}

double Bm25Index::Idf(const std::string& term) const {
    const auto it = term_index_.find(term);
    if (it == term_index_.end()) return 0.0;
    const double n = static_cast<double>(document_count_);
    const double df = static_cast<double>(document_frequency_[it->second]);
    return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

double Bm25Index::Score(const TermCounts& document) const {
    if (document.length == 0) return 0.0;
    if (idf_documents_ != document_count_) {
        idf_by_position_.clear();
        for (const std::string& term : query_terms_) idf_by_position_.push_back(Idf(term));
        idf_documents_ = document_count_;
    }
    const double dl = static_cast<double>(document.length);
    const double avgdl = AverageLength();
    double score = 0.0;
    for (size_t position = 0; position < query_terms_.size(); ++position) {
        const size_t slot = term_slots_[position];
        if (slot >= document.term_frequency.size()) continue;
        const double tf = static_cast<double>(document.term_frequency[slot]);
        if (tf <= 0) continue;
        score += idf_by_position_[position] * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * dl / avgdl));
    }
    return score;
}

std::string make_search_snippet(const std::string& text, const std::vector<std::string>& query_terms) {
    if (text.size() <= kSnippetBytes) return text;
    std::string lowered(text);
    for (char& c : lowered) c = ascii_lower(c);
    size_t hit = 0;
    for (const auto& term : query_terms) {
        const size_t pos = lowered.find(term);
        if (pos != std::string::npos) {
            hit = pos;
            break;
        }
    }
    size_t start = hit > kSnippetLead ? hit - kSnippetLead : 0;
    while (start > 0 && is_continuation(text[start])) --start;
    size_t end = std::min(text.size(), start + kSnippetBytes);
    while (end < text.size() && end > start && is_continuation(text[end])) --end;
    std::string snippet;
    snippet.reserve(end - start + 6);
    if (start > 0) snippet += "...";
    snippet.append(text, start, end - start);
    if (end < text.size()) snippet += "...";
    return snippet;
}

std::string ConversationSearch(const ToolContext& context, const nlohmann::json& params) {
    if (!context.session_manager && !context.session_key_history) {
        throw std::runtime_error("ConversationSearch: session_manager is not available in tool context");
    }
    const std::string query = string_param(params, "query");
    if (query.empty()) throw std::runtime_error("ConversationSearch: query is required");
    const std::string start_date = string_param(params, "start_date");
    const std::string end_date = string_param(params, "end_date");
    int limit = read_int_param(params, "limit", kDefaultLimit);
    if (limit <= 0) limit = kDefaultLimit;
    limit = std::min(limit, kMaxLimit);

    std::vector<std::string> terms = tokenize_conversation_text(query);
    if (terms.empty()) return "[]";
    // The older library: the calling agent's own store, by session key.
    if (context.session_key_history) {
        return SearchSessionKeyHistory(*context.session_key_history, query, terms, start_date, end_date, limit);
    }

    const int64_t start_ms = start_date.empty() ? 0 : ParseDate(start_date);
    const int64_t end_ms = end_date.empty() ? 0 : ParseDate(end_date);

    std::vector<SessionInfo> sessions;
    for (SessionInfo& session : context.session_manager->ListSessions()) {
        if (start_ms != 0 && session.updated_at < start_ms) continue;
        if (end_ms != 0 && session.updated_at >= end_ms + kDayMillis) continue;
        sessions.push_back(std::move(session));
    }

    const ScanResult scan = scan_sessions(*context.session_manager, sessions, terms);
    const Bm25Index& index = scan.index;
    if (index.DocumentCount() == 0) return DumpJson(json{{"results", json::array()}, {"total_searched", 0}});

    // A few more than asked for: a winner whose session changed since the
    // scan gives way to the next.
    const TermCounts probe = index.Count("");
    const std::vector<SearchHit> hits =
        best_hits(scan, probe.term_frequency.size(), static_cast<size_t>(limit) * 2 + 8);

    // Read the winners' sessions again for their texts, each session once.
    std::unordered_map<uint32_t, std::unordered_map<int32_t, SearchLine>> reread;
    for (const SearchHit& hit : hits) reread[hit.session_slot][hit.message_index];
    for (auto& entry : reread) {
        auto& wanted = entry.second;  // clang 14 cannot capture a structured binding
        for_each_history_line(*context.session_manager, sessions[entry.first].id,
                              [&](int32_t i, const SearchLine& line, std::string_view) {
            if (auto it = wanted.find(i); it != wanted.end()) it->second = line;
        });
    }
    json results = json::array();
    for (const SearchHit& hit : hits) {
        if (results.size() >= static_cast<size_t>(limit)) break;
        const SessionInfo& session = sessions[hit.session_slot];
        const SearchLine& line = reread[hit.session_slot][hit.message_index];
        if (!searchable(line)) continue;
        const TermCounts now = index.Count(line.text);
        if (now.length != hit.counts.length || now.term_frequency != hit.counts.term_frequency) continue;
        results.push_back(json{{"message_index", hit.message_index},
                               {"role", line.role},
                               {"score", hit.score},
                               {"session_id", session.id},
                               {"session_name", session.title.empty() ? session.id : session.title},
                               {"snippet", make_search_snippet(line.text, terms)},
                               {"timestamp", line.timestamp}});
    }
    return DumpJson(json{{"query", query}, {"results", std::move(results)}, {"total_searched", index.DocumentCount()}});
}

void RegisterSessionTools(ToolRegistry& registry) {
    registry.Register("ConversationSearch", kDescription, search_schema(), ConversationSearch, false, false);
}

}  // namespace orvex
