/*
 * Reads one frame through a caller-supplied exact-read function, converts the 4-byte little-endian
 * prefix both ways, and compacts message text with the shared JSON serialiser.
 */
#include "frame.h"

#include "browser/compact_json.h"

namespace orvex::bridgehost {

std::optional<std::string> ReadFrame(const ReadExactlyFn& read_exactly) {
    std::array<unsigned char, 4> header{};
    if (!read_exactly(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
    const uint32_t length = FrameLength(header);
    // The length is checked before the buffer is made, so no announced length can allocate more
    // than kMaxFrameBytes.
    if (length == 0 || length > kMaxFrameBytes) return std::nullopt;
    std::string text(length, '\0');
    if (!read_exactly(text.data(), length)) return std::nullopt;
    return text;
}

// Low byte first: 300 (0x12C) gives 2C 01 00 00, which FrameLength turns back into 300.
std::array<unsigned char, 4> FrameHeader(uint32_t length) {
    return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

uint32_t FrameLength(const std::array<unsigned char, 4>& header) {
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

std::optional<std::string> Recompact(std::string text) {
    return CompactJsonText(std::move(text));
}

}  // namespace orvex::bridgehost
