/*
 * Holds the browser tools' names, descriptions and JSON-Schema parameters, and registers each tool
 * with a ToolRegistry so that a call goes to the browser through a BrowserAutomationBridge. The
 * table is assembled from raw-string schema fragments and parsed once, on first use.
 * RegisterBrowserTools hands the registry's logger to the bridge, attempts to start it, then
 * registers one handler per table entry. Each handler captures the bridge by reference, so the
 * bridge must outlive the registry's handlers. run_browser_tool turns every outcome of a call,
 * exceptions included, into a result string.
 */
#include "browser/browser_tools.h"

#include <exception>

#include "browser/browser_bridge.h"
#include "core/json_util.h"

namespace orvex {

namespace {

// A bare property fragment with no braces or commas, so each schema that splices it in supplies
// the commas around it.
constexpr const char* kTabId = R"("tabId":{"type":"number"})";

std::vector<BrowserToolDef> build_table() {
    const std::string tab = kTabId;
    const auto tool = [](const char* name, const char* description, const std::string& schema) {
        // json::parse throws on a malformed schema. That exception leaves browser_tool_table
        // uninitialised, and the static is initialised again on the next call.
        return BrowserToolDef{name, description, json::parse(schema)};
    };
    // Shared by browser_get_page_text and browser_get_page_info, which take nothing but tabId.
    const std::string page_tab_only =
        R"({"type":"object","properties":{)" + tab + R"(},"required":["tabId"],"additionalProperties":false})";
    // Entry order is registration order, and the loop in RegisterBrowserTools registers every
    // entry. browser_wait_for's schema uses the R"J( delimiter because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    return {
        tool("browser_tabs_context",
             "Get tab IDs and metadata for the browser automation session. Call this first to get available tabs "
             "or create a new tab group. Returns tab list for use with other tools.",
             R"({"type":"object","properties":{"createIfEmpty":{"type":"boolean","description":"Creates a new tab )"
             R"(group if none exists. If a group already exists, this has no effect."}},"additionalProperties":false})"),
        tool("browser_tabs_create", "Create a new empty browser tab in the tab group.",
             R"({"type":"object","properties":{},"additionalProperties":false})"),
        tool("browser_navigate", "Navigate a tab to a URL or move through history (forward/back).",
             R"({"type":"object","properties":{"url":{"type":"string","description":"Target URL or navigation )"
             R"(command (forward/back). Defaults to https:// if no protocol given."},"tabId":{"type":"number",)"
             R"("description":"Tab ID from browser_tabs_context."}},"required":["url","tabId"],)"
             R"("additionalProperties":false})"),
        tool("browser_computer",
             "Perform mouse and keyboard actions: left_click, right_click, double_click, triple_click, type, key, "
             "scroll, scroll_to, left_click_drag, zoom, hover, wait.",
             R"({"type":"object","properties":{"action":{"type":"string","enum":["left_click","right_click",)"
             R"("double_click","triple_click","type","wait","scroll","key","left_click_drag","zoom","scroll_to",)"
             R"("hover"]},)" + tab +
                 R"(,"coordinate":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2},)"
                 R"("duration":{"type":"number","minimum":0,"maximum":30},"modifiers":{"type":"string"},)"
                 R"("ref":{"type":"string"},"region":{"type":"array","items":{"type":"number"},"minItems":4,)"
                 R"("maxItems":4},"repeat":{"type":"number","minimum":1,"maximum":100},"scroll_direction":{)"
                 R"("type":"string","enum":["up","down","left","right"]},"scroll_amount":{"type":"number",)"
                 R"("minimum":1,"maximum":10},"start_coordinate":{"type":"array","items":{"type":"number"},)"
                 R"("minItems":2,"maxItems":2},"text":{"type":"string"}},"required":["action","tabId"],)"
                 R"("additionalProperties":false})"),
        tool("browser_find",
             "Find page elements by natural language query. Returns element refs for use with browser_computer or "
             "browser_form_input. Faster than browser_read_page for single-element lookups.",
             R"({"type":"object","properties":{"query":{"type":"string"},)" + tab +
                 R"(},"required":["query","tabId"],"additionalProperties":false})"),
        tool("browser_form_input",
             "Fill form controls with values. Use element refs from browser_read_page or browser_find.",
             R"({"type":"object","properties":{"ref":{"type":"string"},"value":{"anyOf":[{"type":"string"},)"
             R"({"type":"boolean"},{"type":"number"}]},)" + tab +
                 R"(},"required":["ref","value","tabId"],"additionalProperties":false})"),
        tool("browser_get_page_text",
             "Extract readable text content from a page, filtering to article-like sections. Returns plain text "
             "without HTML.",
             page_tab_only),
        tool("browser_javascript_tool",
             "Execute JavaScript in page context. Code runs with full DOM/window access and can return values or "
             "perform side effects.",
             R"({"type":"object","properties":{"action":{"type":"string","enum":["javascript_exec"]},)"
             R"("text":{"type":"string"},)" + tab +
                 R"(},"required":["action","text","tabId"],"additionalProperties":false})"),
        tool("browser_read_page",
             "Read page accessibility tree with interactive elements, text, and element refs. Supports filtering "
             "(interactive/all), depth limits, focused subtrees. Use when you need structured page layout; use "
             "browser_find for quick element lookup.",
             R"({"type":"object","properties":{)" + tab +
                 R"(,"filter":{"type":"string","enum":["interactive","all"]},"depth":{"type":"number"},)"
                 R"("ref_id":{"type":"string"},"max_chars":{"type":"number"}},"required":["tabId"],)"
                 R"("additionalProperties":false})"),
        tool("browser_wait_for",
             "Wait for a condition or element state. Types: condition (JavaScript expression), element_visible "
             "(element exists and visible), element_gone (element removed from DOM). Timeout in seconds (default "
             "30).",
             R"J({"type":"object","properties":{"type":{"type":"string","enum":["condition","element_visible",)J"
             R"J("element_gone"]},"condition":{"type":"string","description":"JavaScript expression that returns )J"
             R"J(boolean (for type=condition)"},"query":{"type":"string","description":"Natural language element )J"
             R"J(query (for element_visible/element_gone)"},)J" + tab +
                 R"(,"timeout":{"type":"number","minimum":1,"maximum":300}},"required":["type","tabId"],)"
                 R"("additionalProperties":false})"),
        tool("browser_get_page_info",
             "Get structured page metadata: viewport size, element properties (position, visibility, styles), page "
             "load time, resource count. Useful for verifying visual attributes without screenshots.",
             page_tab_only),
    };
}

}  // namespace

