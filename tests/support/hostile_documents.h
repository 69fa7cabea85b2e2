// Documents an attacker or a careless tool could leave where the engine
// expects JSON: nesting just within and beyond the reader's limit, values of
// the wrong kind at the top, cut-off text and bytes that are not UTF-8. Every
// reader of outside JSON runs this one table; `parses` tells whether the text
// is JSON at all (then the reader's own shape check must reject it, since
// none of these is an object) or must fail as the reader's parse error.
#pragma once

#include <string>
#include <vector>

#include "core/json_util.h"

namespace orvex::test {

struct HostileDocument {
    std::string name;
    std::string text;
    bool parses;
};

inline std::vector<HostileDocument> HostileDocuments() {
    const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string objects;
    for (int i = 0; i < kMaxJsonDepth + 1; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    return {
        {"arrays_at_the_limit", arrays(kMaxJsonDepth), true},
        {"arrays_one_past_the_limit", arrays(kMaxJsonDepth + 1), false},
        {"objects_one_past_the_limit", objects, false},
        {"arrays_200000_deep", arrays(200000), false},
        {"arrays_200000_deep_unclosed", std::string(200000, '['), false},
        {"null", "null", true},
        {"number", "42", true},
        {"text", "\"a text\"", true},
        {"array", "[{\"id\":\"x\"}]", true},
        {"empty", "", false},
        {"cut_off", "{\"id\":\"p\",\"name\":\"", false},
        {"cut_off_after_a_key", "{\"id\"", false},
        {"not_utf8", "{\"id\":\"\xff\xfe\"}", false},
        {"truncated_utf8", "{\"id\":\"\xe2\x82\"}", false},
    };
}

}  // namespace orvex::test
