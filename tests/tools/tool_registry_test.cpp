#include "tools/tool_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/exec_approval_manager.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const json kObjectSchema = json::parse(R"({"type":"object","properties":{}})");

// How the test host answers an approval request; None leaves the callback empty.
enum class Host { None, Approve, Deny, Timeout, Pending };

struct GateCase {
    const char* label;
    const char* tool;    // as the model writes it
    const char* params;  // JSON text; {ws}, {base}, {out} are replaced
    Host host = Host::Approve;
    // Result text on success, else the exception's message (prefix for
    // library errors ending in '*').
    const char* expect;
    // Approval text the gate must ask with; nullptr = no approval asked.
    const char* approval = nullptr;
    bool via_defer = false;
    std::vector<std::string> allowed_tools = {};
    bool is_subagent = false;
    const char* tool_call_id = "call-1";
};

// base/ (the registry's base dir), base/ws/ (the session's working dir),
// outside/, and base/ws/out_link -> outside.
class ToolRegistryGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tmp_.path() / "base";
        ws_ = base_ / "ws";
        out_ = tmp_.path() / "outside";
        fs::create_directories(ws_);
        fs::create_directories(out_);
        fs::create_directory_symlink(out_, ws_ / "out_link");

        registry_ = std::make_unique<ToolRegistry>(log_.logger(), base_);
        auto echo = [this](std::string label) {
            return [this, label](const ToolContext&, const json& params) {
                ++handler_calls_;
                return label + ":" + params.dump();
            };
        };
        registry_->Register("Bash", "run bash", kObjectSchema, echo("Bash"));
        registry_->Register("PowerShell", "run ps", kObjectSchema, echo("PowerShell"));
        registry_->Register("Write", "write", kObjectSchema, echo("Write"));
        registry_->Register("Patch", "patch", kObjectSchema, echo("Patch"));
        registry_->Register("Read", "read", kObjectSchema, echo("Read"));
        registry_->Register("Agent", "agent", kObjectSchema, echo("Agent"));
        registry_->Register("AskUserQuestion", "ask", kObjectSchema, echo("Ask"), true);
        registry_->Register("DeferExecuteTool", "defer", kObjectSchema, echo("Defer"));
        registry_->Register("BrowserClick", "click", kObjectSchema, echo("Click"), false, true);
        registry_->Register("Fails", "fails", kObjectSchema,
                            [](const ToolContext&, const json&) -> std::string { throw std::runtime_error("disk on fire"); });
    }

    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> keys[] = {
            {"{base}", base_.string()}, {"{ws}", ws_.string()}, {"{out}", out_.string()}};
        for (const auto& [key, value] : keys) {
            for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
        }
        return text;
    }

    ToolContext context_for(const GateCase& c, std::vector<std::string>* asked) const {
        ToolContext ctx;
        ctx.agent_id = "main";
        ctx.session_id = "s1";
        ctx.workspace_dir = ws_.string();
        ctx.tool_call_id = c.tool_call_id;
        ctx.allowed_tools = c.allowed_tools;
        ctx.is_subagent = c.is_subagent;
        ctx.request_user_input = [](const std::string& tool, const std::string& id) { return "answer:" + tool + ":" + id; };
        if (c.host != Host::None) {
            const Host host = c.host;
            ctx.request_approval = [asked, host](const ApprovalRequest& request) {
                EXPECT_EQ(request.tool_call_id, "call-1");
                asked->push_back(request.text);
                switch (host) {
                    case Host::Approve: return ApprovalDecision::Approved;
                    case Host::Deny: return ApprovalDecision::Denied;
                    case Host::Timeout: return ApprovalDecision::Timeout;
                    default: return ApprovalDecision::Pending;
                }
            };
        }
        return ctx;
    }

    test::TempDir tmp_;
    fs::path base_, ws_, out_;
    test::CaptureLogger log_;
    std::unique_ptr<ToolRegistry> registry_;
    std::atomic<int> handler_calls_{0};
};

