// A whole turn through the C interface in which the scripted model drives
// the browser: DeferExecuteTool runs browser_navigate, the request reaches a
// fake native host on the library's own socket, and its answer is the tool
// result the model sees next.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "browser/browser_messages.h"
#include "browser/browser_test_util.h"
#include "orvex_c.h"
#include "platform/unix_socket.h"
#include "support/scoped_env.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace chat = test::chat;

ORVEX_THREADED_SUITE(BrowserTurn);
TEST(BrowserTurn, ThreadedModelNavigatesThroughDeferExecuteTool) {
    test::TempDir dir;
    test::ScopedEnv env;
    // The process-wide bridge serves its pipe in this test's own directory.
    env.Set(kPipeDirOverrideEnv, dir.path().string());
    test::ScriptedLlmServer server;
    const json call = {{"toolName", "browser_navigate"}, {"params", {{"url", "https://example.com"}, {"tabId", 4}}}};
    server.Enqueue(chat::StreamToolCalls({{"c1", "DeferExecuteTool", call}}));
    server.Enqueue(chat::StreamText("Opened it."));

    orvex_context* ctx = orvex_init((dir.path() / "base").string().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    test::EventRecorder events;
    events.Install(ctx);
    test::ConfigureScriptedModels(ctx, server.BaseUrl(), {"m1"});
    const std::string session = test::CreateSession(ctx, "browser");

    test::RawPeer host(PipeSocketPath(kBrowserPipeName));
    ASSERT_TRUE(host.connected());
    // An ordinary first line makes it the native host as soon as it is read;
    // the pause is margin for a loaded machine.
    host.SendLine({{"type", "heartbeat"}});
    std::this_thread::sleep_for(700ms);
    json request;
    std::thread extension([&] {
        auto message = host.ReadMessage(20s);
        if (!message) return;
        request = *message;
        host.SendLine({{"id", (*message)["id"]}, {"result", "Navigated to https://example.com"}, {"type", "tool_response"}});
    });
    const test::TurnOutcome out = test::ProcessMessage(ctx, session, "open example.com", "openai/m1");
    extension.join();

    EXPECT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "complete");
    EXPECT_EQ(out.text, "Opened it.");
    EXPECT_EQ(request, json({{"args", {{"url", "https://example.com"}, {"tabId", 4}}},
                             {"id", "1"},
                             {"tool", "browser_navigate"},
                             {"type", "tool_request"}}));
    auto result = events.WaitFor([](const auto& e) { return e.type == "agent.tool_result"; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data["content"], "Navigated to https://example.com");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_NE(server.Requests()[1].body.find("Navigated to https://example.com"), std::string::npos);
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
}

}  // namespace
}  // namespace orvex
