// The engine's log, as a host that keeps it in a file sees it: a turn whose
// model gives its tool calls ids and names with escape sequences, line
// breaks, C1 and bidirectional controls leaves a file of whole log lines,
// none started by the model and none holding a control raw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_encoding.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
namespace chat = test::chat;

// Whether `line` holds a byte that is not UTF-8 or a character that moves the
// cursor, breaks the line or turns the text around it.
bool HoldsRawControl(const std::string& line) {
    for (size_t pos = 0; pos < line.size();) {
        const char32_t code = DecodeUtf8At(line, pos);
        if (code == kInvalidUtf8 || IsDisplayControl(code)) return true;
    }
    return false;
}

// Standard error goes to a file for the life of the test, as a host that
// keeps the engine's log does (the logger is made at orvex_init and writes
// to descriptor 2).
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StderrToFile() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

ORVEX_THREADED_TEST(LogEscaping, TheModelsIdsAndNamesCannotForgeOrDriveTheLog);
TEST(LogEscaping, TheModelsIdsAndNamesCannotForgeOrDriveTheLog) {
    test::TempDir dir;
    test::ScriptedLlmServer server;
    const std::string log_path = (dir.path() / "engine.log").string();
    const std::string outside = (dir.path().parent_path() / "orvex-outside" / "x.txt").string();
    const std::string forged = "\n[2025-01-31 12:00:00.000] [info] forged";
    const std::string approval_id =
        "call\x1b[2J\xC2\x9B"
        "31m\xE2\x80\xAE" +
        forged;
    const std::string unknown_id = "call2\r" + forged;
    const std::string unknown_tool = "Nope\x1b]0;title\x07" + forged;
    server.Enqueue(chat::StreamToolCalls(
        {{approval_id, "Write", {{"path", outside}}}, {unknown_id, unknown_tool, {{"x", "\x1b[2J"}}}}));
    server.Enqueue(chat::StreamText("done"));

    std::vector<std::string> ids_seen;
    {
        StderrToFile redirect(log_path);
        orvex_context* ctx = orvex_init((dir.path() / "base").string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        test::ConfigureScriptedModels(ctx, server.BaseUrl(), {"m1"});
        const std::string session = test::CreateSession(ctx, "log");
        test::EventRecorder events;
        events.Install(ctx);
        // Denied inside the handler: the wait is registered before the event.
        events.SetHook([&](const test::EventRecorder::Event& e) {
            if (e.type != "agent.approval") return;
            const std::string id = e.data.value("tool_call_id", std::string());
            ids_seen.push_back(id);
            EXPECT_EQ(orvex_session_set_approval(ctx, session.c_str(), id.c_str(), 1), ORVEX_OK);
        });
        const test::TurnOutcome out = test::ProcessMessage(ctx, session, "go", "openai/m1");
        events.SetHook(nullptr);
        EXPECT_EQ(out.status, "complete");
        // An answer for a wait that is over is refused, and logged as refused.
        EXPECT_EQ(orvex_session_set_approval(ctx, session.c_str(), approval_id.c_str(), 0), ORVEX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
    }
    ASSERT_EQ(ids_seen, std::vector<std::string>{approval_id});

    std::ifstream in(log_path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t start = 0; start < log.size();) {
        const size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Every line is the engine's own ("[SDK] " lines go to standard output).
        EXPECT_EQ(line.rfind("[20", 0), 0u);
        EXPECT_FALSE(HoldsRawControl(line));
    }
    const auto logged = [&](const std::string& text) {
        return log.find(text) != std::string::npos;
    };
    const std::string shown_id = "call\\x1b[2J\\u009b31m\\u202e\\x0a[2025-01-31 12:00:00.000] [info] forged";
    EXPECT_TRUE(logged("[info] Approval requested for command: tool:Write path:" + outside));
    EXPECT_TRUE(logged("tool_call_id=" + shown_id + ")"));
    EXPECT_TRUE(logged("[info] Approval response set for tool_call_id " + shown_id + ": denied"));
    EXPECT_TRUE(logged("[info] Approval response received for tool_call_id " + shown_id + ": denied"));
    EXPECT_TRUE(logged("[info] Approval resolved for tool_call_id " + shown_id + " (session "));
    EXPECT_TRUE(logged("[warning] SetApprovalResponse: No pending approval request for tool_call_id " + shown_id));
    EXPECT_TRUE(logged("[error] SDK Error: No pending approval request for tool_call_id " + shown_id));
    EXPECT_TRUE(logged("[error] Tool execution failed: Tool not found: Nope\\x1b]0;title\\x07\\x0a[2025-01-31"));
    EXPECT_EQ(log.find(forged), std::string::npos);
}

}  // namespace
}  // namespace orvex
