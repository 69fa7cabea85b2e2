// Text decoding helpers beyond utils.h: strict UTF-8 checks, code-point
// output and the Windows-1252 fallback for output that is not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// What DecodeUtf8At returns for an ill-formed sequence.
inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at data[pos] (pos < data.size()) and moves pos
// past it. An ill-formed one (overlong, a surrogate, above U+10FFFF, cut
// short) gives kInvalidUtf8, pos then past its maximal well-formed prefix,
// at least one byte, so each broken sequence counts once.
char32_t DecodeUtf8At(std::string_view data, size_t& pos);

// Appends the UTF-8 form of one code point; surrogates and values above
// U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// Length of the longest prefix of at most max_bytes bytes that does not end
// inside a UTF-8 character (text that is not UTF-8 is cut plainly).
size_t Utf8PrefixLength(std::string_view text, size_t max_bytes);

// Characters that move the cursor, break a line or turn the direction of
// the text around them: C0 and C1 controls, DEL, the line and paragraph
// separators and the bidirectional controls.
bool IsDisplayControl(char32_t code);

// Text from the model, a command or a peer made fit for one log line: at
// most `max_bytes` of it (cut on a character boundary, the rest counted
// as "... (N more bytes)"), with the backslash, every C0 and C1 control,
// DEL, the line and paragraph separators and the bidirectional controls
// written as \\, \xNN or \uNNNN, and bytes that are not UTF-8 as \xNN, so
// that it can neither drive a terminal, start a line nor reorder the
// line's text.
std::string EscapedForLog(std::string_view text, size_t max_bytes = 4096);

// How much of a name or an id the model or a peer gave (a tool call's id, a
// tool's name) a log line shows: enough to tell calls apart, never a page.
inline constexpr size_t kLoggedNameBytes = 256;

// Windows-1252 bytes as UTF-8. The five unassigned bytes (81, 8D, 8F, 90,
// 9D) map to the C1 controls of the same value, as Windows does.
std::string DecodeWindows1252(std::string_view bytes);

// Text from outside the process (a file, a program, a peer) as UTF-8: the
// bytes as they are when they are well-formed UTF-8, else the whole text
// taken as Windows-1252 (what editors and shells on Windows write) and
// converted. Never fails, and the result is always valid UTF-8, so such text
// cannot break the JSON it is later written into.
std::string Utf8OrWindows1252(std::string bytes);

// A whole text document from outside: decoded by its byte-order mark
// (DecodeTextToUtf8: UTF-32, UTF-16, UTF-8), then as Utf8OrWindows1252.
std::string DecodeDocumentText(std::string bytes);

}  // namespace orvex
