// Text that is not UTF-8, as files and peers hand it over, and what the
// engine makes of it: every place that takes outside text runs this one
// table. Files keep the bytes as they are; a peer's JSON carries them inside
// a string (the escaped lone surrogate is JSON's own way of writing half a
// character, plain text anywhere else).
#pragma once

#include <string>
#include <vector>

namespace orvex::test {

struct NonUtf8Text {
    std::string name;
    std::string bytes;         // as a file holds them, and inside a peer's JSON string
    std::string decoded;       // the text read from a file
    std::string json_decoded;  // the JSON string read from a peer
};

inline std::vector<NonUtf8Text> NonUtf8Texts() {
    return {
        // Windows-1252, as an editor on Windows saves it.
        {"latin1", "caf\xE9", "caf\xC3\xA9", "caf\xC3\xA9"},
        // A continuation byte with no lead: the euro sign in Windows-1252.
        {"lone_continuation", "a\x80z", "a\xE2\x82\xACz", "a\xE2\x82\xACz"},
        // A sequence cut off after its lead byte.
        {"cut_sequence", "caf\xC3", "caf\xC3\x83", "caf\xC3\x83"},
        {"escaped_lone_surrogate", "half \\ud800 a", "half \\ud800 a", "half \xEF\xBF\xBD a"},
    };
}

}  // namespace orvex::test
