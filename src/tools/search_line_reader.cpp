#include "tools/search_line_reader.h"

#include <array>
#include <cstdint>

#include "core/json_util.h"
#include "core/message_store.h"

namespace orvex {

namespace {

// Deeper lines are left to the full parse, which has its own limit.
constexpr size_t kMaxStreamDepth = 64;

// Walks one line as events and stops at anything outside the shape that
// TranscriptEntry::FromJson reads without question: then `unusual` is set
// and the caller parses the line in full. Values of members the entry does
// not read are passed over whatever they hold.
class LineEvents : public nlohmann::json_sax<json> {
  public:
    // Texts reused from line to line on one thread.
    struct Scratch {
        std::string key;
        std::string block_type;
        std::string block_text;
    };

    LineEvents(SearchLine& out, Scratch& scratch)
        : out_(out), key_(scratch.key), block_type_(scratch.block_type), block_text_(scratch.block_text) {}

    bool unusual = false;
    bool parse_failed = false;
    bool is_message_type = false;
    bool has_message = false;

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool) override { return scalar(Kind::Bool); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Number); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Number); }
    bool binary(binary_t&) override { return refuse(); }
    bool string(string_t& value) override { return scalar(Kind::String, &value); }

    bool start_object(std::size_t) override {
        if (depth_ >= kMaxStreamDepth) return refuse();
        Frame next{Where::Skip};
        switch (here()) {
            case Where::None: next.where = Where::Top; break;
            case Where::Top:
                if (key_ == "message") {
                    if (has_message) return refuse();
                    has_message = true;
                    next.where = Where::Message;
                } else if (!unread_top_member()) {
                    return refuse();
                }
                break;
            case Where::Message:
                if (key_ == "usage") {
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
                if (key_ != "arguments" && !unread_block_member()) return refuse();
                break;
            case Where::Usage:
                if (key_ == "input_tokens_details") {
                    next.where = Where::UsageDetails;
                } else if (is_count(key_)) {
                    return refuse();
                }
                break;
            case Where::UsageDetails:
                if (key_ == "cached_tokens") return refuse();
                break;
            case Where::Skip: break;
        }
        stack_[depth_++] = next;
        return true;
    }

    bool end_object() override {
        if (here() == Where::Block && block_type_ == "text") out_.text += block_text_;
        --depth_;
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ >= kMaxStreamDepth) return refuse();
        Frame next{Where::Skip};
        switch (here()) {
            case Where::None: return refuse();
            case Where::Top:
                if (key_ == "message" || !unread_top_member()) return refuse();
                break;
            case Where::Message:
                if (key_ == "content") {
                    if (seen_content_) return refuse();
                    seen_content_ = true;
                    next.where = Where::Content;
                } else if (!unread_message_member() || key_ == "usage") {
                    return refuse();
                }
                break;
            case Where::Content: return refuse();  // a block must be an object
            case Where::Block:
                if (key_ != "arguments" && !unread_block_member()) return refuse();
                break;
            case Where::Usage:
                if (key_ == "input_tokens_details" || is_count(key_)) return refuse();
                break;
            case Where::UsageDetails:
                if (key_ == "cached_tokens") return refuse();
                break;
            case Where::Skip: break;
        }
        stack_[depth_++] = next;
        return true;
    }

    bool end_array() override {
        --depth_;
        return true;
    }

    bool key(string_t& name) override {
        key_ = name;
        if (here() == Where::Message && name == "role") {
            if (seen_role_) return refuse();
            seen_role_ = true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        parse_failed = true;
        return false;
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

    static bool is_count(const std::string& name) {
        return name == "input_tokens" || name == "output_tokens" || name == "total_tokens";
    }
    // Members read as texts, or not at all.
    bool unread_top_member() const {
        return key_ != "id" && key_ != "parent_id" && key_ != "conversation_id" && key_ != "timestamp" &&
               key_ != "type";
    }
    bool unread_message_member() const {
        return key_ != "role" && key_ != "content" && key_ != "status" && key_ != "trace_id" &&
               key_ != "tool_call_id" && key_ != "tool_name" && key_ != "is_error";
    }
    bool unread_block_member() const {
        return key_ != "type" && key_ != "text" && key_ != "thinking" && key_ != "id" && key_ != "name";
    }

    bool scalar(Kind kind, string_t* text = nullptr) {
        switch (here()) {
            case Where::None: return refuse();
            case Where::Top:
                if (key_ == "message") return refuse();
                if (unread_top_member()) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == "type") is_message_type = *text == "message";
                if (key_ == "timestamp") out_.timestamp = *text;
                return true;
            case Where::Message:
                if (key_ == "content" || key_ == "usage") return refuse();
                if (unread_message_member()) return true;
                if (key_ == "is_error") return kind == Kind::Bool || refuse();
                if (key_ == "trace_id" && kind == Kind::Null) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == "role") out_.role = *text;
                return true;
            case Where::Content: return refuse();
            case Where::Block:
                if (key_ == "arguments" || unread_block_member()) return true;
                if (kind != Kind::String) return refuse();
                if (key_ == "type") block_type_ = *text;
                if (key_ == "text") block_text_ = *text;
                return true;
            case Where::Usage:
                if (key_ == "input_tokens_details") return refuse();
                return !is_count(key_) || kind == Kind::Number || refuse();
            case Where::UsageDetails:
                return key_ != "cached_tokens" || kind == Kind::Number || refuse();
            case Where::Skip: return true;
        }
        return true;
    }

    SearchLine& out_;
    std::array<Frame, kMaxStreamDepth> stack_{};
    size_t depth_ = 0;
    std::string& key_;
    std::string& block_type_;
    std::string& block_text_;
    bool seen_content_ = false;
    bool seen_role_ = false;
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

bool ReadSearchLine(std::string_view line, SearchLine& out) {
    out.role.clear();
    out.timestamp.clear();
    out.text.clear();
    thread_local LineEvents::Scratch scratch;
    LineEvents events(out, scratch);
    const bool complete = json::sax_parse(line.begin(), line.end(), &events, json::input_format_t::json, true);
    if (complete) return events.is_message_type && events.has_message;
    if (events.parse_failed) return false;
    return ReadInFull(line, out);
}

}  // namespace orvex
