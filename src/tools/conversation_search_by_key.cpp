/*
 * Searches the stored history of each session whose date passes the given bounds and returns the
 * best-scoring messages as JSON text. Each message with text, other than tool results, becomes a
 * Document whose term counts come from one Bm25Index built from the query terms. All documents are
 * added before any is scored; hits with a positive score are then ranked and cut to the limit.
 * SessionDateText turns an all-digit millisecond timestamp into a YYYY-MM-DD text, so the bounds
 * compare as strings.
 */
#include "tools/conversation_search_by_key.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "tools/conversation_search_tool.h"

namespace orvex {
namespace {

using json = nlohmann::json;

constexpr size_t kDateLength = 10;  // "YYYY-MM-DD"

// One searchable message: session indexes the filtered sessions vector, not the store's list, and
// counts is what index.Add returned for text.
struct Document {
    size_t session = 0;  // index into the searched sessions
    // The position in the session's full history, with skipped entries still counted.
    int32_t message_index = 0;
    std::string role;
    std::string timestamp;
    std::string text;
    TermCounts counts;
};

// Whether the session's date passes the bounds. Each bound applies only when
// it and the session's date text are at least ten characters long; the
// comparison is of texts, so a date with a time behind it still works.
bool InDateRange(const std::string& updated_at, const std::string& start_date, const std::string& end_date) {
    const std::string date = SessionDateText(updated_at);
    // A session whose date cannot be read as a full date passes any bounds.
    if (date.size() < kDateLength) return true;
    const std::string_view prefix = std::string_view(date).substr(0, kDateLength);
    // Only the session's ten-character prefix is compared, against the whole bound. A bound with a
    // time after its date therefore excludes that same day as a start bound but admits it as an
    // end bound.
    if (start_date.size() >= kDateLength && prefix < std::string_view(start_date)) return false;
    if (end_date.size() >= kDateLength && prefix > std::string_view(end_date)) return false;
    return true;
}

}  // namespace

// An all-digit value of at most 18 characters is read as milliseconds since the Unix epoch and
// formatted as a UTC date; "86400000", for example, gives the second day of 1970. Any other text,
// an empty one included, is returned unchanged.
std::string SessionDateText(const std::string& updated_at) {
    const bool digits = !updated_at.empty() && updated_at.size() <= 18 &&
                        std::all_of(updated_at.begin(), updated_at.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return updated_at;
    using namespace std::chrono;
    const sys_time<milliseconds> when{milliseconds(std::stoll(updated_at))};
    const year_month_day day{floor<days>(when)};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string SearchSessionKeyHistory(const SessionKeyHistory& store, const std::string& query,
                                    const std::vector<std::string>& terms, const std::string& start_date,
                                    const std::string& end_date, int limit) {
    // Sessions are moved into this filtered vector, and Document::session indexes it.
    std::vector<SessionKeyHistory::Session> sessions;
    for (SessionKeyHistory::Session& session : store.ListHistorySessions()) {
        if (InDateRange(session.updated_at, start_date, end_date)) sessions.push_back(std::move(session));
    }

    Bm25Index index(terms);
    std::vector<Document> documents;
    for (size_t s = 0; s < sessions.size(); ++s) {
        const auto history = store.LoadHistoryEntries(sessions[s].session_key);
        for (size_t i = 0; i < history.size(); ++i) {
            const MessagePtr& message = history[i].message;
            // Skipped entries still advance i, so message_index keeps matching the history's
            // positions.
            if (!message || message->role == "tool_result") continue;
            std::string text = message->GetTextContent();
            if (text.empty()) continue;
            Document document{s, static_cast<int32_t>(i), message->role, history[i].timestamp, std::move(text), {}};
            document.counts = index.Add(document.text);
            documents.push_back(std::move(document));
        }
    }
    // This early answer has no "query" member, unlike the normal answer.
    if (documents.empty()) return DumpJson(json{{"results", json::array()}, {"total_searched", 0}});

    // The pointers into documents stay valid because that vector is not changed after this point.
    std::vector<std::pair<double, const Document*>> hits;
    for (const Document& document : documents) {
        const double score = index.Score(document.counts);
        if (score > 0) hits.emplace_back(score, &document);
    }
    // stable_sort keeps equal scores in session order, then in message order.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A limit of 0 leaves no results, while total_searched still reports every indexed message.
    if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));

    json results = json::array();
    for (const auto& [score, document] : hits) {
        const SessionKeyHistory::Session& session = sessions[document->session];
        // session_name falls back to the session key when the display name is empty.
        results.push_back(json{{"message_index", document->message_index},
                               {"role", document->role},
                               {"score", score},
                               {"session_key", session.session_key},
                               {"session_name", session.display_name.empty() ? session.session_key
                                                                             : session.display_name},
                               {"snippet", make_search_snippet(document->text, terms)},
                               {"timestamp", document->timestamp}});
    }
    // total_searched counts indexed messages, not sessions.
    return DumpJson(json{{"query", query}, {"results", std::move(results)}, {"total_searched", documents.size()}});
}

}  // namespace orvex
