// The base directory and the identity files, prepared before the logger exists.
// Progress goes to stdout with the prefix "[SDK] ", failures to stderr.
#pragma once

#include <filesystem>
#include <string>

namespace orvex {

// True when the base directory and every identity file exist afterwards.
// A status error escapes as std::filesystem::filesystem_error.
bool EnsureRuntimeLayout(const std::filesystem::path& base);

// Writes the default text of every missing identity file.
bool WriteDefaultIdentityFiles(const std::filesystem::path& base);

// Writes `text` to directory/name unless something of that name exists.
bool WriteFileIfMissing(const std::filesystem::path& directory, const std::string& name,
                        const std::string& text);

// The identity files, in the order the prompt reads them.
extern const char* const kIdentityFileNames[3];

}  // namespace orvex
