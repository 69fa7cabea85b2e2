#include "browser/message_parser.h"

#include <cstdint>
#include <cstring>

#include "browser/json_scan.h"
#include "core/json_util.h"

namespace orvex {

namespace {

// Strings at least this long are not copied out of the line: the line's own
// buffer becomes the value, so a large answer is held once, not twice.
constexpr size_t kStealAtLeast = 64 * 1024;

class FlatReader {
public:
    explicit FlatReader(std::string& text) : line_(text), s_(text.data()), n_(text.size()) {}

    std::optional<nlohmann::json> Object() {
        skip_space();
        if (!eat('{')) return std::nullopt;
        nlohmann::json object = nlohmann::json::object();
        skip_space();
        if (!eat('}')) {
            for (;;) {
                skip_space();
                std::string key;
                if (!eat('"') || !string_body(key)) return std::nullopt;
                skip_space();
                if (!eat(':')) return std::nullopt;
                skip_space();
                if (deferred_ && key == deferred_key_) deferred_ = false;  // the last of repeated keys wins
                std::optional<nlohmann::json> value = scalar(key);
                if (!value) return std::nullopt;
                object[key] = std::move(*value);
                skip_space();
                if (eat(',')) continue;
                if (eat('}')) break;
                return std::nullopt;
            }
        }
        skip_space();
        if (pos_ != n_) return std::nullopt;
        if (deferred_) {
            std::string value = std::move(line_);
            std::memmove(value.data(), value.data() + deferred_begin_, deferred_end_ - deferred_begin_);
            value.resize(deferred_end_ - deferred_begin_);
            object[deferred_key_] = std::move(value);
        }
        return object;
    }

private:
    std::optional<nlohmann::json> scalar(const std::string& key) {
        if (eat('"')) {
            const size_t begin = pos_;
            std::string text;
            bool escaped = false;
            if (!string_body(text, &escaped)) return std::nullopt;
            const size_t end = pos_ - 1;
            if (!escaped && !deferred_ && end - begin >= kStealAtLeast) {
                // Taken from the line once the whole object has checked out.
                deferred_ = true;
                deferred_key_ = key;
                deferred_begin_ = begin;
                deferred_end_ = end;
                return nlohmann::json(nullptr);
            }
            if (!escaped) text.assign(s_ + begin, end - begin);
            return nlohmann::json(std::move(text));
        }
        // Numbers and literals are short: the JSON library reads them. Its
        // reader takes a NUL byte for the end of the text, so "1\0" alone
        // would read as 1 although the line is not JSON: a token with one is
        // left to the generic parser, which refuses the line.
        const size_t start = pos_;
        while (pos_ < n_ && s_[pos_] != ',' && s_[pos_] != '}' && !IsJsonSpace(s_[pos_])) {
            if (s_[pos_] == '{' || s_[pos_] == '[' || s_[pos_] == '"' || s_[pos_] == '\0') return std::nullopt;
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        nlohmann::json value = ParseJsonOrDiscarded(std::string(s_ + start, pos_ - start));
        if (value.is_discarded()) return std::nullopt;
        return value;
    }

    // After the opening quote; leaves pos_ after the closing one. With
    // `escaped` given, an unescaped string is only checked, not copied (the
    // caller takes the bytes from the line); *escaped tells which happened.
    bool string_body(std::string& out, bool* escaped = nullptr) {
        start_of_string_ = pos_;
        size_t run = pos_;
        while (pos_ < n_) {
            pos_ = PlainStringRun(s_, pos_, n_);
            if (pos_ >= n_) return false;
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                if (escaped == nullptr || *escaped) out.append(s_ + run, pos_ - run);
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (escaped != nullptr && !*escaped) {
                    *escaped = true;
                    run = start_of_string_;
                }
                out.append(s_ + run, pos_ - run);
                if (pos_ + 1 >= n_) return false;
                switch (s_[pos_ + 1]) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    default: return false;  // \u escapes (surrogates) are left to the JSON library
                }
                pos_ += 2;
                run = pos_;
                continue;
            }
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            const size_t len = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_ + pos_), n_ - pos_);
            if (len == 0) return false;
            pos_ += len;
        }
        return false;
    }

    void skip_space() {
        while (pos_ < n_ && IsJsonSpace(s_[pos_])) ++pos_;
    }
    bool eat(char c) {
        if (pos_ < n_ && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string& line_;
    const char* s_;
    size_t n_;
    size_t pos_ = 0;
    size_t start_of_string_ = 0;
    bool deferred_ = false;
    std::string deferred_key_;
    size_t deferred_begin_ = 0;
    size_t deferred_end_ = 0;
};

}  // namespace

std::optional<nlohmann::json> ParseFlatObject(std::string& line) { return FlatReader(line).Object(); }

nlohmann::json ParseMessageLine(std::string line) {
    if (std::optional<nlohmann::json> flat = ParseFlatObject(line)) return std::move(*flat);
    return ParseJsonOrDiscarded(line);
}

}  // namespace orvex
