/*
 * Checks the bytes OpenAIProvider puts on the wire for a chat completion: the JSON body of plain
 * and streamed calls, the order and values of its headers, and the target path. Bodies are
 * compared as exact strings, so the expected texts list keys in the sorted order nlohmann::json
 * writes objects in. FullRequest and kFullMessages form a pair: the second is what the message
 * mapping must produce from the first. Other tests cover reuse of written messages through a
 * TransferCache, defaults and optional members, inputs refused before anything is sent,
 * hybrid-encrypted bodies opened by an OpenSSL peer, and logging of bodies only at debug level.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "openssl_peer.h"
#include "providers/openai_provider.h"
#include "providers/provider_error.h"
#include "providers/transfer_cache.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

std::shared_ptr<Message> AssistantWithCalls(std::vector<ContentBlock> blocks) {
    return std::make_shared<Message>("assistant", std::move(blocks));
}

// A conversation that exercises every message mapping.
ChatCompletionRequest FullRequest() {
    ChatCompletionRequest request;
    request.model = "m-1";
    request.temperature = 0.5;
    request.max_tokens = 100;
    // The thinking block, and the tool_result Message that is not a ToolResultMessage, have no
    // counterpart in kFullMessages, and the two user text blocks are joined into "Hello ✓".
    request.messages = {
        std::make_shared<Message>("system", "Be brief."),
        std::make_shared<Message>(
            "user", std::vector<ContentBlock>{ContentBlock::Text("Hel"), ContentBlock::Text("lo ✓")}),
        AssistantWithCalls({ContentBlock::Thinking("hidden"), ContentBlock::Text("Looking."),
                            ContentBlock::ToolCallBlock("c1", "Read", {{"path", "a.txt"}}),
                            ContentBlock::ToolCallBlock("c2", "Glob", {{"pattern", "*"}, {"n", 2}})}),
        std::make_shared<ToolResultMessage>("c1", "Read", "file text", false),
        std::make_shared<Message>("tool_result", "not a ToolResultMessage: left out"),
        AssistantWithCalls({ContentBlock::ToolCallBlock("c3", "Bash", json::object())}),
        std::make_shared<AssistantMessage>("", "complete"),
    };
    request.tools = {json{{"type", "function"},
                          {"function",
                           {{"name", "Read"},
                            {"description", "Reads"},
                            {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}};
    return request;
}

// Tool-call arguments are sent as JSON strings, an assistant message with only calls has no
// content key, and an empty assistant message keeps content "".
const std::string kFullMessages =
    R"([{"content":"Be brief.","role":"system"},)"
    R"({"content":"Hello ✓","role":"user"},)"
    R"({"content":"Looking.","role":"assistant","tool_calls":[)"
    R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"Read"},"id":"c1","type":"function"},)"
    R"({"function":{"arguments":"{\"n\":2,\"pattern\":\"*\"}","name":"Glob"},"id":"c2","type":"function"}]},)"
    R"({"content":"file text","role":"tool","tool_call_id":"c1"},)"
    R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"Bash"},"id":"c3","type":"function"}]},)"
    R"({"content":"","role":"assistant"}])";

const std::string kTools =
    R"([{"function":{"description":"Reads","name":"Read","parameters":{"properties":{},"type":"object"}},"type":"function"}])";

// Each extra header is one "Name: value" string; they are sent after Content-Type and
// Authorization in the order given.
const std::vector<std::string> kExtraHeaders = {"X-SESSION-ID: s-1", "X-CONVERSATION-ID: conv",
                                                "X-TRACE-ID: t-1", "X-MODEL-NAME: m-1"};

// The header names the provider chose, in order (libcurl adds Host, Accept
// and Content-Length around them).
std::vector<std::string> OwnHeaderNames(const test::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const std::string& name : request.HeaderNames()) {
        if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name);
    }
    return names;
}

ORVEX_THREADED_SUITE(OpenAIRequestTest);
class OpenAIRequestTest : public ::testing::Test {
protected:
    test::ScriptedLlmServer server;
    test::CaptureLogger log;
};

TEST_F(OpenAIRequestTest, PlainAndStreamedBodiesAndHeaders) {
    OpenAIProvider provider("sk-test", server.BaseUrl(), 30, log.logger());
    server.Enqueue(ScriptedReply::Json(chat::Completion("hi")));
    server.Enqueue(chat::StreamText("hi"));

    const ChatCompletionRequest request = FullRequest();
    const ChatCompletionResponse plain = provider.ChatCompletion(request, kExtraHeaders, nullptr);
    EXPECT_EQ(plain.content, "hi");
    provider.ChatCompletionStream(request, [](const ChatCompletionResponse&) {}, kExtraHeaders, nullptr);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both bodies share this prefix; the streamed one adds stream and stream_options before
    // temperature because the keys are sorted.
    const std::string prefix = R"({"max_tokens":100,"messages":)" + kFullMessages + R"(,"model":"m-1",)";
    EXPECT_EQ(requests[0].body,
              prefix + R"("temperature":0.5,"tool_choice":"auto","tools":)" + kTools + "}");
    EXPECT_EQ(requests[1].body, prefix + R"("stream":true,"stream_options":{"include_usage":true},)" +
                                    R"("temperature":0.5,"tool_choice":"auto","tools":)" + kTools + "}");
    const std::vector<std::string> order = {"Content-Type", "Authorization", "X-SESSION-ID",
                                            "X-CONVERSATION-ID", "X-TRACE-ID", "X-MODEL-NAME"};
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_EQ(OwnHeaderNames(r), order);
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(r.Header("X-TRACE-ID"), "t-1");
        // Content-Length must equal the exact body size.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
}

// A turn's rounds send their list again with new messages at the end; with
// a transfer cache the elements written before are reused. Every body must
// be byte for byte the one written afresh from the same list.
TEST_F(OpenAIRequestTest, KeptMessagesSendTheBytesOfAFreshBody) {
    // The key and the null logger play no part here; only body bytes are compared.
    OpenAIProvider provider("k", server.BaseUrl(), 30, nullptr);
    TransferCache transfer;
    const auto call = [](const std::string& id, const std::string& name) {
        return AssistantWithCalls({ContentBlock::ToolCallBlock(id, name, {{"q", "\"✓\"\n"}})});
    };
    const std::string long_output = std::string(600, 'x') + "\t\"ü\"\\" + std::string(600, 'y');
    // Each step turns the last list into the next one.
    using Step = std::function<void(std::vector<MessagePtr>&)>;
    const std::vector<std::pair<const char*, Step>> steps = {
        {"first round, leading messages that send nothing",
         [](std::vector<MessagePtr>& list) {
             list = FullRequest().messages;
             // A null entry and a plain tool_result Message at the front both produce nothing in
             // the body.
             list.insert(list.begin(), {nullptr, std::make_shared<Message>("tool_result", "left out")});
         }},
        {"round appends a call and its long result",
         [&](std::vector<MessagePtr>& list) {
             list.push_back(call("c4", "Read"));
             list.push_back(std::make_shared<ToolResultMessage>("c4", "Read", long_output, false));
         }},
        {"the same list again",
         [](std::vector<MessagePtr>&) {
         }},
        {"the last message dropped",
         [](std::vector<MessagePtr>& list) {
             list.pop_back();
         }},
        {"the list halved behind a new system prompt",
         [](std::vector<MessagePtr>& list) {
             // The second half of the list is kept and a new system prompt is put before it, so
             // the cache must not reuse writes by position alone.
             std::vector<MessagePtr> kept(list.begin() + static_cast<long>(list.size() / 2), list.end());
             kept.insert(kept.begin(), std::make_shared<Message>("system", "Be brief."));
             list = kept;
         }},
        {"a message replaced in place of the last",
         [&](std::vector<MessagePtr>& list) {
             // The last message is swapped for a different object with the same call id, and its
             // new text must be sent.
             list.back() = std::make_shared<ToolResultMessage>("c4", "Read", "other", true);
         }},
        {"a later round",
         [&](std::vector<MessagePtr>& list) {
             list.push_back(call("c5", "Glob"));
         }},
    };
    // Sends the list once written afresh and once with the kept messages;
    // returns both bodies.
    const auto send_both = [&](const ChatCompletionRequest& kept) {
        // The copy without a transfer cache is written afresh; it is sent first, so its body is
        // the second-to-last request and the cached one is the last.
        ChatCompletionRequest fresh = kept;
        fresh.transfer = nullptr;
        for (const ChatCompletionRequest* request : {static_cast<const ChatCompletionRequest*>(&fresh), &kept}) {
            server.Enqueue(chat::StreamText("ok"));
            provider.ChatCompletionStream(*request, nullptr, {}, nullptr);
        }
        const auto sent = server.Requests();
        EXPECT_GE(sent.size(), 2u);
        // With fewer than two requests an empty pair is returned instead of indexing past the
        // list.
        return sent.size() < 2 ? std::pair<std::string, std::string>()
                               : std::pair(sent[sent.size() - 2].body, sent.back().body);
    };
    ChatCompletionRequest kept = FullRequest();
    kept.transfer = &transfer;
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step(kept.messages);
        const auto [fresh_body, kept_body] = send_both(kept);
        EXPECT_EQ(kept_body, fresh_body);
        // The cache keeps one source entry for every list element, including the null and the
        // omitted ones.
        EXPECT_EQ(transfer.messages.sources.size(), kept.messages.size());  // kept for the next round
    }

    // A message that cannot be written fails the call, and leaves nothing
    // part-written behind for the next.
    kept.messages.push_back(std::make_shared<ToolResultMessage>("c6", "Read", "bad \xff byte", false));
    // The 0xff byte is not valid UTF-8, so serialising the new message throws.
    EXPECT_ANY_THROW(provider.ChatCompletionStream(kept, nullptr, {}, nullptr));
    // Replacing the bad message with a good one must give the same body as a fresh write, with the
    // good text last.
    kept.messages.back() = std::make_shared<ToolResultMessage>("c6", "Read", "good", false);
    const auto [fresh_body, kept_body] = send_both(kept);
    EXPECT_EQ(kept_body, fresh_body);
    EXPECT_EQ(json::parse(kept_body)["messages"].back()["content"], "good");
}

TEST_F(OpenAIRequestTest, OptionalMembersAndWireDetails) {
    struct Case {
        std::vector<json> tools;
        bool tool_choice_auto;
        double temperature;
        std::string expected;
    };
    // The tool has only a name; it is sent exactly as given.
    const json tool = {{"type", "function"}, {"function", {{"name", "T"}}}};
    // Unset max_tokens goes out as 8192, 1.0 is written as "1.0", and no tool_choice appears
    // either without tools or when tool_choice_auto is false.
    const Case cases[] = {
        {{}, true, 1.0, R"({"max_tokens":8192,"messages":[{"content":"q","role":"user"}],"model":"m","temperature":1.0})"},
        {{tool}, false, 0.7,
         R"({"max_tokens":8192,"messages":[{"content":"q","role":"user"}],"model":"m","temperature":0.7,"tools":[{"function":{"name":"T"},"type":"function"}]})"},
    };
    // Empty key, base URL ending in a slash.
    OpenAIProvider provider("", server.BaseUrl() + "/", 30, log.logger());
    for (const Case& c : cases) {
        ChatCompletionRequest request;
        request.model = "m";
        request.temperature = c.temperature;
        request.tools = c.tools;
        request.tool_choice_auto = c.tool_choice_auto;
        request.messages = {std::make_shared<Message>("user", "q")};
        server.Enqueue(ScriptedReply::Json(chat::Completion("ok")));
        provider.ChatCompletion(request, {}, nullptr);
        const auto sent = server.Requests().back();
        EXPECT_EQ(sent.body, c.expected);
        // The trailing slash of the base URL is kept, so the path gets a double slash.
        EXPECT_EQ(sent.target, "/v1//chat/completions");
        // An empty key still sends an Authorization header, with "Bearer " and nothing after it.
        EXPECT_NE(sent.head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << sent.head;
    }
    EXPECT_EQ(provider.GetName(), "openai");
    // An empty base URL falls back to the public OpenAI endpoint.
    OpenAIProvider defaulted("k", "", 30, nullptr);
    EXPECT_EQ(defaulted.BaseUrl(), "https://api.openai.com/v1");
}

TEST_F(OpenAIRequestTest, RefusesWhatMustNotBeSent) {
    OpenAIProvider provider("sk", server.BaseUrl(), 30, log.logger());
    ChatCompletionRequest request;
    request.messages = {std::make_shared<Message>("user", "q")};

    // Header values that would inject lines: refused before anything is sent.
    const std::vector<std::vector<std::string>> unsafe = {
        {"X-SESSION-ID: s\r\nX-Evil: 1"}, {"X-MODEL-NAME: m\n"}, {std::string("X-TRACE-ID: t\0x", 14)}};
    // The third header is 14 bytes long and ends with the NUL, so "x" is never part of it; a CR,
    // LF or NUL makes both calls throw an Unknown ProviderError whose message does not repeat the
    // injected header.
    for (const auto& headers : unsafe) {
        try {
            provider.ChatCompletion(request, headers, nullptr);
            ADD_FAILURE() << "sent " << headers[0];
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.kind, ProviderErrorKind::Unknown);
            EXPECT_EQ(std::string(e.what()).find("Evil"), std::string::npos);
        }
        EXPECT_THROW(provider.ChatCompletionStream(request, nullptr, headers, nullptr), ProviderError);
    }
    // The key goes into the Authorization header, so a line break in it is refused too.
    OpenAIProvider bad_key("sk\r\nX-Evil: 1", server.BaseUrl(), 30, nullptr);
    EXPECT_THROW(bad_key.ChatCompletion(request, {}, nullptr), ProviderError);

    // Text that is not UTF-8 fails serialisation.
    ChatCompletionRequest broken;
    // Serialising the invalid bytes throws nlohmann's type_error out of ChatCompletion itself.
    broken.messages = {std::make_shared<Message>("user", std::string("\xff\xfe"))};
    EXPECT_THROW(provider.ChatCompletion(broken, {}, nullptr), nlohmann::json::type_error);

    // A public key that is not PEM fails before the transfer.
    provider.rsa_public_key = "not a key";
    try {
        provider.ChatCompletionStream(request, nullptr, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RSACryptography::PublicEncrypt: failed to load public key");
    }
    // None of the refused calls reached the server.
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(OpenAIRequestTest, EncryptedBodiesDecryptOnTheServerSide) {
    test::OpensslPeer peer;
    ASSERT_TRUE(peer.ok());
    // A debug-level logger shows that bodies are not logged in plain text even when debug logging
    // is on.
    test::CaptureLogger debug_log(spdlog::level::debug);
    OpenAIProvider provider("sk-e", server.BaseUrl(), 30, debug_log.logger());
    provider.rsa_public_key = peer.public_pem();
    ChatCompletionRequest request;
    request.model = "m";
    request.messages = {std::make_shared<Message>("user", "top secret question")};
    server.Enqueue(ScriptedReply::Json(chat::Completion("a")));
    server.Enqueue(chat::StreamText("b"));
    provider.ChatCompletion(request, kExtraHeaders, nullptr);
    provider.ChatCompletionStream(request, nullptr, kExtraHeaders, nullptr);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string expected[] = {
        R"({"max_tokens":8192,"messages":[{"content":"top secret question","role":"user"}],"model":"m","temperature":0.7})",
        R"({"max_tokens":8192,"messages":[{"content":"top secret question","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.7})",
    };
    // The AES key and IV headers come last, after the caller's extra headers.
    const std::vector<std::string> order = {"Content-Type", "Authorization", "X-SESSION-ID",
                                            "X-CONVERSATION-ID", "X-TRACE-ID", "X-MODEL-NAME",
                                            "X-AES-Key", "X-AES-IV"};
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(OwnHeaderNames(r), order);
        // Encrypted bodies are sent as octet-stream instead of JSON.
        EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
        // The encrypted body is a whole number of 16-byte blocks.
        EXPECT_EQ(r.body.size() % 16, 0u);
        // Once decrypted, each body is the same JSON a plain request would carry.
        EXPECT_EQ(peer.Decrypt(r.Header("X-AES-Key"), r.Header("X-AES-IV"), r.body, "r" + std::to_string(i)),
                  expected[i]);
    }
    EXPECT_TRUE(debug_log.Contains("[debug] openai request body encrypted with hybrid encryption"));
    EXPECT_TRUE(debug_log.Contains("[debug] openai streaming request body encrypted with hybrid encryption"));
    // Once a key is set, the plaintext question never shows in the log.
    EXPECT_FALSE(debug_log.Contains("top secret"));
}

TEST_F(OpenAIRequestTest, BodiesAreLoggedOnlyAtDebugLevel) {
    ChatCompletionRequest request;
    request.messages = {std::make_shared<Message>("user", "private words")};
    // At info level neither the sent nor the received body is logged; at debug level both are.
    for (auto level : {spdlog::level::info, spdlog::level::debug}) {
        test::CaptureLogger capture(level);
        OpenAIProvider provider("sk", server.BaseUrl(), 30, capture.logger());
        server.Enqueue(ScriptedReply::Json(chat::Completion("reply words")));
        provider.ChatCompletion(request, {}, nullptr);
        const bool debug = level == spdlog::level::debug;
        EXPECT_EQ(capture.Contains("[debug] Sending request to OpenAI API: {\"max_tokens\""), debug);
        EXPECT_EQ(capture.Contains("private words"), debug);
        EXPECT_EQ(capture.Contains("[debug] Received response from OpenAI API: "), debug);
    }
}

}  // namespace
}  // namespace orvex
