// Turns an HTML page into readable plain text for the WebFetch tool.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// Three linear passes: tags are dropped (script and style bodies with them,
// each other tag leaving one space), six common entities are decoded in a
// fixed order, and runs of white space are folded (at most two line feeds in
// a row). Nothing is trimmed at either end.
std::string html_to_text(std::string_view html);

}  // namespace orvex
