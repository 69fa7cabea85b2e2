// AskUserQuestion (answered by the host from another thread) and ShowCard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/tool_user_response_manager.h"
#include "support/capture_logger.h"
#include "tools/interaction_tools.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using test::CaptureLogger;

// Fixture for the interaction tools. The constructor registers them, AskingContext routes each
// user-input request into responses_, and AnswerLater plays the host on another thread. log_ is
// declared first, so it exists before registry_ and responses_ are built from its logger.
class InteractionToolsTest : public ::testing::Test {
protected:
    // Registering in the constructor gives every test the same two tools.
    InteractionToolsTest() : registry_(log_.logger(), std::filesystem::temp_directory_path()) {
        RegisterInteractionTools(registry_);
    }

    // A context whose user-input callback waits in a real response manager,
    // as a turn's loop does.
    ToolRegistry::ToolContext AskingContext(const std::string& call_id) {
        // Only what the user-input path reads is set. Other fields keep their defaults.
        ToolRegistry::ToolContext context;
        context.session_id = "session-1";
        context.tool_call_id = call_id;
        context.is_cancelled = [this] { return cancelled_.load(); };
        // The callback captures its own copy of is_cancelled, so the wait in responses_ checks
        // cancelled_, which other threads may set.
        context.request_user_input = [this, cancelled = context.is_cancelled](const std::string& tool,
                                                                             const std::string& id) {
            return responses_.WaitForResponse(id, tool, "session-1", cancelled);
        };
        return context;
    }

    // The host's side: answers once the wait is registered.
    std::thread AnswerLater(const std::string& call_id, const std::string& answer) {
        // Polls every 2 ms, for up to 15 seconds, until the call's wait is registered, so that the
        // answer goes to a waiting call. answered_ records whether SetToolResponse took it.
        return std::thread([this, call_id, answer] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!responses_.HasPending(call_id) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            answered_ = responses_.SetToolResponse(call_id, answer);
        });
    }

    CaptureLogger log_;
    ToolRegistry registry_;
    ToolUserResponseManager responses_{log_.logger(), std::chrono::milliseconds(20)};
    // Atomic because helper threads write these flags while the test thread reads them.
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> answered_{false};
};

TEST_F(InteractionToolsTest, RegisteredInOrderWithTheirFlagsAndSchemas) {
    auto defs = registry_.GetToolDefinitions();
    // Exactly two definitions, in registration order: AskUserQuestion and then ShowCard.
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "AskUserQuestion");
    EXPECT_TRUE(defs[0].user_response);
    EXPECT_FALSE(defs[0].deferred);
    // rfind at position 0 tests only that the description starts with this sentence.
    EXPECT_EQ(defs[0].description.rfind("Use this tool when you need to ask the user questions during execution.", 0),
              0u);
    const json& questions = defs[0].parameters["properties"]["questions"];
    EXPECT_EQ(defs[0].parameters["required"], json::array({"questions"}));
    EXPECT_EQ(questions["minItems"], 1);
    EXPECT_EQ(questions["maxItems"], 4);
    EXPECT_EQ(questions["items"]["required"], json({"question", "header", "options"}));
    EXPECT_EQ(questions["items"]["properties"]["header"]["maxLength"], 12);
    EXPECT_EQ(questions["items"]["properties"]["options"]["minItems"], 2);
    EXPECT_EQ(questions["items"]["properties"]["options"]["items"]["required"], json({"label", "description"}));
    EXPECT_EQ(questions["items"]["properties"]["multiSelect"]["default"], false);

    EXPECT_EQ(defs[1].name, "ShowCard");
    EXPECT_FALSE(defs[1].user_response);
    EXPECT_EQ(defs[1].description,
              "Display an interactive card in chat. Clicking the card opens a side panel with detailed content.");
    EXPECT_EQ(defs[1].parameters["required"], json({"card_type", "title", "summary", "detail"}));
    EXPECT_EQ(defs[1].parameters["properties"]["detail"]["type"], "object");
}

