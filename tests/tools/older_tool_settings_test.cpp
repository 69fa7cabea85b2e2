// The older library's tool settings against the current ones: no deferred
// tools, the external-tool log, the user-input path, file-system query
// failures in Read, Write and Glob, and AskUserQuestion without ShowCard.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_logger.h"
#include "tools/file_tools.h"
#include "tools/interaction_tools.h"
#include "tools/tool_registry.h"
#include "tools/tool_settings.h"
#include "tools/file_tools_fixture.h"

namespace orvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Handler for the registry tests. It ignores its context and parameters and returns "ran", so the
// result shows that the registered handler was reached.
std::string Echo(const ToolContext&, const json&) { return "ran"; }

// Keeps the order of the definitions, so the comparisons below also check the order in which tools
// are listed.
std::vector<std::string> Names(const std::vector<ToolDefinition>& definitions) {
    std::vector<std::string> names;
    for (const auto& d : definitions) names.push_back(d.name);
    return names;
}

// Each tool here is registered with the trailing flags set. The older settings still list both
// tools as ordinary definitions, and the older log line mentions no deferral.
TEST(OlderToolRegistryTest, DeferredFlagsAreIgnoredAndTheExternalLogNamesUserInput) {
    test::CaptureLogger log;
    // OlderToolSettings() is passed as the last argument. The registry built below without it
    // shows what the current settings do with the same registration.
    ToolRegistry registry(log.logger(), "/", nullptr, nullptr, OlderToolSettings());
    registry.Register("Hidden", "d", json::object(), Echo, false, true);
    registry.RegisterExternal("mcp__a__b", "remote", json::object(), Echo, true);

    // Both tools are listed in registration order, even though they were registered with the
    // trailing flag set.
    EXPECT_EQ(Names(registry.GetToolDefinitions()), (std::vector<std::string>{"Hidden", "mcp__a__b"}));
    EXPECT_TRUE(registry.GetDeferredToolDefinitions().empty());
    ToolContext context;
    // The call uses lowercase "hidden", yet it reaches the handler registered as "Hidden".
    EXPECT_EQ(registry.Execute(context, "hidden", json::object()), "ran");
    EXPECT_EQ(log.Count("[info] Registered external tool: mcp__a__b (user_input=false)"), 1u);
    // Checks that no captured line anywhere contains "deferred=", not just the registration line.
    EXPECT_EQ(log.Count("deferred="), 0u);

    test::CaptureLogger current_log;
    // This registry takes no settings argument and so uses the current settings. The same
    // RegisterExternal call is logged with user_response and deferred=true, and the tool lands in
    // the deferred list.
    ToolRegistry current(current_log.logger(), "/");
    current.RegisterExternal("mcp__a__b", "remote", json::object(), Echo, true);
    EXPECT_EQ(current_log.Count("[info] Registered external tool: mcp__a__b (user_response=false, deferred=true)"), 1u);
    EXPECT_EQ(Names(current.GetDeferredToolDefinitions()), (std::vector<std::string>{"mcp__a__b"}));
}

