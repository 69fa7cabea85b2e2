#include "browser/compact_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

#include "browser/json_scan.h"
#include "core/json_util.h"

namespace orvex {

namespace {

// Positions in the text; frames are far below 4 GiB, and larger texts take
// the JSON library's path.
using Offset = uint32_t;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes DumpJson writes for one code point of a string.
size_t EscapedLength(uint32_t cp) {
    if (cp == '"' || cp == '\\') return 2;
    if (cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') return 2;
    if (cp < 0x20) return 6;
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

void AppendEscaped(std::string& out, uint32_t cp) {
    static const char kHex[] = "0123456789abcdef";
    switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (cp < 0x20) {
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A number the JSON reader does not keep as the digits it was given (a
// fraction, an exponent, or an integer that may not fit 64 bits), as the
// library writes it; nothing when the reader refuses it (out of range).
std::optional<std::string> LibraryNumber(std::string_view token) {
    const json value = ParseJsonOrDiscarded(std::string(token));
    if (value.is_discarded()) return std::nullopt;
    return DumpJson(value);
}

class Compactor {
public:
    explicit Compactor(std::string_view text) : s_(text.data()), n_(text.size()) {}

    // First pass: whether the JSON reader accepts the text. Meanwhile works
    // out where the members of objects with names out of order go, whether
    // the text is already compact, and a bound of the compact length.
    bool Check() {
        size_t pos = 0;
        if (n_ > 0 && byte(0) == 0xEF) {
            // The reader skips a byte-order mark, and only a whole one.
            if (n_ < 3 || byte(1) != 0xBB || byte(2) != 0xBF) return false;
            pos = 3;
        }
        pos = skip_space(pos);
        root_ = pos;
        if (!check_value(pos, 0)) return false;
        const size_t value_end = pos;
        pos = skip_space(pos);
        // The reader takes a NUL byte for the end of the text.
        if (pos < n_ && s_[pos] != '\0') return false;
        if (root_ != 0 || value_end != n_) canonical_ = false;
        members_ = {};
        std::sort(plans_.begin(), plans_.end(), [](const Plan& a, const Plan& b) { return a.object < b.object; });
        return true;
    }

    // The text is its own compact form.
    bool canonical() const { return canonical_; }
    // At least the length of the compact form (repeated names counted).
    size_t bound() const { return bound_; }

    // Second pass, after a successful Check.
    void Write(std::string& out) const { write_value(root_, out); }

private:
    struct Plan {
        Offset object;  // its '{'
        Offset first;   // its members' names in order_, in the order written
        Offset count;
    };

    unsigned char byte(size_t pos) const { return static_cast<unsigned char>(s_[pos]); }

    size_t skip_space(size_t pos) const {
        while (pos < n_ && IsJsonSpace(s_[pos])) ++pos;
        return pos;
    }
    // skip_space while checking: white space makes the text not compact.
    size_t skip_space_checked(size_t pos) {
        const size_t next = skip_space(pos);
        if (next != pos) canonical_ = false;
        return next;
    }

    // ---- First pass

    bool check_value(size_t& pos, int depth) {
        // The reader refuses any value (a name too) inside kMaxJsonDepth
        // open containers.
        if (pos >= n_ || depth >= kMaxJsonDepth) return false;
        switch (s_[pos]) {
            case '{':
                return check_object(pos, depth);
            case '[':
                return check_array(pos, depth);
            case '"':
                return check_string(pos);
            case 't':
                return check_literal(pos, "true");
            case 'f':
                return check_literal(pos, "false");
            case 'n':
                return check_literal(pos, "null");
            default:
                return check_number(pos);
        }
    }

    bool check_literal(size_t& pos, std::string_view word) {
        if (n_ - pos < word.size() || std::memcmp(s_ + pos, word.data(), word.size()) != 0) return false;
        pos += word.size();
        bound_ += word.size();
        return true;
    }

    bool check_array(size_t& pos, int depth) {
        bound_ += 2;
        pos = skip_space_checked(pos + 1);
        if (pos < n_ && s_[pos] == ']') {
            ++pos;
            return true;
        }
        for (;;) {
            if (!check_value(pos, depth + 1)) return false;
            pos = skip_space_checked(pos);
            if (pos >= n_) return false;
            if (s_[pos] == ']') {
                ++pos;
                return true;
            }
            if (s_[pos] != ',') return false;
            ++bound_;
            pos = skip_space_checked(pos + 1);
        }
    }

    bool check_object(size_t& pos, int depth) {
        const auto object = static_cast<Offset>(pos);
        bound_ += 2;
        pos = skip_space_checked(pos + 1);
        if (pos < n_ && s_[pos] == '}') {
            ++pos;
            return true;
        }
        const size_t first = members_.size();
        bool ordered = true;
        for (;;) {
            if (pos >= n_ || s_[pos] != '"' || depth + 1 >= kMaxJsonDepth) return false;
            const auto name = static_cast<Offset>(pos);
            if (!check_string(pos)) return false;
            if (ordered && members_.size() > first && compare_names(members_.back(), name) >= 0) ordered = false;
            members_.push_back(name);
            pos = skip_space_checked(pos);
            if (pos >= n_ || s_[pos] != ':') return false;
            ++bound_;
            pos = skip_space_checked(pos + 1);
            if (!check_value(pos, depth + 1)) return false;
            pos = skip_space_checked(pos);
            if (pos >= n_) return false;
            if (s_[pos] == '}') {
                ++pos;
                break;
            }
            if (s_[pos] != ',') return false;
            ++bound_;
            pos = skip_space_checked(pos + 1);
        }
        if (!ordered) plan(object, first);
        members_.resize(first);
        return true;
    }

    // The order in which the members of an object from members_[first] on
    // are written: by name, and of repeated names only the last.
    void plan(Offset object, size_t first) {
        canonical_ = false;
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = members_.end();
        // Equal names stay in the text's order, without the buffer a stable
        // sort would take.
        std::sort(begin, end, [this](Offset a, Offset b) {
            const int order = compare_names(a, b);
            return order < 0 || (order == 0 && a < b);
        });
        Plan planned{object, static_cast<Offset>(order_.size()), 0};
        for (auto it = begin; it != end;) {
            auto next = it + 1;
            while (next != end && compare_names(*it, *next) == 0) ++next;
            // Equal names are in the text's order: the last one is kept.
            order_.push_back(*(next - 1));
            ++planned.count;
            it = next;
        }
        plans_.push_back(planned);
    }

    // A string from its opening quote; leaves pos after the closing one.
    bool check_string(size_t& pos) {
        size_t at = pos + 1;
        size_t length = 2;
        for (;;) {
            const size_t plain_end = PlainStringRun(s_, at, n_);
            length += plain_end - at;
            at = plain_end;
            if (at >= n_) return false;
            const unsigned char c = byte(at);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at + 1 >= n_) return false;
                switch (s_[at + 1]) {
                    case '"':
                    case '\\':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        length += 2;
                        at += 2;
                        break;
                    case '/':
                        canonical_ = false;
                        length += 1;
                        at += 2;
                        break;
                    case 'u': {
                        uint32_t cp = 0;
                        const size_t used = read_unicode_escape(at, &cp);
                        if (used == 0) return false;
                        length += EscapedLength(cp);
                        if (!canonical_unicode_escape(at, used, cp)) canonical_ = false;
                        at += used;
                        break;
                    }
                    default:
                        return false;
                }
                continue;
            }
            const size_t sequence = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_ + at), n_ - at);
            if (sequence == 0) return false;
            at += sequence;
            length += sequence;
        }
        pos = at + 1;
        bound_ += length;
        return true;
    }

    // The code point of the \u escape at `at` (a surrogate pair counts as
    // one); the bytes it takes, or 0 when the reader refuses it.
    size_t read_unicode_escape(size_t at, uint32_t* cp) const {
        const auto hex4 = [this](size_t from) -> int32_t {
            if (n_ - from < 4) return -1;
            int32_t value = 0;
            for (size_t i = 0; i < 4; ++i) {
                const int digit = HexDigit(s_[from + i]);
                if (digit < 0) return -1;
                value = value * 16 + digit;
            }
            return value;
        };
        const int32_t first = hex4(at + 2);
        if (first < 0) return 0;
        if (first >= 0xDC00 && first <= 0xDFFF) return 0;
        if (first < 0xD800 || first > 0xDBFF) {
            *cp = static_cast<uint32_t>(first);
            return 6;
        }
        if (n_ - at < 8 || s_[at + 6] != '\\' || s_[at + 7] != 'u') return 0;
        const int32_t second = hex4(at + 8);
        if (second < 0xDC00 || second > 0xDFFF) return 0;
        *cp = 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
        return 12;
    }

    // Whether DumpJson writes the code point back as this very escape: only
    // control characters without a short form, in lower-case hex.
    bool canonical_unicode_escape(size_t at, size_t used, uint32_t cp) const {
        if (used != 6 || cp >= 0x20 || EscapedLength(cp) != 6) return false;
        static const char kHex[] = "0123456789abcdef";
        return s_[at + 2] == '0' && s_[at + 3] == '0' && s_[at + 4] == kHex[cp >> 4] && s_[at + 5] == kHex[cp & 0xF];
    }

    bool check_number(size_t& pos) {
        const size_t start = pos;
        const bool negative = s_[pos] == '-';
        if (negative) ++pos;
        if (pos >= n_ || !IsDigit(s_[pos])) return false;
        if (s_[pos] == '0') {
            ++pos;
        } else {
            while (pos < n_ && IsDigit(s_[pos])) ++pos;
        }
        bool integer = true;
        if (pos < n_ && s_[pos] == '.') {
            integer = false;
            ++pos;
            if (pos >= n_ || !IsDigit(s_[pos])) return false;
            while (pos < n_ && IsDigit(s_[pos])) ++pos;
        }
        if (pos < n_ && (s_[pos] == 'e' || s_[pos] == 'E')) {
            integer = false;
            ++pos;
            if (pos < n_ && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
            if (pos >= n_ || !IsDigit(s_[pos])) return false;
            while (pos < n_ && IsDigit(s_[pos])) ++pos;
        }
        const std::string_view token(s_ + start, pos - start);
        if (integer && token.size() - (negative ? 1 : 0) <= 18) {
            // Kept as the integer it spells; only "-0" reads as 0.
            if (token == "-0") {
                canonical_ = false;
                bound_ += 1;
            } else {
                bound_ += token.size();
            }
            return true;
        }
        const std::optional<std::string> text = LibraryNumber(token);
        if (!text) return false;
        if (*text != token) canonical_ = false;
        bound_ += text->size();
        return true;
    }

    // The name of the member whose string starts at `at`, decoded; `scratch`
    // holds it when it has escapes.
    std::string_view name_text(Offset at, std::string& scratch) const {
        const size_t start = at + 1;
        size_t pos = start;
        bool escaped = false;
        while (s_[pos] != '"') {
            if (s_[pos] == '\\') {
                escaped = true;
                pos += 2;
            } else {
                ++pos;
            }
        }
        if (!escaped) return std::string_view(s_ + start, pos - start);
        scratch.clear();
        decode_string(at, scratch);
        return scratch;
    }

    int compare_names(Offset a, Offset b) const {
        std::string scratch_a;
        std::string scratch_b;
        // Byte order, as the library's object keeps its members.
        return name_text(a, scratch_a).compare(name_text(b, scratch_b));
    }

    // The raw bytes of the (checked) string at `at`; returns the position
    // after it.
    size_t decode_string(size_t at, std::string& out) const {
        size_t pos = at + 1;
        for (;;) {
            const size_t run = quote_or_backslash(pos);
            out.append(s_ + pos, run - pos);
            pos = run;
            if (s_[pos] == '"') return pos + 1;
            uint32_t cp = 0;
            const size_t used = escape_at(pos, &cp);
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else {
                AppendEscaped(out, cp);  // UTF-8 above ASCII
            }
            pos += used;
        }
    }

    // The code point of the (checked) escape at `at` and its length.
    size_t escape_at(size_t at, uint32_t* cp) const {
        switch (s_[at + 1]) {
            case 'b':
                *cp = '\b';
                return 2;
            case 'f':
                *cp = '\f';
                return 2;
            case 'n':
                *cp = '\n';
                return 2;
            case 'r':
                *cp = '\r';
                return 2;
            case 't':
                *cp = '\t';
                return 2;
            case 'u':
                return read_unicode_escape(at, cp);
            default:
                *cp = static_cast<unsigned char>(s_[at + 1]);
                return 2;  // '"', '\\', '/'
        }
    }

    // The first '"' or '\\' from `pos` of a checked string (there is one).
    size_t quote_or_backslash(size_t pos) const {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        for (; pos + 8 <= n_; pos += 8) {
            uint64_t word;
            std::memcpy(&word, s_ + pos, sizeof word);
            const uint64_t quote = word ^ (kOnes * '"');
            const uint64_t backslash = word ^ (kOnes * '\\');
            if ((((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) break;
        }
        while (s_[pos] != '"' && s_[pos] != '\\') ++pos;
        return pos;
    }

    // ---- Second pass (the text is known to be valid)

    size_t write_value(size_t pos, std::string& out) const {
        switch (s_[pos]) {
            case '{':
                return write_object(pos, out);
            case '[':
                return write_array(pos, out);
            case '"':
                return write_string(pos, out);
            case 't':
                out += "true";
                return pos + 4;
            case 'f':
                out += "false";
                return pos + 5;
            case 'n':
                out += "null";
                return pos + 4;
            default:
                return write_number(pos, out);
        }
    }

    size_t write_array(size_t pos, std::string& out) const {
        out += '[';
        pos = write_in_order(pos, ']', out, [&](size_t item) { return write_value(item, out); });
        out += ']';
        return pos + 1;
    }

    // The items of an array or the members of an object as the text has
    // them, from the opening bracket at `pos`; the closing one's position.
    template <typename WriteItem>
    size_t write_in_order(size_t pos, char close, std::string& out, const WriteItem& write_item) const {
        pos = skip_space(pos + 1);
        if (s_[pos] == close) return pos;
        for (;;) {
            pos = skip_space(write_item(pos));
            if (s_[pos] == close) return pos;
            out += ',';
            pos = skip_space(pos + 1);
        }
    }

    size_t write_object(size_t pos, std::string& out) const {
        out += '{';
        const auto planned = std::lower_bound(plans_.begin(), plans_.end(), static_cast<Offset>(pos),
                                              [](const Plan& plan, Offset object) { return plan.object < object; });
        if (planned != plans_.end() && planned->object == pos) {
            // Members in the planned order; the one read last (always
            // written: it is the last of its name) ends the object.
            size_t end = pos;
            for (Offset i = 0; i < planned->count; ++i) {
                if (i > 0) out += ',';
                end = std::max(end, write_member(order_[planned->first + i], out));
            }
            pos = skip_space(end);
        } else {
            pos = write_in_order(pos, '}', out, [&](size_t member) { return write_member(member, out); });
        }
        out += '}';
        return pos + 1;
    }

    size_t write_member(size_t name, std::string& out) const {
        const size_t colon = skip_space(write_string(name, out));
        out += ':';
        return write_value(skip_space(colon + 1), out);
    }

    size_t write_string(size_t at, std::string& out) const {
        out += '"';
        size_t pos = at + 1;
        for (;;) {
            const size_t run = quote_or_backslash(pos);
            out.append(s_ + pos, run - pos);
            pos = run;
            if (s_[pos] == '"') break;
            uint32_t cp = 0;
            pos += escape_at(pos, &cp);
            AppendEscaped(out, cp);
        }
        out += '"';
        return pos + 1;
    }

    size_t write_number(size_t pos, std::string& out) const {
        const size_t start = pos;
        bool integer = true;
        if (s_[pos] == '-') ++pos;
        while (pos < n_) {
            const char c = s_[pos];
            if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                integer = false;
            } else if (!IsDigit(c)) {
                break;
            }
            ++pos;
        }
        const std::string_view token(s_ + start, pos - start);
        if (integer && token.size() - (token[0] == '-' ? 1 : 0) <= 18) {
            out += token == "-0" ? std::string_view("0") : token;
        } else {
            out += *LibraryNumber(token);
        }
        return pos;
    }

    const char* s_;
    size_t n_;
    size_t root_ = 0;
    size_t bound_ = 0;
    bool canonical_ = true;
    // Chunked, so that growing never holds a list twice: beside the text and
    // its compact form these are all the memory this takes.
    std::deque<Offset> members_;  // names of the members of the objects still open
    std::deque<Plan> plans_;      // by object, once checked
    std::deque<Offset> order_;
};

}  // namespace

std::optional<std::string> CompactJsonText(std::string text) {
    if (text.size() > UINT32_MAX) {
        const json value = ParseJsonOrDiscarded(text);
        if (value.is_discarded()) return std::nullopt;
        return DumpJson(value);
    }
    Compactor compactor(text);
    if (!compactor.Check()) return std::nullopt;
    if (compactor.canonical()) return text;
    std::string out;
    out.reserve(compactor.bound());
    compactor.Write(out);
    return out;
}

}  // namespace orvex
