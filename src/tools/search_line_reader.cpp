#include "tools/search_line_reader.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/json_util.h"
#include "core/message_store.h"
#include "core/text_encoding.h"

namespace orvex {

namespace {

// Deeper lines are left to the full parse, which has its own limit.
constexpr size_t kMaxStreamDepth = 64;

// The member names the entry reads; every other name is Other. Compared
// once per member rather than text against text at every check.
enum class Key {
    Other, Message, Usage, Arguments, InputTokensDetails, CachedTokens, Content, Id, ParentId, ConversationId,
    Timestamp, Type, Role, Status, TraceId, ToolCallId, ToolName, IsError, Text, Thinking, Name, InputTokens,
    OutputTokens, TotalTokens
};

Key KeyOf(std::string_view name) {
    static const std::pair<std::string_view, Key> kKeys[] = {
        {"message", Key::Message},
        {"usage", Key::Usage},
        {"arguments", Key::Arguments},
        {"input_tokens_details", Key::InputTokensDetails},
        {"cached_tokens", Key::CachedTokens},
        {"content", Key::Content},
        {"id", Key::Id},
        {"parent_id", Key::ParentId},
        {"conversation_id", Key::ConversationId},
        {"timestamp", Key::Timestamp},
        {"type", Key::Type},
        {"role", Key::Role},
        {"status", Key::Status},
        {"trace_id", Key::TraceId},
        {"tool_call_id", Key::ToolCallId},
        {"tool_name", Key::ToolName},
        {"is_error", Key::IsError},
        {"text", Key::Text},
        {"thinking", Key::Thinking},
        {"name", Key::Name},
        {"input_tokens", Key::InputTokens},
        {"output_tokens", Key::OutputTokens},
        {"total_tokens", Key::TotalTokens},
    };
    for (const auto& [text, key] : kKeys) {
        if (text == name) return key;
    }
    return Key::Other;
}

// Takes one line as parse events and stops at anything outside the shape that
// TranscriptEntry::FromJson reads without question: then `unusual` is set
// and the caller parses the line in full. Values of members the entry does
// not read are passed over whatever they hold.
class LineEvents {
  public:
    // Texts reused from line to line on one thread.
    struct Scratch {
        std::string block_type;
        std::string block_text;
    };

    LineEvents(SearchLine& out, Scratch& scratch)
        : out_(out), block_type_(scratch.block_type), block_text_(scratch.block_text) {}

    bool unusual = false;
    bool is_message_type = false;
    bool has_message = false;

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool) { return scalar(Kind::Bool); }
    bool number() { return scalar(Kind::Number); }
    bool string(std::string_view value) { return scalar(Kind::String, &value); }

    bool start_object() {
        if (depth_ >= kMaxStreamDepth) return refuse();
        Frame next{Where::Skip};
        switch (here()) {
            case Where::None: next.where = Where::Top; break;
            case Where::Top:
                if (key_ == Key::Message) {
                    if (has_message) return refuse();
                    has_message = true;
                    next.where = Where::Message;
                } else if (!unread_top_member()) {
                    return refuse();
                }
                break;
            case Where::Message:
                if (key_ == Key::Usage) {
                    next.where = Where::Usage;
                } else if (!unread_message_member()) {
                    return refuse();
                }
                break;
            case Where::Content:
                next.where = Where::Block;
                block_type_.assign("text");
                block_text_.clear();
                break;
            case Where::Block:
                if (key_ != Key::Arguments && !unread_block_member()) return refuse();
                break;
            case Where::Usage:
                if (key_ == Key::InputTokensDetails) {
                    next.where = Where::UsageDetails;
                } else if (is_count(key_)) {
                    return refuse();
                }
                break;
            case Where::UsageDetails:
                if (key_ == Key::CachedTokens) return refuse();
                break;
            case Where::Skip: break;
        }
        stack_[depth_++] = next;
        return true;
    }

    bool end_object() {
        if (here() == Where::Block && block_type_ == "text") out_.text += block_text_;
        --depth_;
        return true;
    }

