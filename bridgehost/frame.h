// The browser's native-messaging framing as bridgehost speaks it: a 4-byte
// little-endian length, then that many bytes of JSON text. Every message is
// re-serialised compactly in both directions. Pure functions, so the relay
// and its fuzz target share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvex::bridgehost {

// The largest message the browser's framing allows either way (64 MiB).
inline constexpr size_t kMaxFrameBytes = 67108864;

// Fills `data` with exactly `size` bytes of input; false when the input
// ended or failed first.
using ReadExactlyFn = std::function<bool(char* data, size_t size)>;

// The text of the next incoming frame, or nothing when the input ended or
// failed, or announced a length of 0 or above kMaxFrameBytes: each of those
// ends the relay.
std::optional<std::string> ReadFrame(const ReadExactlyFn& read_exactly);

// The length prefix of an outgoing frame of `length` bytes (at most
// kMaxFrameBytes, which the caller checks).
std::array<unsigned char, 4> FrameHeader(uint32_t length);

// The length a frame's prefix announces.
uint32_t FrameLength(const std::array<unsigned char, 4>& header);

// The compact re-serialisation of one message, or nothing when it is not
// strict JSON (or holds text that is not UTF-8). Made without a value tree,
// so a message costs about twice its size at most.
std::optional<std::string> Recompact(std::string text);

}  // namespace orvex::bridgehost
