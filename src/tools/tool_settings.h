// How the libraries built from this engine differ in their tool registry and
// built-in tools. A registry is built with one record and keeps it; the tool
// sets read it from the registry when they register. The defaults are
// orvex_c's, `OlderToolSettings` gives the older library's.
#pragma once

namespace orvex {

struct ToolSettings {
    // Whether a tool may be deferred (left out of the model's tool list and
    // reached through ToolSearch/DeferExecuteTool). False: every deferred flag
    // given to Register/RegisterExternal is ignored, so each tool is offered
    // directly and the gate's deferred refusal never applies, and the
    // external-tool log names only the user-input flag.
    bool deferred_tools = true;
    // Whether each tool's parameters in the model's tool list carry the
    // draft-07 "$schema" member.
    bool schema_in_tool_list = true;
    // How Read, Write, Glob and the atomic writer treat a file-system query
    // that fails (rather than finding nothing): false reads it as "not found"
    // ("File not found: ", "Search path not found: ", a plain write) and
    // gives a parent folder that cannot be created "Failed to create parent
    // directories: "; true ends the call with the file-system library's own
    // error text, and a relative path that cannot be made absolute does too.
    bool throwing_file_queries = false;
    // RegisterInteractionTools: false registers AskUserQuestion and ShowCard;
    // true registers only AskUserQuestion, with longer property descriptions
    // and an example call at the end of its description.
    bool detailed_ask_user_question = false;
};

inline ToolSettings OlderToolSettings() {
    ToolSettings settings;
    settings.deferred_tools = false;
    settings.schema_in_tool_list = false;
    settings.throwing_file_queries = true;
    settings.detailed_ask_user_question = true;
    return settings;
}

}  // namespace orvex