const std::vector<BrowserToolDef>& browser_tool_table() {
    // A function-local static: built on the first call (initialisation is thread-safe in C++11 and
    // later), then every call returns the same vector.
    static const std::vector<BrowserToolDef> table = build_table();
    return table;
}

json make_tool_error_result(const std::string& text) {
    // The tool-result shape with a single text item and isError set to true. For example, "boom"
    // gives {"content":[{"text":"boom","type":"text"}],"isError":true}.
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

std::string run_browser_tool(BrowserAutomationBridge& bridge, const ToolContext& context, const std::string& tool,
                             const json& params) {
    const std::function<bool()> is_cancelled = context.is_cancelled;
    try {
        json result = bridge.Request(tool, params, is_cancelled);
        // A string result is returned as its raw text rather than quoted JSON. For example, "done"
        // gives done, while {"a":1} goes to the next line and gives {"a":1}. Moving the string out
        // of the local avoids a copy.
        if (result.is_string()) return std::move(result.get_ref<std::string&>());
        // DumpJson throws on text that is not valid UTF-8. That throw lands in the catch below,
        // just like a failure inside Request.
        return DumpJson(result);
    } catch (const std::exception& e) {
        // Never strict here: the handler must return on every path.
        return make_tool_error_result(std::string("Error: ") + e.what())
            .dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

void RegisterBrowserTools(ToolRegistry& registry, BrowserAutomationBridge& bridge) {
    // The logger is handed over before Start is attempted.
    bridge.SetLoggerIfUnset(registry.logger());
    try {
        // A failure here does not stop registration: the tools are registered whether or not the
        // bridge started.
        bridge.Start();
    } catch (const std::exception&) {
        // Every request tries to bind again.
    }
    for (const BrowserToolDef& tool : browser_tool_table()) {
        // Copied into a string that the handler captures by value, so each handler carries its own
        // tool name.
        const std::string name = tool.name;
        registry.Register(
            name, tool.description, tool.parameters,
            [&bridge, name](const ToolContext& context, const json& params) {
                return run_browser_tool(bridge, context, name, params);
            },
            false, true);
    }
}

void RegisterBrowserTools(ToolRegistry& registry) {
    BrowserAutomationBridge* bridge = nullptr;
    try {
        // If Instance throws, no browser tools are registered at all. A failed Start, by contrast,
        // still registers every tool.
        bridge = &BrowserAutomationBridge::Instance();
    } catch (const std::exception&) {
        return;
    }
    RegisterBrowserTools(registry, *bridge);
}

}  // namespace orvex
