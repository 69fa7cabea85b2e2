// bridgehost's standard input: length-prefixed frames read with ReadFrame
// until the input ends or announces a length the relay refuses, each frame
// re-serialised with Recompact as the relay sends it to the pipe, and the
// outgoing frame built from the result. The compact text must be what the
// JSON library writes for the frame's value, and a second pass must change
// nothing.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "frame.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::json;
namespace bh = orvex::bridgehost;

bool SameValue(const json& a, const json& b) {
    if (a.is_discarded() || b.is_discarded()) return a.is_discarded() && b.is_discarded();
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(orvex::fuzz::AsText(data, size));
    size_t at = 0;
    const bh::ReadExactlyFn read_input = [&](char* out, size_t want) {
        if (input.size() - at < want) return false;  // the input ends first
        std::memcpy(out, input.data() + at, want);
        at += want;
        return true;
    };
    size_t frame_start = 0;
    for (;;) {
        frame_start = at;
        std::optional<std::string> text = bh::ReadFrame(read_input);
        if (!text) break;
        FUZZ_CHECK(!text->empty() && text->size() <= bh::kMaxFrameBytes);
        FUZZ_CHECK(at == frame_start + 4 + text->size());
        FUZZ_CHECK(input.compare(frame_start + 4, text->size(), *text) == 0);

        const json original = orvex::ParseJsonOrDiscarded(*text);
        std::optional<std::string> compact = bh::Recompact(*text);
        FUZZ_CHECK(compact.has_value() == !original.is_discarded());
        if (!compact) continue;  // dropped; the next frame is read
        // Made without a value tree, yet exactly what the JSON library writes.
        FUZZ_CHECK(*compact == orvex::DumpJson(original));
        FUZZ_CHECK(SameValue(orvex::ParseJsonOrDiscarded(*compact), original));
        FUZZ_CHECK(bh::Recompact(*compact) == compact);
        FUZZ_CHECK(compact->find('\n') == std::string::npos);  // one line on the pipe

        // The same text written back to the browser as a frame.
        const auto header = bh::FrameHeader(static_cast<uint32_t>(compact->size()));
        FUZZ_CHECK(bh::FrameLength(header) == compact->size());
        std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
        frame += *compact;
        size_t frame_at = 0;
        const std::optional<std::string> back = bh::ReadFrame([&](char* out, size_t want) {
            if (frame.size() - frame_at < want) return false;
            std::memcpy(out, frame.data() + frame_at, want);
            frame_at += want;
            return true;
        });
        FUZZ_CHECK(back == compact);
    }
    // Whatever stopped the reading: too few bytes for a header or for the
    // announced text, or a length of 0 or above the limit.
    if (input.size() - frame_start >= 4) {
        std::array<unsigned char, 4> header{};
        std::memcpy(header.data(), input.data() + frame_start, 4);
        const uint32_t length = bh::FrameLength(header);
        FUZZ_CHECK(length == 0 || length > bh::kMaxFrameBytes || input.size() - frame_start - 4 < length);
    }
    return 0;
}
