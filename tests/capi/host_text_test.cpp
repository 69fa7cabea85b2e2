// Text from the host that is not UTF-8, given to every export of liborvex_c
// that takes text: each refuses it with ORVEX_ERR_INVALID_ARGUMENT, nothing
// is stored, and an ordinary turn runs afterwards with every event valid
// UTF-8 JSON. A question keeps waiting for an answer that is UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/context.h"
#include "core/text_encoding.h"
#include "orvex_c.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
namespace chat = test::chat;

// Model id used for turns and for the automation added in SetUp; the part after the slash matches
// the only model, "m1", that SetUp registers against the scripted server.
constexpr const char* kModel = "openai/m1";

// One byte string that fails the UTF-8 check; name only labels the case in traces, while bytes is
// what gets passed to the export or put into a path.
struct BadText {
    const char* name;
    std::string bytes;
};

// Function-local static, so the three cases are built once and shared by all three tests; adding a
// case here widens every test that loops over it.
const std::vector<BadText>& BadTexts() {
    static const std::vector<BadText> texts = {
        {"latin1", "caf\xe9"},
        {"lone_continuation", "a\x80z"},
        {"cut_sequence", "ab\xe2\x82"},
    };
    return texts;
}

ORVEX_THREADED_SUITE(HostTextTest);
// Each test gets a fresh context under its own temporary base, with the log captured, every event
// recorded, the scripted server configured as the model provider, one session and one automation
// already stored, so a refused call has stored data it could have changed.
class HostTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = orvex_init(Base().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        // The sink goes on before the remaining setup calls, so anything they log is captured;
        // each check clears it first.
        ctx_->logger->sinks().push_back(log_);
        events_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1"});
        session_ = test::CreateSession(ctx_, "kept");
        char* id = nullptr;
        // The automation exists so that State covers a stored automation and so that the update
        // case in the refusal test has a real id to aim at.
        ASSERT_EQ(orvex_automation_add(ctx_, "daily", "0 0 9 * * *", "report", kModel, "ws", &id), ORVEX_OK);
        // Copied into a std::string before the library's string is released on the next line.
        automation_ = id;
        orvex_free_string(id);
    }
    void TearDown() override {
        // ctx_ can be null when SetUp's first ASSERT failed, so free only a context that was made.
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    std::filesystem::path Base() const { return dir_.path() / "base"; }

    // Returns the listing text, or an empty string if the out pointer stayed null, and frees the
    // library's string; a failed call only records the failure, so State still returns something
    // to compare.
    std::string Take(orvex_result_t (*list)(orvex_context*, char**)) {
        char* out = nullptr;
        EXPECT_EQ(list(ctx_, &out), ORVEX_OK);
        std::string text = out ? out : "";
        orvex_free_string(out);
        return text;
    }

    // Everything a refused call could have changed.
    std::string State() {
        // History of the kept session, then the session list, the automation list and the
        // automation sessions, concatenated; any store change a refused call made shows up as a
        // difference from the snapshot.
        char* history = nullptr;
        EXPECT_EQ(orvex_session_get_history(ctx_, session_.c_str(), 0, &history), ORVEX_OK);
        std::string state = history ? history : "";
        orvex_free_string(history);
        return state + Take(orvex_session_list) + Take(orvex_automation_list) + Take(orvex_automation_list_sessions);
    }

    // Declared first, so the temporary directory is made before the server and the context and
    // removed after them.
    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    std::shared_ptr<test::CaptureSink> log_ = std::make_shared<test::CaptureSink>();
    orvex_context* ctx_ = nullptr;
    std::string session_;
    std::string automation_;
    // Every event parses as JSON, which takes UTF-8 only.
    test::EventRecorder events_;
};

// One export given one bad text in one place.
struct Call {
    // run puts the bad bytes into exactly one argument of one export, with every other argument
    // valid, so the refusal can only come from that argument; an export with several text
    // arguments gets one entry per argument.
    const char* name;
    std::function<orvex_result_t(const char* bad)> run;
};

