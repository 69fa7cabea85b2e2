#include "providers/openai_response.h"

#include "core/json_util.h"
#include "core/text_encoding.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvex {

namespace {

// The "index" of a streamed tool call; a float is accepted only when it is a
// small whole-number value (casting a huge one would be undefined).
long long StreamedToolCallIndex(const nlohmann::json& call) {
    auto it = call.find("index");
    if (it == call.end() || it->is_null()) return 0;
    if (it->is_number_float()) {
        const double value = it->get<double>();
        return value >= 0 && value < static_cast<double>(kMaxStreamedToolCalls) ? static_cast<long long>(value)
                                                                                  : -1;
    }
    if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(kMaxStreamedToolCalls)) {
        return -1;
    }
    return it->get<long long>();  // a non-number throws the JSON library's type error
}


using json = nlohmann::json;

constexpr const char* kPlainArgumentsError = "Failed to parse tool call arguments as JSON";
constexpr const char* kStreamArgumentsError = "Failed to parse streamed tool call arguments as JSON";

// A token count: absent is 0, a number is held to 32 bits, anything else
// raises the library's type error.
int32_t ReadCount(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    if (it->is_number_integer() || it->is_number_unsigned()) {
        if (it->is_number_unsigned()) {
            const uint64_t n = it->get<uint64_t>();
            return n > static_cast<uint64_t>(kMax) ? static_cast<int32_t>(kMax)
                                                   : static_cast<int32_t>(n);
        }
        const int64_t n = it->get<int64_t>();
        if (n < static_cast<int64_t>(kMin)) return static_cast<int32_t>(kMin);
        if (n > static_cast<int64_t>(kMax)) return static_cast<int32_t>(kMax);
        return static_cast<int32_t>(n);
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        if (std::isnan(d)) return 0;
        if (d <= kMin) return static_cast<int32_t>(kMin);
        if (d >= kMax) return static_cast<int32_t>(kMax);
        return static_cast<int32_t>(d);
    }
    return it->get<int32_t>();
}

void ReadUsage(const json& usage, ChatCompletionResponse& out) {
    out.prompt_tokens = ReadCount(usage, "prompt_tokens");
    out.completion_tokens = ReadCount(usage, "completion_tokens");
    out.total_tokens = ReadCount(usage, "total_tokens");
    if (auto details = usage.find("prompt_tokens_details");
        details != usage.end() && details->is_object()) {
        out.cached_tokens = ReadCount(*details, "cached_tokens");
    }
}

bool Present(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Both raise the library's type error for the wrong kind of value.
const json::array_t& AsArray(const json& value) { return value.get_ref<const json::array_t&>(); }
const std::string& AsString(const json& value) { return value.get_ref<const std::string&>(); }

// How the strings of one stream line are read. A line whose bytes are all
// UTF-8 is read as it came. In one that is not, each byte of a sequence that
// is not UTF-8 went through the JSON reader as `marker` followed by the
// character of the byte's value (U+0080 to U+00FF), so that every string can
// be given back the bytes the stream sent: the line's other strings lose
// nothing, and a tool call's arguments are known to be broken. The marker is
// a noncharacter the line does not hold itself; a line that holds every one
// of them (made to) had such bytes read as U+FFFD, and `lossy` says so.
struct LineStrings {
    std::string marker;
    bool lossy = false;

    // The bytes of a string of the line as the stream sent them.
    std::string Bytes(const json& value) const {
        const std::string& text = AsString(value);
        if (marker.empty() || text.find(marker) == std::string::npos) return text;
        std::string out;
        out.reserve(text.size());
        for (size_t pos = 0; pos < text.size();) {
            if (text.compare(pos, marker.size(), marker) != 0) {
                out.push_back(text[pos++]);
                continue;
            }
            pos += marker.size();
            if (pos >= text.size()) break;
            const char32_t code = DecodeUtf8At(text, pos);
            if (code >= 0x80 && code <= 0xFF) out.push_back(static_cast<char>(code));
        }
        return out;
    }

    // A text of the line (answer, reasoning, a call's id or name) as UTF-8:
    // text that is not is read as Windows-1252, as every peer's text is.
    std::string Text(const json& value) const {
        if (marker.empty()) return AsString(value);
        return Utf8OrWindows1252(Bytes(value));
    }
};

// The noncharacters of the Basic Multilingual Plane, which text exchanged
// between programs does not hold: the first one `line` holds neither as
// UTF-8 nor as a \u escape, as UTF-8; empty when it holds them all.
std::string FreeMarker(std::string_view line) {
    std::string folded(line);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto free = [&](char32_t code) {
        std::string utf8;
        AppendUtf8(utf8, code);
        std::string escape = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) escape += kHex[(code >> shift) & 0xF];
        return line.find(utf8) == std::string_view::npos && folded.find(escape) == std::string::npos ? utf8
                                                                                                     : std::string();
    };
    for (char32_t code = 0xFDD0; code <= 0xFDEF; ++code) {
        if (std::string marker = free(code); !marker.empty()) return marker;
    }
    for (const char32_t code : {char32_t{0xFFFE}, char32_t{0xFFFF}}) {
        if (std::string marker = free(code); !marker.empty()) return marker;
    }
    return {};
}

