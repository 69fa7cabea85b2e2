// Text decoding helpers beyond utils.h: strict UTF-8 checks, code-point
// output and the Windows-1252 fallback for output that is not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Appends the UTF-8 form of one code point; surrogates and values above
// U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// Windows-1252 bytes as UTF-8. The five unassigned bytes (81, 8D, 8F, 90,
// 9D) map to the C1 controls of the same value, as Windows does.
std::string DecodeWindows1252(std::string_view bytes);

}  // namespace orvex