    bool start_array() {
        if (depth_ >= kMaxStreamDepth) return refuse();
        Frame next{Where::Skip};
        switch (here()) {
            case Where::None: return refuse();
            case Where::Top:
                if (key_ == Key::Message || !unread_top_member()) return refuse();
                break;
            case Where::Message:
                if (key_ == Key::Content) {
                    if (seen_content_) return refuse();
                    seen_content_ = true;
                    next.where = Where::Content;
                } else if (!unread_message_member() || key_ == Key::Usage) {
                    return refuse();
                }
                break;
            case Where::Content: return refuse();  // a block must be an object
            case Where::Block:
                if (key_ != Key::Arguments && !unread_block_member()) return refuse();
                break;
            case Where::Usage:
                if (key_ == Key::InputTokensDetails || is_count(key_)) return refuse();
                break;
            case Where::UsageDetails:
                if (key_ == Key::CachedTokens) return refuse();
                break;
            case Where::Skip: break;
        }
        stack_[depth_++] = next;
        return true;
    }

    bool end_array() {
        --depth_;
        return true;
    }

    bool key(std::string_view name) {
        key_ = KeyOf(name);
        if (here() == Where::Message && key_ == Key::Role) {
            if (seen_role_) return refuse();
            seen_role_ = true;
        }
        return true;
    }

  private:
    enum class Where { None, Top, Message, Content, Block, Usage, UsageDetails, Skip };
    enum class Kind { Null, Bool, Number, String };
    struct Frame {
        Where where;
    };

    Where here() const { return depth_ == 0 ? Where::None : stack_[depth_ - 1].where; }

    bool refuse() {
        unusual = true;
        return false;
    }

    static bool is_count(Key name) {
        return name == Key::InputTokens || name == Key::OutputTokens || name == Key::TotalTokens;
    }
    // Members read as texts, or not at all.
    bool unread_top_member() const {
        return key_ != Key::Id && key_ != Key::ParentId && key_ != Key::ConversationId && key_ != Key::Timestamp &&
               key_ != Key::Type;
    }
    bool unread_message_member() const {
        return key_ != Key::Role && key_ != Key::Content && key_ != Key::Status && key_ != Key::TraceId &&
               key_ != Key::ToolCallId && key_ != Key::ToolName && key_ != Key::IsError;
    }
    bool unread_block_member() const {
        return key_ != Key::Type && key_ != Key::Text && key_ != Key::Thinking && key_ != Key::Id && key_ != Key::Name;
    }

    bool scalar(Kind kind, const std::string_view* text = nullptr) {
        switch (here()) {
            case Where::None: return refuse();
            case Where::Top:
                if (key_ == Key::Message) return refuse();
                if (unread_top_member()) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == Key::Type) is_message_type = *text == "message";
                if (key_ == Key::Timestamp) out_.timestamp = *text;
                return true;
            case Where::Message:
                if (key_ == Key::Content || key_ == Key::Usage) return refuse();
                if (unread_message_member()) return true;
                if (key_ == Key::IsError) return kind == Kind::Bool || refuse();
                if (key_ == Key::TraceId && kind == Kind::Null) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == Key::Role) out_.role = *text;
                return true;
            case Where::Content: return refuse();
            case Where::Block:
                if (key_ == Key::Arguments || unread_block_member()) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == Key::Type) block_type_ = *text;
                if (key_ == Key::Text) block_text_ = *text;
                return true;
            case Where::Usage:
                if (key_ == Key::InputTokensDetails) return refuse();
                return !is_count(key_) || kind == Kind::Number || refuse();
            case Where::UsageDetails:
                return key_ != Key::CachedTokens || kind == Kind::Number || refuse();
            case Where::Skip: return true;
        }
        return true;
    }

    SearchLine& out_;
    std::array<Frame, kMaxStreamDepth> stack_{};
    size_t depth_ = 0;
    Key key_ = Key::Other;
    std::string& block_type_;
    std::string& block_text_;
    bool seen_content_ = false;
    bool seen_role_ = false;
};

