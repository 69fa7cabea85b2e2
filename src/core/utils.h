// Small shared helpers: ids, random hex, Base64, trimming, dates, text
// decoding, the home directory and UTF-8/UTF-16 conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvex {

// 8-4-4-4-12 lower-case hex; all 128 bits random (no version bits).
std::string GenerateId();
// n lower-case hex characters.
std::string RandomHexString(size_t n);
// A uniform draw of 32 bits (not for secrets).
uint32_t RandomUint32();
// Standard padded Base64 on one line.
std::string Base64Encode(const std::string& bytes);
// Strips C-locale white space from both ends.
std::string TrimWhitespace(const std::string& text);
// A-Z as a-z, every other byte as it is, whatever the locale.
std::string AsciiLower(std::string text);
// "YYYY-MM-DD..." as milliseconds of that day's UTC midnight; 0 when unreadable.
int64_t ParseDate(const std::string& text);
// e.g. "Monday, March 04, 2024 at 09:05:00 GMT+8" in local time.
std::string FormatCurrentDateTime();
// Decodes by byte-order mark (UTF-32/UTF-16 LE/BE, UTF-8 BOM); otherwise
// returns the bytes as they are.
std::string DecodeTextToUtf8(std::string bytes);
// USERPROFILE, else HOMEDRIVE+HOMEPATH, else HOME, else the password database.
std::string GetHomeDirectory();
// The home folder the shells and the git the engine starts expand "~" to,
// from the environment they inherit: HOME when set and not empty, else
// GetHomeDirectory().
std::string InheritedHomeDirectory();
// The home folder of the account `name` ("~name"); nullopt when there is
// no such account or it has none.
std::optional<std::string> AccountHomeDirectoryOf(const std::string& name);
// "~/x" -> home + "/x"; anything else unchanged.
std::string ExpandHomePath(const std::string& path);
// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);
// Milliseconds since 1970 from the system clock.
int64_t NowMillis();

}  // namespace orvex
