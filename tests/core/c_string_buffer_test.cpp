#include "core/c_string_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

// Parts written into regions of one buffer join in order, whether a region
// was left partly empty (the later ones move down), overflowed (they move
// up, past the buffer's room) or had nothing written; a piece that does not
// fit its region's rest goes whole into the part's own text.
ORVEX_THREADED_TEST(PartedCStringBufferTest, PartsJoinInOrder);
TEST(PartedCStringBufferTest, PartsJoinInOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> regions;
        std::vector<std::vector<std::string>> pieces;  // per part
    };
    const std::string large(3000, 'L');
    // Megabytes: these regions move on threads of their own. Bytes vary with
    // the position, so a stretch put in the wrong place shows.
    const auto pattern = [](size_t size, char seed) {
        std::string text(size, seed);
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 89);  // no NUL
        return text;
    };
    constexpr size_t kMiB = size_t{1} << 20;
    const std::vector<Case> cases = {
        {"each fits", {8, 8, 8}, {{"ab", "c"}, {"defgh"}, {"ijklmnop"}}},
        {"no parts written", {4, 0, 4}, {{}, {}, {}}},
        {"only a middle part", {4, 4, 4}, {{}, {"xy"}, {}}},
        {"first overflows", {2, 3, 3}, {{"a", large, "b"}, {"cd"}, {"efg"}}},
        {"later regions pushed up by less than their size", {2, 8, 8}, {{"a", "xyz"}, {"bcdefghi"}, {"jklmnopq"}}},
        {"later regions pulled down by less than their size", {8, 8, 8}, {{"abcdef"}, {"ghijklmn"}, {"opqrstuv"}}},
        {"megabyte regions pulled down at once",
         {3 * kMiB, 3 * kMiB, 3 * kMiB, 3 * kMiB},
         {{pattern(2 * kMiB, 'a')}, {pattern(kMiB, 'b'), pattern(kMiB + kMiB / 2, 'c')}, {}, {pattern(3 * kMiB, 'd')}}},
        {"megabyte regions pushed up", {kMiB, 2 * kMiB}, {{pattern(kMiB, 'e'), "x"}, {pattern(2 * kMiB, 'f')}}},
        {"a middle overflows past an empty one", {3, 3, 0, 3}, {{"a"}, {"bc", "de", large}, {}, {"f"}}},
        {"empty regions only", {0, 0}, {{"a", "b"}, {large}}},
        {"the last overflows", {4, 4}, {{"ab"}, {"cd", "efg", large}}},
        {"every one overflows", {1, 1, 1}, {{large, "1"}, {"22", large}, {"333"}}},
    };
    for (const Case& c : cases) {
        PartedCStringBuffer parted(c.regions);
        std::string expected;
        std::vector<std::thread> writers;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            for (const std::string& piece : c.pieces[i]) expected += piece;
            writers.emplace_back([&, i] {
                for (const std::string& piece : c.pieces[i]) parted.part(i).Append(piece);
            });
        }
        for (std::thread& writer : writers) writer.join();
        CStringBuffer& out = parted.Join(1);
        out.Append('.');
        char* text = out.Release();
        EXPECT_EQ(std::string(text), expected + ".") << c.name;
        std::free(text);
    }
}

// A part writes JSON strings and numbers as CStringBuffer does, escaped text
// and a region's last bytes included.
TEST(PartedCStringBufferTest, PartWritesJsonLikeTheBuffer) {
    const std::vector<std::string> texts = {"plain", "", "quote \" back\\ tab\t \x01", "caf\xc3\xa9"};
    for (size_t region = 0; region < 40; region += 3) {
        CStringBuffer reference;
        PartedCStringBuffer parted({region});
        for (const std::string& text : texts) {
            reference.AppendJsonString(text);
            parted.part(0).AppendJsonString(text);
            reference.AppendInt(-1234567890123LL);
            parted.part(0).AppendInt(-1234567890123LL);
        }
        EXPECT_EQ(parted.Join().view(), reference.view()) << region;
    }
}

}  // namespace
}  // namespace orvex