// Reads the JSON string at `pos` into `out`: a view of the text itself when
// it holds no escape, else of its decoded form in `scratch`. Gives up on \u
// escapes beyond ASCII, raw control bytes and invalid UTF-8, which the full
// parse judges.
bool ReadJsonString(std::string_view text, size_t& pos, std::string& scratch, std::string_view& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    bool ascii = true;
    bool escaped = false;
    size_t run = pos;
    while (true) {
        pos += PlainJsonPrefix(text.substr(pos));
        if (pos >= text.size()) return false;
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') break;
        if (c < 0x20) return false;
        if (c >= 0x80) ascii = false;
        if (c != '\\') {
            ++pos;
            continue;
        }
        if (!escaped) scratch.clear();
        escaped = true;
        scratch.append(text.data() + run, pos - run);
        if (pos + 1 >= text.size()) return false;
        switch (text[pos + 1]) {
            case '"': scratch += '"'; break;
            case '\\': scratch += '\\'; break;
            case '/': scratch += '/'; break;
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                // The store writes control bytes as \u00XX; wider code points
                // and surrogate pairs are left to the full parse.
                const int32_t code = JsonUnicodeEscape(text, pos);
                if (code < 0 || code >= 0x80) return false;
                scratch += static_cast<char>(code);
                pos += 6;
                run = pos;
                continue;
            }
            default: return false;
        }
        pos += 2;
        run = pos;
    }
    if (escaped) {
        scratch.append(text.data() + run, pos - run);
        out = scratch;
    } else {
        out = text.substr(run, pos - run);
    }
    ++pos;
    return ascii || IsValidUtf8(out);
}

// A JSON reader for the lines the store writes, feeding LineEvents. It takes
// only plain forms (\u escapes of ASCII alone, no raw control bytes, valid
// UTF-8, simple numbers) and gives up on anything else, which the full parse
// then judges: whatever it accepts, the JSON library reads the same way.
class PlainJsonScanner {
  public:
    PlainJsonScanner(std::string_view text, LineEvents& events, std::string& scratch)
        : text_(text), events_(events), scratch_(scratch) {}

    // True when the whole text was read and every event accepted.
    bool Run() {
        skip_space();
        if (!value(0)) return false;
        skip_space();
        return pos_ == text_.size();
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool string_text() { return ReadJsonString(text_, pos_, scratch_, string_); }

    bool digits() {
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; only its kind matters.
    bool number() {
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        return events_.number();
    }

    bool value(size_t depth) {
        if (pos_ >= text_.size() || depth >= kMaxStreamDepth) return false;
        switch (text_[pos_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string_text() && events_.string(string_);
            case 't': return literal("true") && events_.boolean(true);
            case 'f': return literal("false") && events_.boolean(false);
            case 'n': return literal("null") && events_.null();
            default: return number();
        }
    }

    bool object(size_t depth) {
        ++pos_;
        if (!events_.start_object()) return false;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return events_.end_object();
        }
        while (true) {
            skip_space();
            if (!string_text() || !events_.key(string_)) return false;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            skip_space();
            if (!value(depth + 1)) return false;
            skip_space();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '}') return false;
            ++pos_;
            return events_.end_object();
        }
    }

    bool array(size_t depth) {
        ++pos_;
        if (!events_.start_array()) return false;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return events_.end_array();
        }
        while (true) {
            skip_space();
            if (!value(depth + 1)) return false;
            skip_space();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != ']') return false;
            ++pos_;
            return events_.end_array();
        }
    }

    std::string_view text_;
    LineEvents& events_;
    std::string& scratch_;
    std::string_view string_;  // the last string read
    size_t pos_ = 0;
};

// The line exactly as TranscriptEntry::ToJson and the message classes write
// it: compact, members in sorted order, each member the entry reads of the
// kind it expects, text and thinking blocks only. Such a line is read by
// comparing the fixed parts in place; any departure gives up, and the general
// reader takes the line from its start.
class StoreLineReader {
  public:
    StoreLineReader(std::string_view text, SearchLine& out, std::string& scratch)
        : text_(text), out_(out), scratch_(scratch) {}

