// The turn exports against stand-in turn hooks: argument checks, session
// lookups, result records, decision mapping and exception mapping.
#include <gtest/gtest.h>

#include "capi/context.h"
#include "capi/turn_hooks.h"
#include "core/json_util.h"
#include "core/session_manager.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

ORVEX_THREADED_SUITE(SessionExportsTest);
// Each test gets a fresh context whose logger is replaced by the capture logger, plus one session
// "s" created before any test installs hooks.
class SessionExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = orvex_init((dir.path() / "base").c_str(), nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        // From here on every message lands in log, including those from the session creation
        // below.
        ctx->logger = log.logger();
        char* id = nullptr;
        ASSERT_EQ(orvex_session_create(ctx, "s", nullptr, &id), ORVEX_OK);
        session = id;
        orvex_free_string(id);
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
        }
    }

    // Replaces the context's hooks with an empty set; tests fill in only the members they
    // exercise, and the reference stays valid while ctx->turn_hooks holds the object.
    TurnHooks& InstallHooks() {
        ctx->turn_hooks = std::make_shared<TurnHooks>();
        return *ctx->turn_hooks;
    }

    test::TempDir dir;
    test::CaptureLogger log;
    orvex_context* ctx = nullptr;
    std::string session;
};

TEST_F(SessionExportsTest, WithoutTurnHooksTheTurnExportsAnswerAsForAMissingAgent) {
    // With no hooks, the four turn exports refuse and log once each, hence the count of 4, while
    // stop_all still returns OK with a debug line.
    ctx->turn_hooks.reset();
    orvex_message_result_t result{};
    EXPECT_EQ(orvex_session_process_message(ctx, session.c_str(), "hi", "p/m", nullptr, nullptr, &result),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_stop(ctx, session.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_set_approval(ctx, session.c_str(), "c", 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_set_tool_user_response(ctx, session.c_str(), "c", "r"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.Count("[error] SDK Error: Agent or session manager not initialized"), 4u);
    EXPECT_EQ(orvex_session_stop_all(ctx), ORVEX_OK);
    EXPECT_TRUE(log.Contains("[debug] Agent stop requested for all sessions and all agents"));
    EXPECT_EQ(result.text, nullptr);
}

TEST_F(SessionExportsTest, ProcessMessageFillsTheRecord) {
    std::vector<std::string> calls;
    auto& hooks = InstallHooks();
    // Joins the arguments with '|'; a null expert or system arrives as an empty string, as the
    // expected calls below show.
    hooks.process_message = [&](const std::string& id, const std::string& message, const std::string& model,
                                const std::string& expert, const std::string& system) {
        calls.push_back(id + "|" + message + "|" + model + "|" + expert + "|" + system);
        auto answer = std::make_shared<AssistantMessage>("", "incomplete");
        // Only text blocks reach result.text: "a" followed by the second text block, with the
        // thinking block dropped.
        answer->content = {ContentBlock::Text("a"), ContentBlock::Thinking("x"), ContentBlock::Text("b\xc3\xa9")};
        // The third field of Usage is what becomes total_tokens (42 below); without usage the
        // first turn reports 0.
        if (message == "usage") answer->usage = Usage{1, 2, 42, 0};
        return answer;
    };

    orvex_message_result_t result{};
    // nullptr for expert and "" for system both reach the hook as empty strings.
    ASSERT_EQ(orvex_session_process_message(ctx, session.c_str(), "hi", "p/m", nullptr, "", &result), ORVEX_OK);
    EXPECT_STREQ(result.text, "ab\xc3\xa9");
    EXPECT_STREQ(result.session_id, session.c_str());
    EXPECT_EQ(result.total_tokens, 0);
    EXPECT_STREQ(result.status, "incomplete");
    // Each of the three strings in the record is freed on its own.
    for (char* text : {result.text, result.session_id, result.status}) orvex_free_string(text);

    // An empty model is passed through to the hook as "" rather than refused.
    ASSERT_EQ(orvex_session_process_message(ctx, session.c_str(), "usage", "", "exp", "sys", &result), ORVEX_OK);
    EXPECT_EQ(result.total_tokens, 42);
    for (char* text : {result.text, result.session_id, result.status}) orvex_free_string(text);
    EXPECT_EQ(calls, (std::vector<std::string>{session + "|hi|p/m||", session + "|usage||exp|sys"}));
    EXPECT_TRUE(log.Contains("[debug] Message processed in session: " + session));

    // Unknown ids never reach the agent.
    orvex_message_result_t untouched{nullptr, nullptr, 9, nullptr};
    EXPECT_EQ(orvex_session_process_message(ctx, "ghost", "hi", "p/m", nullptr, nullptr, &untouched),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: Session not found: ghost"));
    // Still two: the unknown id was refused before the hook ran.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(untouched.total_tokens, 9);
}

TEST_F(SessionExportsTest, ModelAndExpertIdMustBeUtf8) {
    // Both are stored with the session; a bad one would break every later listing.
    int calls = 0;
    InstallHooks().process_message = [&](auto&&...) -> std::shared_ptr<AssistantMessage> {
        ++calls;
        return std::make_shared<AssistantMessage>("", "complete");
    };
    orvex_message_result_t result{};
    EXPECT_EQ(orvex_session_process_message(ctx, session.c_str(), "hi", "bad\xff", nullptr, nullptr, &result),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_process_message(ctx, session.c_str(), "hi", "p/m", "\xfe", nullptr, &result),
              ORVEX_ERR_INVALID_ARGUMENT);
    // Zero hook calls shows both refusals happen before the turn starts; the listing below still
    // succeeds.
    EXPECT_EQ(calls, 0);
    char* list = nullptr;
    ASSERT_EQ(orvex_session_list(ctx, &list), ORVEX_OK);
    orvex_free_string(list);
}

TEST_F(SessionExportsTest, ExceptionsMapPerExport) {
    auto& hooks = InstallHooks();
    // The result code depends on both the export and the exception type: runtime_error gives
    // ORVEX_ERR_SESSION from a turn but ORVEX_ERR_INTERNAL from stop, and invalid_argument gives
    // ORVEX_ERR_INVALID_ARGUMENT; each message is logged after "SDK Error: ".
    hooks.process_message = [](auto&&...) -> std::shared_ptr<AssistantMessage> {
        throw std::runtime_error("No model configured");
    };
    hooks.stop_session = [](const std::string&) { throw std::runtime_error("stop broke"); };
    hooks.set_tool_user_response = [](auto&&...) -> bool { throw std::invalid_argument("bad answer"); };

    orvex_message_result_t result{};
    EXPECT_EQ(orvex_session_process_message(ctx, session.c_str(), "hi", "", nullptr, nullptr, &result),
              ORVEX_ERR_SESSION);
    EXPECT_TRUE(log.Contains("[error] SDK Error: No model configured"));
    EXPECT_EQ(orvex_session_stop(ctx, session.c_str()), ORVEX_ERR_INTERNAL);
    EXPECT_TRUE(log.Contains("[error] SDK Error: stop broke"));
    EXPECT_EQ(orvex_session_set_tool_user_response(ctx, session.c_str(), "c", "r"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: bad answer"));
}

TEST_F(SessionExportsTest, StopAndStopAll) {
    std::vector<std::string> stopped;
    auto& hooks = InstallHooks();
    hooks.stop_session = [&](const std::string& id) {
        // Thrown as a session disappearing between listing and stopping.
        if (id == "vanished") throw std::invalid_argument("Session not found: vanished");
        stopped.push_back(id);
    };
    // stop_all walks this list, so "vanished" sits between two sessions that must still be
    // stopped.
    hooks.running_sessions = [] { return std::vector<std::string>{"one", "vanished", "two"}; };

    EXPECT_EQ(orvex_session_stop(ctx, session.c_str()), ORVEX_OK);
    EXPECT_TRUE(log.Contains("[debug] Agent stopped by session id: " + session));
    // "ghost" is refused before the hook, so it never appears in stopped.
    EXPECT_EQ(orvex_session_stop(ctx, "ghost"), ORVEX_ERR_INVALID_ARGUMENT);

    // A session that disappeared does not keep the later ones running.
    EXPECT_EQ(orvex_session_stop_all(ctx), ORVEX_OK);
    // The fixture's session comes from the single stop above; "vanished" is missing because its
    // hook threw, and "two" follows it anyway.
    EXPECT_EQ(stopped, (std::vector<std::string>{session, "one", "two"}));
    EXPECT_TRUE(log.Contains("[info] Agent stop requested for all sessions"));
}

TEST_F(SessionExportsTest, ApprovalsAndUserResponses) {
    std::vector<std::pair<std::string, ApprovalDecision>> decisions;
    std::vector<std::string> responses;
    auto& hooks = InstallHooks();
    hooks.set_approval = [&](const std::string&, const std::string& call, ApprovalDecision decision) {
        decisions.emplace_back(call, decision);
        // Returning false for "stale" makes the export refuse and log the missing pending request.
        return call != "stale";
    };
    hooks.set_tool_user_response = [&](const std::string&, const std::string& call, const std::string& text) {
        responses.push_back(call + "=" + text);
        return call != "stale";
    };

    // Only 0, 1 and 2 have their own decisions; every other value, including negatives, maps to
    // Denied.
    const std::vector<std::pair<int, ApprovalDecision>> mapping = {{0, ApprovalDecision::Approved},
                                                                   {1, ApprovalDecision::Denied},
                                                                   {2, ApprovalDecision::Timeout},
                                                                   {3, ApprovalDecision::Denied},
                                                                   {5, ApprovalDecision::Denied},
                                                                   {-1, ApprovalDecision::Denied}};
    for (const auto& [host, decision] : mapping) {
        // The id carries the host value, so decisions.back() can be matched against this row.
        const std::string call = "c" + std::to_string(host);
        EXPECT_EQ(orvex_session_set_approval(ctx, session.c_str(), call.c_str(), host), ORVEX_OK);
        EXPECT_EQ(decisions.back(), std::make_pair(call, decision));
    }
    EXPECT_TRUE(log.Contains("[debug] Approval response set for session: " + session + ", tool_call_id: c0"));
    EXPECT_EQ(orvex_session_set_approval(ctx, session.c_str(), "stale", 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: No pending approval request for tool_call_id stale"));
    const size_t seen = decisions.size();
    // An unknown session is refused before the hook, so decisions does not grow.
    EXPECT_EQ(orvex_session_set_approval(ctx, "ghost", "c", 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(decisions.size(), seen);

    EXPECT_EQ(orvex_session_set_tool_user_response(ctx, session.c_str(), "q1", "yes"), ORVEX_OK);
    EXPECT_TRUE(log.Contains("[debug] Tool response set for session: " + session + ", tool_call_id: q1"));
    EXPECT_EQ(orvex_session_set_tool_user_response(ctx, session.c_str(), "stale", "x"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: No pending tool user input request for tool_call_id stale"));
    EXPECT_EQ(orvex_session_set_tool_user_response(ctx, "ghost", "q1", "x"), ORVEX_ERR_INVALID_ARGUMENT);
    // "ghost" never reached the hook, while "stale" did and was then refused.
    EXPECT_EQ(responses, (std::vector<std::string>{"q1=yes", "stale=x"}));
}

TEST_F(SessionExportsTest, AgentHidesSessionsFromTheList) {
    char* other = nullptr;
    ASSERT_EQ(orvex_session_create(ctx, "run", nullptr, &other), ORVEX_OK);
    const std::string hidden = other;
    orvex_free_string(other);
    // hides_session receives each listed id; only the matching one is left out, so the list keeps
    // the fixture's session alone.
    InstallHooks().hides_session = [&](std::string_view id) { return id == hidden; };
    char* json = nullptr;
    ASSERT_EQ(orvex_session_list(ctx, &json), ORVEX_OK);
    const auto listed = nlohmann::json::parse(json)["sessions"];
    orvex_free_string(json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["sessionId"], session);
}

TEST_F(SessionExportsTest, ListDocumentMatchesTheJsonWriter) {
    // No hooks means no session is hidden, so the listing holds every stored session.
    ctx->turn_hooks.reset();
    // Titles with quotes, backslashes, control bytes, DEL and an empty title, each of which the
    // writer must escape or keep exactly.
    const std::vector<std::string> titles = {"q\"uote\\", "tab\t\x01\n", "h\xc3\xa9 \xe4\xb8\x96", "\x7f", ""};
    for (const auto& title : titles) {
        char* id = nullptr;
        ASSERT_EQ(orvex_session_create(ctx, title.c_str(), (dir.path() / "w\"s").c_str(), &id), ORVEX_OK);
        orvex_free_string(id);
    }
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& info : ctx->session_manager->ListSessions()) {
        // nlohmann objects keep keys sorted, so this order does not matter; the array follows
        // ListSessions' order, and the comparison requires the export to list in that same order.
        expected.push_back({{"displayName", info.title}, {"expertId", info.expert_id}, {"model", info.model},
                            {"sessionId", info.id}, {"status", info.status}, {"updatedAt", info.updated_at},
                            {"workspaceDir", info.cwd.string()}});
    }
    char* json = nullptr;
    ASSERT_EQ(orvex_session_list(ctx, &json), ORVEX_OK);
    EXPECT_EQ(json, DumpJson({{"sessions", expected}}));
    orvex_free_string(json);

    // Text that is not UTF-8 never gets in, so listing keeps working.
    char* id = nullptr;
    EXPECT_EQ(orvex_session_create(ctx, "bad \xff", nullptr, &id), ORVEX_ERR_INVALID_ARGUMENT);
    // The workspace bytes are refused too, not just the title.
    EXPECT_EQ(orvex_session_create(ctx, "ok", (dir.path() / "\xc3(").c_str(), &id), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_rename(ctx, session.c_str(), "\xc0\xaf"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: Display name is not valid UTF-8"));
    EXPECT_TRUE(log.Contains("[error] SDK Error: Workspace directory is not valid UTF-8"));
    // id stays null because every creation above was refused.
    EXPECT_EQ(id, nullptr);
    ASSERT_EQ(orvex_session_list(ctx, &json), ORVEX_OK);
    orvex_free_string(json);
}

TEST_F(SessionExportsTest, RelativeWorkspaceLiesUnderTheBaseDirectory) {
    char* id = nullptr;
    // A relative workspace resolves under the base directory: "projects/p1" becomes
    // base/projects/p1 and is created.
    ASSERT_EQ(orvex_session_create(ctx, "rel", "projects/p1", &id), ORVEX_OK);
    const std::string session_id = id;
    orvex_free_string(id);
    const std::filesystem::path expected = dir.path() / "base" / "projects" / "p1";
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    bool found = false;
    for (const auto& info : ctx->session_manager->ListSessions()) {
        if (info.id != session_id) continue;
        found = true;
        EXPECT_EQ(info.cwd, expected);
    }
    EXPECT_TRUE(found);
}

TEST_F(SessionExportsTest, WithoutMainAgentSessionExportsRefuse) {
    // Moving the agent out makes the four session exports refuse with "Agent not initialized", and
    // the listing refuses with a separate message.
    auto agent = std::move(ctx->main_agent);
    char* out = nullptr;
    EXPECT_EQ(orvex_session_create(ctx, nullptr, nullptr, &out), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_destroy(ctx, session.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_rename(ctx, session.c_str(), "n"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_get_history(ctx, session.c_str(), 0, &out), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.Count("[error] SDK Error: Agent not initialized"), 4u);
    EXPECT_EQ(orvex_session_list(ctx, &out), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("[error] SDK Error: Session manager not initialized"));
    EXPECT_EQ(orvex_session_stop_all(ctx), ORVEX_OK);
    EXPECT_EQ(out, nullptr);
    // Put back so TearDown frees a complete context.
    ctx->main_agent = std::move(agent);
}

}  // namespace
}  // namespace orvex