ORVEX_THREADED_TEST(InteractionToolsTest, AskUserQuestionReturnsTheHostsAnswerFromAnotherThread);
TEST_F(InteractionToolsTest, AskUserQuestionReturnsTheHostsAnswerFromAnotherThread) {
    // Out of the schema's bounds on purpose: the questions reach the host as
    // written, and the answer comes back unchanged.
    json questions = json::array();
    // Five questions, 20-character headers and a single option are all out of the schema's bounds.
    // The tool passes them on without checking.
    for (int i = 0; i < 5; ++i) {
        questions.push_back({{"question", "Q" + std::to_string(i) + "?"},
                             {"header", "twenty characters!!!"},
                             {"options", {{{"label", "only"}, {"description", "one"}}}}});
    }
    // The answer is not bare JSON and holds non-ASCII text. It must come back byte for byte.
    const std::string answer = "{\"Q0?\": \"only\"}\n  with trailing text ✓";
    std::thread host = AnswerLater("call_ask", answer);
    // The lowercase name still finds AskUserQuestion.
    const std::string result = registry_.Execute(AskingContext("call_ask"), "askuserquestion", {{"questions", questions}});
    // Joining before the checks makes answered_ final.
    host.join();
    EXPECT_TRUE(answered_);
    EXPECT_EQ(result, answer);
    // An answered wait is no longer pending.
    EXPECT_FALSE(responses_.HasPending("call_ask"));
}

ORVEX_THREADED_TEST(InteractionToolsTest, AskUserQuestionFailsLikeTheUserResponsePath);
TEST_F(InteractionToolsTest, AskUserQuestionFailsLikeTheUserResponsePath) {
    // A context with no user-input callback fails before any wait starts.
    ToolRegistry::ToolContext no_callback;
    no_callback.tool_call_id = "call_x";
    try {
        registry_.Execute(no_callback, "AskUserQuestion", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool execution failed: user input callback not configured");
    }
    try {
        // An empty call id is refused, since answers are keyed by it.
        registry_.Execute(AskingContext(""), "AskUserQuestion", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool execution failed: missing tool_call_id for user input tool");
    }

    // A stop ends the wait.
    std::thread stopper([this] {
        while (!responses_.HasPending("call_stop")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Set only once the wait is registered, so the cancellation ends a wait already in
        // progress.
        cancelled_ = true;
    });
    try {
        registry_.Execute(AskingContext("call_stop"), "AskUserQuestion", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool response wait cancelled");
    }
    stopper.join();
}

TEST_F(InteractionToolsTest, ShowCardEchoesItsArguments) {
    struct Case {
        json params;
        const char* expected;
    };
    // Missing strings become "", and a missing detail becomes {}. Keys come out sorted, unknown
    // keys such as "extra" are dropped, and detail may be any JSON value.
    const Case cases[] = {
        {{{"card_type", "x"}}, R"({"card_type":"x","detail":{},"summary":"","title":""})"},
        {{{"card_type", "t"}, {"title", "T"}, {"summary", "S"}, {"detail", {{"b", 1}, {"a", {true, nullptr}}}}},
         R"({"card_type":"t","detail":{"a":[true,null],"b":1},"summary":"S","title":"T"})"},
        {{{"detail", json::array({1, "two"})}}, R"({"card_type":"","detail":[1,"two"],"summary":"","title":""})"},
        {{{"detail", "plain ✓"}, {"extra", 1}}, R"({"card_type":"","detail":"plain ✓","summary":"","title":""})"},
        {json::object(), R"({"card_type":"","detail":{},"summary":"","title":""})"},
    };
    ToolRegistry::ToolContext context;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(registry_.Execute(context, "ShowCard", c.params), c.expected);
    }
    for (const char* key : {"card_type", "title", "summary"}) {
        SCOPED_TRACE(key);
        // A number where a string is expected raises a JSON type error.
        EXPECT_THROW(registry_.Execute(context, "ShowCard", {{key, 3}}), json::type_error);
    }
}

}  // namespace
}  // namespace orvex