    bool Run() {
        if (!literal(R"({")")) return false;
        if (literal(R"(conversation_id":)") && !(string() && literal(R"(,")"))) return false;
        if (literal(R"(id":)") && !(string() && literal(R"(,")"))) return false;
        if (!literal(R"(message":{"content":[)") || !blocks() || !message_tail()) return false;
        if (literal(R"(,"parent_id":)") && !string()) return false;
        if (literal(R"(,"timestamp":)")) {
            if (!string()) return false;
            out_.timestamp.assign(string_);
        }
        return literal(R"(,"type":"message"})") && pos_ == text_.size();
    }

  private:
    // Takes the fixed text `word` when the line goes on with it. Its length
    // is known when compiled, so the comparison is a few loads, not a call.
    template <size_t N>
    bool literal(const char (&word)[N]) {
        constexpr size_t size = N - 1;
        if (text_.size() - pos_ < size || std::memcmp(text_.data() + pos_, word, size) != 0) return false;
        pos_ += size;
        return true;
    }

    bool string() { return ReadJsonString(text_, pos_, scratch_, string_); }

    // Up to and past the closing bracket of the content array.
    bool blocks() {
        if (literal("]")) return true;
        while (true) {
            if (literal(R"({"text":)")) {
                if (!string()) return false;
                out_.text.append(string_);
                if (!literal(R"(,"type":"text"})")) return false;
            } else if (literal(R"({"thinking":)")) {
                if (!string() || !literal(R"(,"type":"thinking"})")) return false;
            } else {
                return false;
            }
            if (literal("]")) return true;
            if (!literal(",")) return false;
        }
    }

    // The members after "content", in the order they sort, up to and past the
    // message's closing brace.
    bool message_tail() {
        if (literal(R"(,"is_error":)") && !literal("true") && !literal("false")) return false;
        if (!literal(R"(,"role":)") || !string()) return false;
        out_.role.assign(string_);
        if (literal(R"(,"status":)") && !string()) return false;
        if (literal(R"(,"stop_reason":)") && !string()) return false;
        if (literal(R"(,"tool_call_id":)") && !string()) return false;
        if (literal(R"(,"tool_name":)") && !string()) return false;
        if (literal(R"(,"trace_id":)") && !literal("null") && !string()) return false;
        if (literal(R"(,"usage":{"input_tokens":)")) {
            if (!count() || !literal(R"(,"input_tokens_details":{"cached_tokens":)") || !count() ||
                !literal(R"(},"output_tokens":)") || !count() || !literal(R"(,"total_tokens":)") || !count() ||
                !literal("}")) {
                return false;
            }
        }
        return literal("}");
    }

    // A whole number as the JSON library writes one.
    bool count() {
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
        if (text_[pos_++] == '0') return true;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return true;
    }

    std::string_view text_;
    SearchLine& out_;
    std::string& scratch_;
    std::string_view string_;  // the last string read
    size_t pos_ = 0;
};

// The line through the JSON tree and the message classes, as the store reads it.
bool ReadInFull(std::string_view line, SearchLine& out) {
    try {
        const json value = ParseJson(line);
        if (!value.is_object()) return false;
        const auto type = value.find("type");
        if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "message" ||
            !value.contains("message")) {
            return false;
        }
        const TranscriptEntry entry = TranscriptEntry::FromJson(value);
        if (!entry.message) return false;
        out.role = entry.message->role;
        out.timestamp = entry.timestamp;
        out.text = entry.message->GetTextContent();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

}  // namespace

namespace {
// Decoded strings, reused from line to line on one thread.
thread_local std::string decoded;
}  // namespace

bool ReadStoreWrittenLine(std::string_view line, SearchLine& out) {
    out.role.clear();
    out.timestamp.clear();
    out.text.clear();
    return StoreLineReader(line, out, decoded).Run();
}

bool ReadSearchLine(std::string_view line, SearchLine& out) {
    if (ReadStoreWrittenLine(line, out)) return true;
    out.role.clear();
    out.timestamp.clear();
    out.text.clear();
    thread_local LineEvents::Scratch scratch;
    LineEvents events(out, scratch);
    if (PlainJsonScanner(line, events, decoded).Run()) return events.is_message_type && events.has_message;
    // Anything the plain reader does not take (an unusual shape, an escape
    // it leaves alone, malformed text) is judged by the full parse.
    out.role.clear();
    out.timestamp.clear();
    out.text.clear();
    return ReadInFull(line, out);
}

}  // namespace orvex