// A line the JSON reader refused, made readable where only its text was at
// fault: an escaped lone surrogate reads as U+FFFD (as in a peer's JSON) and
// bytes that are not UTF-8 are carried as `strings` describes. The line as
// it came when neither was the fault.
std::string MendedLine(std::string_view payload, LineStrings& strings) {
    std::string text(payload);
    MendLoneSurrogateEscapes(text);
    if (IsValidUtf8(text)) return text;
    strings.marker = FreeMarker(text);
    strings.lossy = strings.marker.empty();
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        if (DecodeUtf8At(text, pos) != kInvalidUtf8) {
            out.append(text, start, pos - start);
        } else if (strings.lossy) {
            out += "\xEF\xBF\xBD";
        } else {
            for (size_t i = start; i < pos; ++i) {
                out += strings.marker;
                AppendUtf8(out, static_cast<unsigned char>(text[i]));
            }
        }
    }
    return out;
}

void Deliver(SseStreamState& state, const ChatCompletionResponse& delta) {
    state.delivered = true;
    if (state.on_delta) state.on_delta(delta);
}

// The assembled tool calls as one tool-call delta; nothing when none is open.
void HandOverToolCalls(SseStreamState& state) {
    if (state.tool_calls.empty()) return;
    ChatCompletionResponse calls;
    calls.finish_reason = "tool_calls";
    calls.tool_calls.reserve(state.tool_calls.size());
    for (ToolCallAccumulator& acc : state.tool_calls) {
        // Arguments that cannot be read are an error in either reading: the
        // older reading's {} would run the call with nothing the model asked.
        if (state.reading.mark_invalid_arguments || acc.undecodable || !IsValidUtf8(acc.arguments)) {
            calls.tool_calls.push_back(MakeToolCall(std::move(acc.id), std::move(acc.name), acc.arguments,
                                                    kStreamArgumentsError, state.logger, acc.undecodable));
            continue;
        }
        // The older reading: arguments that are not JSON become {} without a word.
        ToolCall call;
        call.id = std::move(acc.id);
        call.name = std::move(acc.name);
        json parsed = ParseJsonOrDiscarded(acc.arguments);
        if (!parsed.is_discarded()) call.arguments = std::move(parsed);
        calls.tool_calls.push_back(std::move(call));
    }
    state.tool_calls.clear();
    Deliver(state, calls);
}