TEST_F(ToolRegistryGateTest, Table) {
    const GateCase cases[] = {
        // Lookup ignores case; the risk check uses the registered name.
        {"case folded, safe", "bash", R"({"command":"ls"})", Host::Approve, R"(Bash:{"command":"ls"})"},
        {"case folded, risky", "BASH", R"({"command":"rm -r /tmp/x"})", Host::Approve,
         R"(Bash:{"command":"rm -r /tmp/x"})", "rm -r /tmp/x"},
        {"unknown tool", "Nope", "{}", Host::Approve, "Tool not found: Nope"},
        // Approval outcomes: only "approved" runs the call.
        {"denied", "Bash", R"({"command":"cat run.sh"})", Host::Deny, "Tool execution denied: approval denied",
         "cat run.sh"},
        {"timed out", "Bash", R"({"command":"cat run.sh"})", Host::Timeout, "Approval timed out: high-risk operation",
         "cat run.sh"},
        {"pending is not approval", "Bash", R"({"command":"cat run.sh"})", Host::Pending,
         "Tool execution denied: approval denied", "cat run.sh"},
        {"no approval callback", "PowerShell", R"({"command":"git push -f"})", Host::None,
         "Tool execution denied: high-risk operation requires approval"},
        {"forbidden never asks", "Bash", R"({"command":"rm -rf /"})", Host::Approve,
         "Tool execution denied: forbidden operation"},
        // Missing parameters fail before any approval.
        {"no command", "Bash", R"({"cmd":"rm -rf /"})", Host::Approve, "Missing required parameter: command"},
        {"number command", "Bash", R"({"command":5})", Host::Approve, "Missing required parameter: command"},
        {"array params", "PowerShell", R"(["rm"])", Host::Approve, "Missing required parameter: command"},
        {"no path", "Write", R"({"content":"x"})", Host::Approve, "Missing required parameter: path"},
        {"number path", "Patch", R"({"path":1})", Host::Approve, "Missing required parameter: path"},
        // workdir: a place inside the roots changes nothing; outside needs approval.
        {"workdir inside", "Bash", R"({"command":"rm -r build","workdir":"{ws}/sub"})", Host::Approve,
         R"(Bash:{"command":"rm -r build","workdir":"{ws}/sub"})"},
        {"workdir in base", "Bash", R"({"command":"ls","workdir":"{base}"})", Host::Deny,
         R"(Bash:{"command":"ls","workdir":"{base}"})"},
        {"workdir outside", "Bash", R"({"command":"ls","workdir":"{out}"})", Host::Deny,
         "Tool execution denied: approval denied", "ls"},
        {"workdir through link", "Bash", R"({"command":"ls","workdir":"out_link"})", Host::Deny,
         "Tool execution denied: approval denied", "ls"},
        {"workdir not text", "Bash", R"({"command":"ls","workdir":3})", Host::Approve, "[json.exception.type_error*"},
        // Relative command paths resolve in the session's working directory.
        {"relative inside", "Bash", R"({"command":"rm -r a/b"})", Host::Deny, R"(Bash:{"command":"rm -r a/b"})"},
        {"relative through link", "Bash", R"({"command":"rm -r out_link/b"})", Host::Deny,
         "Tool execution denied: approval denied", "rm -r out_link/b"},
        // File writes.
        {"write inside", "Write", R"({"path":"{ws}/a.txt"})", Host::Deny, R"(Write:{"path":"{ws}/a.txt"})"},
        {"write outside", "write", R"({"path":"{out}/a.txt"})", Host::Approve, R"(Write:{"path":"{out}/a.txt"})",
         "tool:Write path:{out}/a.txt"},
        {"write through link", "Write", R"({"path":"{ws}/out_link/a.txt"})", Host::Deny,
         "Tool execution denied: approval denied", "tool:Write path:{ws}/out_link/a.txt"},
        {"write system file", "Write", R"({"path":"/etc/passwd"})", Host::Approve,
         "Tool execution denied: forbidden operation"},
        {"empty path", "Write", R"({"path":""})", Host::Deny, "Tool execution denied: approval denied",
         "tool:Write path:"},
        // Patch mode: every file of the patch is judged; the worst wins.
        {"patch files listed", "Patch",
         R"({"mode":"patch","path":"{ws}/a.txt","patch":"*** Begin Patch\n*** Update File: {ws}/a.txt\n@@\n-x\n+y\n*** Add File:{out}/b.txt\n+z\n*** End Patch"})",
         Host::Deny, "Tool execution denied: approval denied",
         "tool:Patch path:{ws}/a.txt files:{ws}/a.txt, {out}/b.txt"},
        {"patch into system", "Patch",
         R"({"mode":"patch","path":"{ws}/a.txt","patch":"*** Begin Patch\r\n  *** Delete File: /etc/hosts\r\n*** End Patch"})",
         Host::Approve, "Tool execution denied: forbidden operation"},
        {"patch inside", "Patch",
         R"({"mode":"patch","path":"{ws}/a.txt","patch":"*** Begin Patch\n*** Delete File: {ws}/c.txt\n*** End Patch"})",
         Host::Deny, "Patch:*"},
        {"replace mode judges path only", "Patch",
         R"({"path":"{ws}/a.txt","old_string":"*** Delete File: /etc/hosts","new_string":""})", Host::Deny,
         "Patch:*"},
        // A control character in a path is refused before the gate: the
        // approval text would show "notes.txt" while the write lands outside.
        {"NUL in write path", "Write", R"({"path":"notes.txt\u0000/../../../outside/victim"})", Host::Approve,
         "Invalid path: contains control characters"},
        {"escape in read path", "Read", R"({"path":"a\u001bb"})", Host::Approve,
         "Invalid path: contains control characters"},
        {"newline in workdir", "Bash", R"({"command":"ls","workdir":"{ws}\n"})", Host::Approve,
         "Invalid path: contains control characters"},
        {"control in patch target", "Patch",
         R"({"mode":"patch","path":"{ws}/a.txt","patch":"*** Begin Patch\n*** Add File: {ws}/b\u0001.txt\n+z\n*** End Patch"})",
         Host::Approve, "Invalid path: contains control characters"},
        {"tab is part of a name", "Write", R"({"path":"{ws}/a\tb.txt"})", Host::Deny,
         R"(Write:{"path":"{ws}/a\tb.txt"})"},
        // Deferred tools run only through DeferExecuteTool.
        {"deferred direct", "browserclick", "{}", Host::Approve,
         "InputValidationError: Tool is deferred and must be invoked via DeferExecuteTool: BrowserClick"},
        {"deferred via defer", "browserclick", "{}", Host::Approve, "Click:{}", nullptr, true},
        // The agent's limits: a tool it was not offered does not exist for it.
        {"not allowed", "bash", R"({"command":"ls"})", Host::Approve, "Tool not found: bash", nullptr, false,
         {"Read", "Grep"}},
        {"allowed", "read", "{}", Host::Approve, "Read:{}", nullptr, false, {"Read", "Grep"}},
        {"star allows all", "Read", "{}", Host::Approve, "Read:{}", nullptr, false, {"*"}},
        {"defer target not allowed", "BrowserClick", "{}", Host::Approve, "Tool not found: BrowserClick", nullptr,
         true, {"DeferExecuteTool", "ToolSearch"}},
        {"subagent spawns", "agent", "{}", Host::Approve, "Tool not found: agent", nullptr, false, {}, true},
        {"subagent asks", "AskUserQuestion", "{}", Host::Approve, "Tool not found: AskUserQuestion", nullptr, false,
         {"*"}, true},
        // User-response tools return the host's answer; the handler is not run.
        {"user response", "askuserquestion", "{}", Host::Approve, "answer:AskUserQuestion:call-1"},
        {"user response without id", "AskUserQuestion", "{}", Host::Approve,
         "Tool execution failed: missing tool_call_id for user input tool", nullptr, false, {}, false, ""},
        // A handler's failure passes on unchanged.
        {"handler throws", "Fails", "{}", Host::Approve, "disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> asked;
        const ToolContext ctx = context_for(c, &asked);
        const json params = json::parse(expand(c.params));
        std::string outcome;
        try {
            outcome = registry_->Execute(ctx, c.tool, params, c.via_defer);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        const std::string expected = expand(c.expect);
        if (!expected.empty() && expected.back() == '*') {
            EXPECT_EQ(outcome.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
        } else {
            EXPECT_EQ(outcome, expected);
        }
        if (c.approval) {
            EXPECT_EQ(asked, std::vector<std::string>{expand(c.approval)});
        } else {
            EXPECT_TRUE(asked.empty()) << asked.front();
        }
    }
}

TEST_F(ToolRegistryGateTest, UserResponseToolFailuresAreLogged) {
    ToolContext ctx;
    EXPECT_THROW(registry_->Execute(ctx, "AskUserQuestion", json::object()), std::runtime_error);
    EXPECT_TRUE(log_.Contains("[error] Tool AskUserQuestion failed: Tool execution failed: user input callback not configured"));
    ctx.request_user_input = [](const std::string&, const std::string&) { return std::string("x"); };
    EXPECT_THROW(registry_->Execute(ctx, "AskUserQuestion", json::object()), std::runtime_error);
    EXPECT_TRUE(log_.Contains(
        "[error] Tool AskUserQuestion failed: Tool execution failed: missing tool_call_id for user input tool"));
    EXPECT_EQ(handler_calls_, 0);
    // Refusals before the call runs are not logged as tool failures.
    EXPECT_THROW(registry_->Execute(ctx, "Nope", json::object()), std::runtime_error);
    EXPECT_FALSE(log_.Contains("Tool Nope failed"));
    registry_->Execute(ctx, "Read", json::object({{"path", "x"}}));
    EXPECT_TRUE(log_.Contains(R"([debug] Executing tool: Read params: {"path":"x"})"));
    EXPECT_TRUE(log_.Contains("[debug] Tool Read succeeded"));
}

TEST_F(ToolRegistryGateTest, DebugLogOfParametersHidesUrlSecrets) {
    ToolContext ctx;
    registry_->Execute(ctx, "Read",
                       json::object({{"url", "see https://user:pw@host.example/a/b?token=s3cret#frag now"},
                                     {"list", json::array({"ftp://me:pass@files.example/x?k=v"})}}));
    EXPECT_TRUE(log_.Contains(
        R"([debug] Executing tool: Read params: {"list":["ftp://files.example/x"],"url":"see https://host.example/a/b now"})"));
    EXPECT_FALSE(log_.Contains("s3cret"));
    EXPECT_FALSE(log_.Contains("pass@"));
}

TEST_F(ToolRegistryGateTest, ApprovalAnsweredInsideTheEventHandler) {
    // The loop raises "agent.approval" once the wait is registered; a host that
    // answers inside its handler is heard and the call runs.
    ExecApprovalManager approvals(nullptr, std::chrono::seconds(10));
    std::vector<std::string> events;
    ToolContext ctx;
    ctx.workspace_dir = ws_.string();
    ctx.tool_call_id = "call-9";
    ctx.request_approval = [&](const ApprovalRequest& request) {
        return approvals.RequestApproval(request.tool_call_id, request.text, "s1", [&] {
            events.push_back("agent.approval:" + request.text);
            approvals.SetApprovalResponse(request.tool_call_id, ApprovalDecision::Approved);
        });
    };
    EXPECT_EQ(registry_->Execute(ctx, "Bash", json::object({{"command", "cat run.sh"}})),
              R"(Bash:{"command":"cat run.sh"})");
    EXPECT_EQ(events, std::vector<std::string>{"agent.approval:cat run.sh"});
}

TEST(ToolRegistry, RegistrationOrderAndReplacement) {
    test::CaptureLogger log;
    ToolRegistry registry(log.logger(), "/tmp");
    EXPECT_TRUE(log.Contains("[info] ToolRegistry initialized"));
    auto says = [](std::string text) { return [text](const ToolContext&, const json&) { return text; }; };
    registry.Register("A", "a", kObjectSchema, says("a1"));
    registry.Register("Skill", "skill", kObjectSchema, says("Skill"));
    registry.Register("B", "b", kObjectSchema, says("b"));
    registry.Register("A", "a2", kObjectSchema, says("a2"));
    registry.Register("skill", "lower", kObjectSchema, says("skill"));
    registry.RegisterExternal("mcp__srv__x", "ext", kObjectSchema, says("x"), true);
    EXPECT_TRUE(log.Contains("[info] Registered external tool: mcp__srv__x (user_response=false, deferred=true)"));

    std::vector<std::string> names;
    for (const auto& def : registry.GetToolDefinitions()) names.push_back(def.name + "=" + def.description);
    EXPECT_EQ(names, (std::vector<std::string>{"Skill=skill", "B=b", "A=a2", "skill=lower"}));

    ToolContext ctx;
    EXPECT_EQ(registry.Execute(ctx, "a", json::object()), "a2");
    // "SKILL" finds the first of the two in list order, with its own handler.
    auto [handler, def] = registry.FindTool("SKILL");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->name, "Skill");
    EXPECT_EQ(handler(ctx, json::object()), "Skill");
    EXPECT_FALSE(registry.FindTool("nothing").second.has_value());

    const auto deferred = registry.GetDeferredToolDefinitions();
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].name, "mcp__srv__x");
    EXPECT_FALSE(deferred[0].user_response);
}

TEST(ToolRegistry, ToolSearchDescriptionIsTheLiveDeferredListing) {
    ToolRegistry registry(nullptr, "/tmp");
    auto noop = [](const ToolContext&, const json&) { return std::string(); };
    registry.Register("ToolSearch", "placeholder", kObjectSchema, noop);
    const std::string closing = "(none)\n</available_deferred_tools>\n";
    std::string description = registry.GetToolDefinitions().at(0).description;
    EXPECT_EQ(description.rfind("Load tool schemas before invoking deferred tools.\n\nDeferred tools are NOT", 0), 0u);
    ASSERT_GE(description.size(), closing.size());
    EXPECT_EQ(description.substr(description.size() - closing.size()), closing);
    EXPECT_NE(description.find("\n\n<available_deferred_tools>\n(none)"), std::string::npos);

    registry.Register("BrowserClick", "Click an element", kObjectSchema, noop, false, true);
    registry.RegisterExternal("mcp__a__b", "Remote tool", kObjectSchema, noop, true);
    description = registry.GetToolDefinitions().at(0).description;
    EXPECT_NE(description.find("<available_deferred_tools>\nBrowserClick: Click an element\nmcp__a__b: Remote tool\n"
                               "</available_deferred_tools>\n"),
              std::string::npos);
    EXPECT_EQ(description, build_deferred_tool_listing(registry));
    // The stored definition keeps its own text.
    EXPECT_EQ(registry.FindTool("ToolSearch").second->description, "placeholder");
}

TEST(ToolRegistry, IsToolAllowed) {
    EXPECT_TRUE(ToolRegistry::IsToolAllowed("Bash", {}, false));
    EXPECT_TRUE(ToolRegistry::IsToolAllowed("Bash", {"*"}, false));
    EXPECT_FALSE(ToolRegistry::IsToolAllowed("Bash", {"*", "Read"}, false));
    EXPECT_FALSE(ToolRegistry::IsToolAllowed("bash", {"Bash"}, false));
    EXPECT_FALSE(ToolRegistry::IsToolAllowed("Agent", {"*"}, true));
    EXPECT_TRUE(ToolRegistry::IsToolAllowed("Agent", {"*"}, false));
    EXPECT_FALSE(ToolRegistry::IsToolAllowed("AskUserQuestion", {"AskUserQuestion"}, true));
}

ORVEX_THREADED_SUITE(ToolRegistryThreaded);
TEST(ToolRegistryThreaded, RegistrationWhileCallsRun) {
    ToolRegistry registry(nullptr, "/tmp");
    registry.Register("Echo", "v0", kObjectSchema, [](const ToolContext&, const json&) { return std::string("v0"); });
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 200; ++i) {
            const std::string v = "v" + std::to_string(i);
            registry.Register("Echo", v, kObjectSchema, [v](const ToolContext&, const json&) { return v; });
            registry.RegisterExternal("Ext" + std::to_string(i % 5), v, kObjectSchema,
                                      [](const ToolContext&, const json&) { return std::string(); }, i % 2 == 0);
        }
        done = true;
    });
    ToolContext ctx;
    int calls = 0;
    while (!done || calls == 0) {
        const std::string result = registry.Execute(ctx, "echo", json::object());
        EXPECT_EQ(result[0], 'v');
        EXPECT_FALSE(registry.GetToolDefinitions().empty());
        ++calls;
    }
    writer.join();
    EXPECT_EQ(registry.Execute(ctx, "Echo", json::object()), "v200");
}

}  // namespace
}  // namespace orvex