TEST_F(HostTextTest, EveryExportRefusesTextThatIsNotUtf8AndChangesNothing) {
    const char* s = session_.c_str();
    const char* a = automation_.c_str();
    // Zeroed so the later check on result.text shows that no refused turn filled the record.
    orvex_message_result_t result{nullptr, nullptr, 0, nullptr};
    // Shared by every export that writes a string; it stays null only if none of them wrote one.
    char* out = nullptr;
    // A provider or server document carrying the text inside a string.
    const auto config = [&](const char* bad) {
        // The document is otherwise well-formed JSON with the bad bytes inside the apiKey string,
        // so the encoding is the only fault.
        return R"({"id":"openai","baseUrl":"http://127.0.0.1:9/v1","apiKey":")" + std::string(bad) +
               R"(","models":[{"id":"m1"}]})";
    };
    // Same shape for a service document, with the bytes inside auth_token.
    const auto service = [](const char* bad) {
        return R"({"name":"srv","url":"http://127.0.0.1:9/mcp","auth_token":")" + std::string(bad) + R"("})";
    };
    const std::vector<Call> calls = {
        {"set_model_config", [&](const char* bad) { return orvex_set_model_config(ctx_, config(bad).c_str()); }},
        {"mcp_register_service", [&](const char* bad) { return orvex_mcp_register_service(ctx_, service(bad).c_str()); }},
        {"python version", [&](const char* bad) { return orvex_set_python_binary(ctx_, 2, bad, nullptr, nullptr); }},
        {"python path", [&](const char* bad) { return orvex_set_python_binary(ctx_, 0, nullptr, bad, nullptr); }},
        {"python venv", [&](const char* bad) { return orvex_set_python_binary(ctx_, 0, nullptr, nullptr, bad); }},
        {"node path", [&](const char* bad) { return orvex_set_node_binary(ctx_, 2, "20", bad, nullptr); }},
        {"node workspace", [&](const char* bad) { return orvex_set_node_binary(ctx_, 0, nullptr, nullptr, bad); }},
        {"create name", [&](const char* bad) { return orvex_session_create(ctx_, bad, nullptr, &out); }},
        {"create workspace", [&](const char* bad) { return orvex_session_create(ctx_, "x", bad, &out); }},
        {"destroy", [&](const char* bad) { return orvex_session_destroy(ctx_, bad); }},
        {"rename name", [&](const char* bad) { return orvex_session_rename(ctx_, s, bad); }},
        {"rename id", [&](const char* bad) { return orvex_session_rename(ctx_, bad, "x"); }},
        {"get_history", [&](const char* bad) { return orvex_session_get_history(ctx_, bad, 0, &out); }},
        {"message", [&](const char* bad) { return orvex_session_process_message(ctx_, s, bad, kModel, nullptr, nullptr, &result); }},
        {"model", [&](const char* bad) { return orvex_session_process_message(ctx_, s, "hi", bad, nullptr, nullptr, &result); }},
        {"expert", [&](const char* bad) { return orvex_session_process_message(ctx_, s, "hi", kModel, bad, nullptr, &result); }},
        {"system", [&](const char* bad) { return orvex_session_process_message(ctx_, s, "hi", kModel, nullptr, bad, &result); }},
        {"turn session", [&](const char* bad) { return orvex_session_process_message(ctx_, bad, "hi", kModel, nullptr, nullptr, &result); }},
        {"stop", [&](const char* bad) { return orvex_session_stop(ctx_, bad); }},
        {"approval session", [&](const char* bad) { return orvex_session_set_approval(ctx_, bad, "c", 0); }},
        {"approval call", [&](const char* bad) { return orvex_session_set_approval(ctx_, s, bad, 0); }},
        {"response call", [&](const char* bad) { return orvex_session_set_tool_user_response(ctx_, s, bad, "r"); }},
        {"response", [&](const char* bad) { return orvex_session_set_tool_user_response(ctx_, s, "c", bad); }},
        {"automation name", [&](const char* bad) { return orvex_automation_add(ctx_, bad, "0 0 9 * * *", "p", nullptr, "ws", &out); }},
        {"automation schedule", [&](const char* bad) { return orvex_automation_add(ctx_, "n", bad, "p", nullptr, "ws", &out); }},
        {"automation prompt", [&](const char* bad) { return orvex_automation_add(ctx_, "n", "0 0 9 * * *", bad, nullptr, "ws", &out); }},
        {"automation model", [&](const char* bad) { return orvex_automation_add(ctx_, "n", "0 0 9 * * *", "p", bad, "ws", &out); }},
        {"automation workspace", [&](const char* bad) { return orvex_automation_add(ctx_, "n", "0 0 9 * * *", "p", nullptr, bad, &out); }},
        {"automation remove", [&](const char* bad) { return orvex_automation_remove(ctx_, bad); }},
        {"automation update id", [&](const char* bad) { return orvex_automation_update(ctx_, bad, "n", nullptr, nullptr, nullptr, nullptr, true); }},
        {"automation update prompt", [&](const char* bad) { return orvex_automation_update(ctx_, a, nullptr, nullptr, bad, nullptr, nullptr, false); }},
    };
    // Snapshot taken after SetUp, so only the refused calls below could change it.
    const std::string before = State();
    const size_t events_before = events_.Events().size();
    // Three texts times 31 entries gives 93 refused calls, each checked on its own.
    for (const BadText& text : BadTexts()) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.name) + " " + text.name);
            // Cleared per call, so the one-line check sees only this call's output.
            log_->Clear();
            EXPECT_EQ(call.run(text.bytes.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
            // The log names what was refused and never shows its bytes.
            const auto lines = log_->Lines();
            // ASSERT ends the test at the first call that logs nothing or several lines, before
            // lines[0] is read.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(" is not valid UTF-8"), std::string::npos) << lines[0];
            // The line can only be valid UTF-8 if the refused bytes were not copied into it raw.
            EXPECT_TRUE(IsValidUtf8(lines[0]));
        }
    }
    // An escaped lone surrogate names no character: a document holding one
    // is text that is not UTF-8 too. A whole pair is a character.
    for (const char* bad : {R"(\ud800)", R"(\udc00x)", R"(\ud800\u0041)"}) {
        SCOPED_TRACE(bad);
        // These escapes are plain ASCII text, so the bytes pass the UTF-8 check; entries 0 and 1
        // are the two document exports, and the refusal must come from decoding the escapes inside
        // the document.
        EXPECT_EQ(calls[0].run(bad), ORVEX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(calls[1].run(bad), ORVEX_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(result.text, nullptr);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(events_.Events().size(), events_before);
    // No refused turn got as far as a request to the model server.
    EXPECT_EQ(server_.RequestCount(), 0u);

    // Neither the provider nor a runtime changed: a turn runs as before.
    server_.Enqueue(chat::StreamText("still fine"));
    const test::TurnOutcome turn = test::ProcessMessage(ctx_, session_, "hello", kModel);
    EXPECT_EQ(turn.rc, ORVEX_OK);
    EXPECT_EQ(turn.status, "complete");
    EXPECT_EQ(turn.text, "still fine");
    ASSERT_EQ(server_.RequestCount(), 1u);
    // Exactly two messages in the one request means no refused turn left a message in the
    // session's history.
    EXPECT_EQ(server_.Requests()[0].Json()["messages"].size(), 2u);
}

TEST_F(HostTextTest, APathThatIsNotUtf8FailsStartUpAndMakesNothing) {
    for (const BadText& text : BadTexts()) {
        SCOPED_TRACE(text.name);
        // The bad path is "other-" followed by the bad bytes; good is the same folder without
        // them.
        const std::string bad = (dir_.path() / ("other-" + text.bytes)).string();
        const std::string good = (dir_.path() / "other").string();
        // Each of the three path arguments is made bad in turn, with the base good in the second
        // and third calls.
        EXPECT_EQ(orvex_init(bad.c_str(), nullptr, nullptr), nullptr);
        EXPECT_EQ(orvex_init(good.c_str(), bad.c_str(), nullptr), nullptr);
        EXPECT_EQ(orvex_init(good.c_str(), nullptr, (bad + "/orvex.db").c_str()), nullptr);
        EXPECT_FALSE(std::filesystem::exists(bad));
        // The good base is not created either, so start-up checks every path before making any
        // directory.
        EXPECT_FALSE(std::filesystem::exists(good));
    }
}

TEST_F(HostTextTest, AnAnswerThatIsNotUtf8LeavesTheQuestionWaiting) {
    const json option_a = {{"label", "A"}, {"description", "a"}};
    const json option_b = {{"label", "B"}, {"description", "b"}};
    // The first scripted reply is a call to AskUserQuestion with id ask1, the second the text for
    // the follow-up request after the answer.
    const json question = {{"question", "Which?"}, {"header", "Pick"}, {"options", {option_a, option_b}}, {"multiSelect", false}};
    server_.Enqueue(chat::StreamToolCalls({{"ask1", "AskUserQuestion", {{"questions", {question}}}}}));
    server_.Enqueue(chat::StreamText("thanks"));
    std::vector<orvex_result_t> answers;
    // The hook runs on each recorded event during the turn; only the tool call that needs a user
    // response triggers answers, so all of them are given while the turn waits on ask1: the three
    // bad ones first, then "B".
    events_.SetHook([&](const test::EventRecorder::Event& e) {
        if (e.type != "agent.tool_call" || !e.data.value("need_user_response", false)) return;
        for (const BadText& text : BadTexts()) {
            answers.push_back(orvex_session_set_tool_user_response(ctx_, session_.c_str(), "ask1", text.bytes.c_str()));
        }
        answers.push_back(orvex_session_set_tool_user_response(ctx_, session_.c_str(), "ask1", "B"));
    });
    const test::TurnOutcome turn = test::ProcessMessage(ctx_, session_, "ask me", kModel);
    // Cleared before answers goes out of scope, since the hook captures it by reference.
    events_.SetHook(nullptr);
    EXPECT_EQ(turn.status, "complete");
    // Order matters: each bad answer is refused, and the question still accepts the valid one
    // afterwards.
    EXPECT_EQ(answers, (std::vector<orvex_result_t>{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INVALID_ARGUMENT,
                                                     ORVEX_ERR_INVALID_ARGUMENT, ORVEX_OK}));
    bool answered = false;
    for (const auto& e : events_.Events()) {
        // Overwritten on each tool result, so answered reflects the last one.
        if (e.type == "agent.tool_result") answered = e.data["content"] == "B";
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace orvex