void HandleChoice(SseStreamState& state, const json& choice, const LineStrings& strings) {
    static const json kEmptyDelta = json::object();
    if (!choice.is_object()) (void)choice.get_ref<const json::object_t&>();  // raises
    auto delta_it = choice.find("delta");
    const json& delta = delta_it != choice.end() ? *delta_it : kEmptyDelta;
    std::string finish;
    if (auto it = choice.find("finish_reason"); it != choice.end() && it->is_string()) {
        finish = it->get<std::string>();
    }

    bool has_text = false;
    ChatCompletionResponse text;
    if (Present(delta, "content")) {
        text.content = strings.Text(delta["content"]);
        has_text = true;
    }
    if (Present(delta, "reasoning")) {
        text.reasoning_content = strings.Text(delta["reasoning"]);
        has_text = true;
    } else if (Present(delta, "reasoning_content")) {
        text.reasoning_content = strings.Text(delta["reasoning_content"]);
        has_text = true;
    }
    if (has_text) Deliver(state, text);

    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
        for (const json& call : *calls) {
            const long long index = StreamedToolCallIndex(call);
            if (index < 0 || index >= kMaxStreamedToolCalls) {
                throw std::out_of_range("tool call index out of range: " + std::to_string(index));
            }
            if (state.tool_calls.size() < static_cast<size_t>(index) + 1) {
                state.tool_calls.resize(static_cast<size_t>(index) + 1);
            }
            ToolCallAccumulator& acc = state.tool_calls[static_cast<size_t>(index)];
            if (Present(call, "id")) acc.id = strings.Text(call["id"]);
            if (auto fn = call.find("function"); fn != call.end()) {
                if (Present(*fn, "name")) acc.name = strings.Text((*fn)["name"]);
                if (Present(*fn, "arguments")) {
                    // The bytes as sent: whether they are text is decided on the whole.
                    acc.arguments += strings.Bytes((*fn)["arguments"]);
                    acc.undecodable = acc.undecodable || strings.lossy;
                }
            }
        }
    }

    if (finish == "tool_calls") HandOverToolCalls(state);
}

// Builds the JSON value of one data line, leaving out the members the stream
// reader never looks at (ids, model names, role, log-probabilities, padding),
// which are most of every chunk. Everything the reader does look at is kept
// whole, whatever its type, so its type checks behave as on a full document.
class ChunkBuilder {
public:
    json root;

