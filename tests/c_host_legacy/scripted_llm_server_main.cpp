// The scripted chat-completions server as a program, for the C hosts: each
// argument queues one reply, in order:
//   text:<answer>                     a streamed answer
//   tool:<call id>:<tool>:<json args> a streamed round with one tool call
//   error:<status>                    an error reply with that status
//   slow:<ms>:<answer>                a streamed answer, its head after <ms>
//   drip:<ms>:<answer>                a streamed answer, one chunk per byte,
//                                     <ms> between chunks
//   json:<answer>                     a plain (non-streamed) answer
//   jsontool:<call id>:<tool>:<args>  a plain answer with one tool call
// With the queue empty a request gets a 500. Prints "<port>\n" once it
// listens and serves until stopped with SIGTERM or SIGINT, then prints how
// many requests it answered on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_llm_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The part after the prefix's colon, split once more at the next colon.
std::pair<std::string, std::string> split_once(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, std::string()};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// One text chunk; the first carries the role, as the service sends it.
nlohmann::json chunk_of(bool first, const std::string& text) {
    nlohmann::json chunk = orvex::test::chat::TextChunk(text);
    return first ? orvex::test::chat::WithRole(std::move(chunk)) : chunk;
}

bool enqueue(orvex::test::ScriptedLlmServer& server, const std::string& reply) {
    using namespace orvex::test;
    auto [kind, rest] = split_once(reply);
    if (kind == "text") {
        server.Enqueue(chat::StreamText(rest));
    } else if (kind == "tool") {
        auto [id, after_id] = split_once(rest);
        auto [name, args] = split_once(after_id);
        server.Enqueue(chat::StreamToolCalls({{id, name, nlohmann::json::parse(args)}}));
    } else if (kind == "json") {
        server.Enqueue(ScriptedReply::Json(chat::Completion(rest)));
    } else if (kind == "jsontool") {
        auto [id, after_id] = split_once(rest);
        auto [name, args] = split_once(after_id);
        server.Enqueue(
            ScriptedReply::Json(chat::Completion("", {{id, name, nlohmann::json::parse(args)}}, "tool_calls")));
    } else if (kind == "error") {
        server.Enqueue(ScriptedReply::Error(std::atoi(rest.c_str()), R"({"error":{"message":"scripted failure"}})"));
    } else if (kind == "slow") {
        auto [ms, text] = split_once(rest);
        server.Enqueue(chat::StreamText(text).WithDelay(std::chrono::milliseconds(std::atoi(ms.c_str()))));
    } else if (kind == "drip") {
        auto [ms, text] = split_once(rest);
        std::vector<nlohmann::json> chunks;
        for (char c : text) chunks.push_back(chunk_of(chunks.empty(), std::string(1, c)));
        chunks.push_back(chat::FinishChunk("stop"));
        server.Enqueue(ScriptedReply::Stream(chunks).WithPause(std::chrono::milliseconds(std::atoi(ms.c_str()))));
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    orvex::test::ScriptedLlmServer server;
    for (int i = 1; i < argc; ++i) {
        if (!enqueue(server, argv[i])) {
            std::fprintf(stderr, "unknown reply: %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    while (!g_stop) server.WaitForRequests(1u << 30, std::chrono::milliseconds(100));
    std::fprintf(stderr, "scripted server answered %zu requests\n", server.RequestCount());
    server.Stop();
    return 0;
}
