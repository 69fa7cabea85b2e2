// Glob patterns as regular expressions: what Glob and Grep match file names
// with, and what the gate reads a command's globs as.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// Source of an anchored regex ("^...$") for a glob pattern: "*" matches any
// run of characters including slashes, "**/" any leading directories, "?"
// one character, "[...]" / "[!...]" a class, "{a,b}" alternatives of literal
// text. Everything else is literal.
std::string glob_to_regex(std::string_view pattern);

}  // namespace orvex