    bool null() { return add(json(nullptr)); }
    bool boolean(bool value) { return add(json(value)); }
    bool number_integer(json::number_integer_t value) { return add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
    bool string(std::string& value) { return add(json(std::move(value))); }
    bool binary(json::binary_t& value) { return add(json(std::move(value))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (skip_depth_ > 0) return true;
        skip_next_ = !Wanted(frames_.back().scope, name);
        if (!skip_next_) key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // Where a container sits decides which of its members are wanted.
    enum class Scope { Root, Choices, Choice, Delta, Keep };
    struct Frame {
        json* value;
        Scope scope;
    };

    static bool Wanted(Scope scope, const std::string& name) {
        switch (scope) {
            case Scope::Root: return name == "choices" || name == "usage";
            case Scope::Choice: return name == "delta" || name == "finish_reason";
            case Scope::Delta:
                return name == "content" || name == "reasoning" || name == "reasoning_content" ||
                       name == "tool_calls";
            default: return true;
        }
    }

    Scope ChildScope(json::value_t type) const {
        const bool object = type == json::value_t::object;
        if (frames_.empty()) return object ? Scope::Root : Scope::Keep;
        switch (frames_.back().scope) {
            case Scope::Root:
                return key_ == "choices" && !object ? Scope::Choices : Scope::Keep;
            case Scope::Choices: return object ? Scope::Choice : Scope::Keep;
            case Scope::Choice: return key_ == "delta" && object ? Scope::Delta : Scope::Keep;
            default: return Scope::Keep;
        }
    }

    json* place(json&& value) {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *frames_.back().value;
        if (parent.is_object()) {
            json& slot = parent[key_];
            slot = std::move(value);
            return &slot;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }

    bool add(json&& value) {
        if (skip_depth_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool open(json::value_t type) {
        if (skip_depth_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skip_depth_;
            return true;
        }
        if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;  // too deep: line dropped
        const Scope scope = ChildScope(type);
        frames_.push_back({place(json(type)), scope});
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
        } else {
            frames_.pop_back();
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::string key_;
    bool skip_next_ = false;
    int skip_depth_ = 0;
};

void HandleDataLine(SseStreamState& state, std::string_view payload) {
    if (payload == "[DONE]") {
        state.done = true;
        if (state.reading.done_hands_over_open_tool_calls) {
            // The older reading ends the answer here and now, with whatever
            // tool calls were still open.
            HandOverToolCalls(state);
            ChatCompletionResponse end;
            end.done = true;
            Deliver(state, end);
        }
        return;
    }
    // Each data line stands alone; lines are not joined into events.
    LineStrings strings;
    ChunkBuilder builder;
    std::optional<ChunkBuilder> mended_builder;
    if (!json::sax_parse(payload.begin(), payload.end(), &builder)) {
        // Text the reader refused (bytes that are not UTF-8, half a
        // character) must not make a tool call vanish without a word.
        const std::string mended = MendedLine(payload, strings);
        if (mended == payload) return;
        mended_builder.emplace();
        if (!json::sax_parse(mended.begin(), mended.end(), &*mended_builder)) return;
    }
    const json& event = mended_builder ? mended_builder->root : builder.root;
    if (!event.is_object()) return;
    auto choices = event.find("choices");
    if (choices != event.end() && !choices->is_null() && !choices->empty()) {
        HandleChoice(state, AsArray(*choices).front(), strings);
        return;
    }
    if (!state.reading.token_counts) return;
    if (auto usage = event.find("usage"); usage != event.end() && usage->is_object()) {
        ChatCompletionResponse counts;
        ReadUsage(*usage, counts);
        Deliver(state, counts);
    }
}

}  // namespace

std::string make_raw_arguments_preview(const std::string& arguments) {
    if (arguments.size() <= 1024) return arguments;
    // Both cuts fall between characters: the preview goes into the
    // "agent.tool_call" event and the transcript, which take UTF-8 only.
    const std::string_view text(arguments);
    size_t tail = text.size() - 512;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    return std::string(text.substr(0, Utf8PrefixLength(text, 512))) + "\n...\n" + std::string(text.substr(tail));
}

ToolCall MakeToolCall(std::string id, std::string name, const std::string& arguments, const char* parse_error,
                      const Logger& logger, bool undecodable) {
    ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    const bool text = !undecodable && IsValidUtf8(arguments);
    if (text) {
        json parsed = ParseJsonOrDiscarded(arguments);
        if (!parsed.is_discarded()) {
            call.arguments = std::move(parsed);
            return call;
        }
        call.parse_error = parse_error;
    } else {
        // Read as Windows-1252 they would run something, but perhaps not
        // what the model wrote: the model is told which call to send again.
        const auto shown = [](const std::string& value) {
            return value.substr(0, Utf8PrefixLength(value, 256));
        };
        call.parse_error = std::string(parse_error) + ": the arguments of tool call " + shown(call.name) + " (id " +
                           shown(call.id) + ") are not valid UTF-8";
    }
    call.arguments_invalid = true;
    // The preview goes into the event and the transcript, which take UTF-8 only.
    call.raw_arguments_preview = make_raw_arguments_preview(text ? arguments : Utf8OrWindows1252(arguments));
    call.arguments = json{{"_error", call.parse_error},
                          {"_raw_arguments_preview", call.raw_arguments_preview}};
    if (logger) {
        logger->error("Failed to parse tool call arguments for {} (id={}, bytes={}): {}",
                      EscapedForLog(call.name, kLoggedNameBytes), EscapedForLog(call.id, kLoggedNameBytes),
                      arguments.size(), EscapedForLog(call.raw_arguments_preview));
    }
    return call;
}

void ConsumeSseBytes(SseStreamState& state, const char* data, size_t length) {
    // Only whole lines are consumed; a server that never ends its line must
    // not grow the buffer without bound.
    if (state.buffer.size() + length > kMaxPendingSseBytes) {
        throw std::length_error("stream line longer than 64 MiB");
    }
    state.buffer.append(data, length);
    const char* base = state.buffer.data();
    const size_t size = state.buffer.size();
    size_t pos = 0;
    while (pos < size) {
        const void* newline = std::memchr(base + pos, '\n', size - pos);
        if (newline == nullptr) break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(newline) - base);
        std::string_view line(base + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 5 || line.front() == ':') continue;
        if (line.substr(0, 5) != "data:") continue;
        std::string_view payload = line.substr(5);
        if (!payload.empty() && payload.front() == ' ') {
            payload.remove_prefix(1);
        } else if (!state.reading.data_line_without_space) {
            continue;  // the older reading takes "data: " only
        }
        HandleDataLine(state, payload);
    }
    state.buffer.erase(0, pos);
    if (state.done && state.buffer.empty() && !state.reading.done_hands_over_open_tool_calls) {
        ChatCompletionResponse end;
        end.done = true;
        Deliver(state, end);
    }
}

size_t stream_write_callback(char* data, size_t size, size_t count, void* userdata) {
    auto* state = static_cast<SseStreamState*>(userdata);
    const size_t total = size * count;
    try {
        if (state->handle != nullptr && state->status == 0) {
            curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &state->status);
        }
        if (state->status >= 400 && state->error_body.size() < kMaxErrorBodyBytes) {
            state->error_body.append(data,
                                     std::min(total, kMaxErrorBodyBytes - state->error_body.size()));
        }
        ConsumeSseBytes(*state, data, total);
        return total;
    } catch (const std::exception& e) {
        state->callback_error = e.what();
        if (state->logger) state->logger->error("OpenAI stream callback failed: {}", EscapedForLog(e.what()));
    } catch (...) {
        state->callback_error = "unknown exception";
        if (state->logger) state->logger->error("OpenAI stream callback failed with unknown exception");
    }
    return 0;
}

ChatCompletionResponse ParseChatCompletionDocument(const json& document, const Logger& logger,
                                                   const ResponseReading& reading) {
    ChatCompletionResponse out;
    if (!document.is_object()) return out;
    if (auto choices = document.find("choices");
        choices != document.end() && !choices->is_null() && !choices->empty()) {
        const json& choice = AsArray(*choices).front();
        if (choice.is_object()) {
            if (auto message_it = choice.find("message"); message_it != choice.end()) {
                const json& message = *message_it;
                if (auto it = message.find("content"); it != message.end() && it->is_string()) {
                    out.content = it->get<std::string>();
                }
                if (auto it = message.find("reasoning"); it != message.end() && it->is_string()) {
                    out.reasoning_content = it->get<std::string>();
                } else if (auto rc = message.find("reasoning_content");
                           rc != message.end() && rc->is_string()) {
                    out.reasoning_content = rc->get<std::string>();
                }
                if (auto calls = message.find("tool_calls"); calls != message.end()) {
                    for (const json& call : *calls) {
                        ToolCall call_record;
                        call_record.id = call.value("id", std::string());
                        call_record.arguments = nullptr;  // without "function" or "arguments"
                        if (auto fn = call.find("function"); fn != call.end()) {
                            call_record.name = fn->value("name", std::string());
                            if (auto args = fn->find("arguments"); args != fn->end() &&
                                                                   !reading.mark_invalid_arguments) {
                                // The older reading: text that is not JSON fails the whole call
                                // with the parser's error.
                                call_record.arguments = ParseJson(AsString(*args));
                            } else if (args != fn->end()) {
                                call_record = MakeToolCall(std::move(call_record.id),
                                                           std::move(call_record.name),
                                                           AsString(*args), kPlainArgumentsError,
                                                           logger);
                            }
                        }
                        out.tool_calls.push_back(std::move(call_record));
                    }
                }
            }
            // A null finish reason (some servers send one) reads as empty.
            if (auto it = choice.find("finish_reason"); it != choice.end() && !it->is_null()) {
                out.finish_reason = it->get<std::string>();
            }
        }
    }
    if (auto usage = document.find("usage");
        reading.token_counts && usage != document.end() && usage->is_object()) {
        ReadUsage(*usage, out);
    }
    return out;
}

}  // namespace orvex