// Runs three cases against one registry. The tool must have both a callback and a call id before
// the callback runs.
TEST(OlderToolRegistryTest, UserInputToolIsAnsweredThroughTheContextCallback) {
    test::CaptureLogger log;
    ToolRegistry registry(log.logger(), "/", nullptr, nullptr, OlderToolSettings());
    RegisterInteractionTools(registry);
    std::vector<std::string> asked;
    // Records "tool/id" for each call, so the test can later show that only the answered case
    // reached the callback.
    const auto answer = [&](const std::string& tool, const std::string& id) {
        asked.push_back(tool + "/" + id);
        return std::string("blue");
    };
    const struct {
        const char* name;
        bool callback;
        const char* call_id;
        const char* outcome;
    } cases[] = {
        {"no callback", false, "c1", "Tool execution failed: user input callback not configured"},
        {"no call id", true, "", "Tool execution failed: missing tool_call_id for user input tool"},
        {"answered", true, "c1", "blue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolContext context;
        context.tool_call_id = c.call_id;
        // Only the cases with the flag set install the callback. Otherwise request_user_input
        // stays as the default ToolContext leaves it.
        if (c.callback) context.request_user_input = answer;
        std::string outcome;
        // A failure may arrive as a thrown exception. Its message is then compared like a returned
        // result, so all three outcomes share one column.
        try {
            outcome = registry.Execute(context, "AskUserQuestion", json{{"questions", json::array()}});
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    // Just one entry is recorded: the two failing cases stop before the callback is called.
    EXPECT_EQ(asked, (std::vector<std::string>{"AskUserQuestion/c1"}));
    EXPECT_EQ(log.Count("[debug] Tool AskUserQuestion waiting for user input response (id=c1)"), 1u);
    EXPECT_EQ(log.Count("[debug] Tool AskUserQuestion received user input response (id=c1)"), 1u);
    // Both failing cases are logged as errors, and their text starts with the same prefix as the
    // outcome.
    EXPECT_EQ(log.Count("[error] Tool AskUserQuestion failed: Tool execution failed:"), 2u);
}

TEST(OlderToolRegistryTest, AskUserQuestionHasTheLongerWordingAndNoShowCard) {
    // This registry has no logger, because only the definitions are checked here.
    ToolRegistry older(nullptr, "/", nullptr, nullptr, OlderToolSettings());
    ToolRegistry current(nullptr, "/");
    RegisterInteractionTools(older);
    RegisterInteractionTools(current);
    EXPECT_EQ(Names(older.GetToolDefinitions()), (std::vector<std::string>{"AskUserQuestion"}));
    EXPECT_EQ(Names(current.GetToolDefinitions()), (std::vector<std::string>{"AskUserQuestion", "ShowCard"}));

    // FindTool returns a pair. Its second member points at the definition and is copied here; Run
    // below calls the first member as the handler.
    const ToolDefinition ask = *older.FindTool("AskUserQuestion").second;
    const ToolDefinition newer = *current.FindTool("AskUserQuestion").second;
    EXPECT_TRUE(ask.user_response);
    // The same head, then an example call whose arguments fit the schema.
    ASSERT_EQ(ask.description.rfind(newer.description, 0), 0u);
    const std::string tail = ask.description.substr(newer.description.size());
    // The example runs from the first '{' to the end of the description. json::parse rejects
    // trailing text, so the example must be the last thing in it.
    const std::string example = tail.substr(tail.find('{'));
    const json call = json::parse(example);
    ASSERT_EQ(call["questions"].size(), 1u);
    EXPECT_GE(call["questions"][0]["options"].size(), 2u);
    EXPECT_EQ(call["questions"][0]["question"].get<std::string>().back(), '?');

    // Same shape, longer property descriptions.
    const auto shape = [](json schema) {
        // Erases every "description" key, recursing only through objects. Arrays stop the walk, so
        // any description inside an array element would stay.
        std::function<void(json&)> strip = [&](json& node) {
            if (!node.is_object()) return;
            node.erase("description");
            for (auto& [key, value] : node.items()) strip(value);
        };
        strip(schema);
        return schema;
    };
    // Without their descriptions the two schemas are equal, so the older one differs only in
    // wording.
    EXPECT_EQ(shape(ask.parameters), shape(newer.parameters));
    const json& question = ask.parameters["properties"]["questions"]["items"]["properties"];
    const std::string label = question["options"]["items"]["properties"]["label"]["description"];
    EXPECT_NE(label.find("key"), std::string::npos);
    EXPECT_NE(question["options"]["description"].get<std::string>().find("Other"), std::string::npos);
    EXPECT_NE(question["question"]["description"].get<std::string>().find("question mark"), std::string::npos);
}

// A fixture whose Run returns errors as text with an "error: " prefix, so current and older
// results can sit in one table.
class OlderFileToolsTest : public test::FileToolsTest {
protected:
    // The handlers as RegisterFileTools binds them for each library.
    std::string Run(const ToolSettings& settings, const std::string& tool, const json& params) {
        // Builds a new registry with the fixture's root for each call, so the two settings never
        // share one registry.
        ToolRegistry registry(nullptr, root(), nullptr, nullptr, settings);
        RegisterFileTools(registry);
        try {
            // Calls the handler directly rather than through Execute, so whatever the handler
            // throws reaches the catch below unchanged.
            return registry.FindTool(tool).first(context, params);
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
};

TEST_F(OlderFileToolsTest, FailingFileSystemQueriesEndTheCallWithTheLibrarysText) {
    // A link loop makes every status query of it fail (rather than find
    // nothing); a regular file in the middle of a path makes its "parent"
    // impossible to create.
    fs::create_symlink(root() / "loop_b", root() / "loop_a");
    // Each link points at the other, so resolving either one never ends.
    fs::create_symlink(root() / "loop_a", root() / "loop_b");
    make_file("plain.txt", "x");
    const std::string loop = at("loop_a");
    // plain.txt is a regular file, so the directory plain.txt/sub can never be created.
    const std::string under_file = at("plain.txt/sub/new.txt");
    // The older text as a std::filesystem::filesystem_error reports a failed status call on the
    // loop.
    const std::string loop_error = "error: filesystem error: status: Too many levels of symbolic links [" + loop + "]";
    const struct {
        const char* tool;
        json params;
        std::string current;
        std::string older;
    } cases[] = {
        {"Read", {{"path", loop}}, "error: File not found: " + loop, loop_error},
        {"Glob", {{"pattern", "*"}, {"path", loop}}, "error: Search path not found: " + loop, loop_error},
        {"Write",
         {{"path", under_file}, {"content", "c"}},
         "error: Failed to create parent directories: " + at("plain.txt/sub"),
         "error: filesystem error: create_directories: File exists [" + at("plain.txt") + "]"},
        // A missing file is still "not found" in both.
        {"Read", {{"path", at("missing.txt")}}, "error: File not found: " + at("missing.txt"),
         "error: File not found: " + at("missing.txt")},
        {"Write", {{"path", at("new.txt")}, {"content", "c"}, {"mode", "append"}},
         R"({"mode":"append","ok":true,"path":")" + at("new.txt") + "\"}",
         R"({"mode":"append","ok":true,"path":")" + at("new.txt") + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.params.dump());
        // The same parameters go through both settings, so each row shows how the current and
        // older libraries differ on the same file system.
        EXPECT_EQ(Run(ToolSettings{}, c.tool, c.params), c.current);
        EXPECT_EQ(Run(OlderToolSettings(), c.tool, c.params), c.older);
    }
    // Writing to the loop reaches no place in either library.
    for (const char* mode : {"write", "append"}) {
        const json params = {{"path", loop}, {"content", "c"}, {"mode", mode}};
        // Both modes fail on the loop. The current library names the loop, while the older one
        // lets the status error through.
        EXPECT_EQ(Run(ToolSettings{}, "Write", params), "error: Path leads through a loop of links: " + loop);
        EXPECT_EQ(Run(OlderToolSettings(), "Write", params), loop_error);
    }
    // The failed writes leave the link itself in place.
    EXPECT_TRUE(fs::is_symlink(root() / "loop_a"));
}

TEST_F(OlderFileToolsTest, RelativePathWithoutACurrentDirectory) {
    // The process's current directory is removed under it, so a relative
    // path cannot be made absolute.
    struct RestoreCurrentPath {
        // The destructor puts the saved directory back when the test ends, so later tests don't
        // run inside a deleted directory.
        fs::path saved = fs::current_path();
        ~RestoreCurrentPath() { fs::current_path(saved); }
    } restore;
    const fs::path gone = root() / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    // After this, the process's current directory no longer exists.
    fs::remove(gone);
    EXPECT_EQ(Run(ToolSettings{}, "Read", {{"path", "x.txt"}}), "error: File not found: x.txt");
    // The older library tries to make the relative path absolute and fails. The current library
    // reports the file as not found instead.
    EXPECT_EQ(Run(OlderToolSettings(), "Read", {{"path", "x.txt"}}),
              "error: filesystem error: cannot get current path: No such file or directory");
}

}  // namespace
}  // namespace orvex
