/*
 * Reads integer tool parameters: JSON numbers are truncated and range-checked as doubles, while
 * strings go through a strict base-10 parser that rejects anything outside 32 bits; every other
 * shape fails with one message.
 */
#include "tools/tool_params.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvex {

namespace {

// The six characters C's isspace accepts in the "C" locale, tested here without depending on any
// locale.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<int> ParseInt32(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t digits_start = i;
    // Accumulated as a magnitude; the bound admits -2^31.
    const int64_t bound = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value stays below bound*10+10 and int64 cannot overflow;
        // "2147483648" fails, "-2147483648" passes.
        if (value > bound) return std::nullopt;
        ++i;
    }
    // A bare sign or blank text has no digits and fails.
    if (i == digits_start) return std::nullopt;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    // Trailing text such as "12abc" fails rather than yielding 12.
    if (i != text.size()) return std::nullopt;
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

int read_int_param(const nlohmann::json& params, const std::string& name, int default_value) {
    if (!params.is_object()) return default_value;
    const auto it = params.find(name);
    if (it == params.end()) return default_value;
    const auto fail = [&]() -> int {
        throw std::runtime_error("Parameter '" + name + "' must be a number or numeric string");
    };
    if (it->is_number()) {
        // 3.9 becomes 3 and -3.9 becomes -3.
        const double truncated = std::trunc(it->get<double>());
        // Written so that NaN fails too.
        if (!(truncated >= static_cast<double>(std::numeric_limits<int>::min()) &&
              truncated <= static_cast<double>(std::numeric_limits<int>::max()))) {
            return fail();
        }
        return static_cast<int>(truncated);
    }
    if (it->is_string()) {
        if (auto value = ParseInt32(it->get_ref<const std::string&>())) return *value;
    }
    return fail();
}

}  // namespace orvex
