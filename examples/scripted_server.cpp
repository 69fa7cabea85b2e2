// A stand-in chat-completions endpoint for the terminal chat when no real
// model is configured. It plays a short scripted conversation that calls the
// engine's built-in tools:
//
//   scripted_server <workspace dir> <scratch dir>
//
// It prints "PORT <n>" on its first line once it listens on 127.0.0.1 and
// runs until its standard input closes (the chat exits) or it is signalled.
// The first reply is a greeting; the rest of the script is chosen from the
// tools offered in the first request, so the demo uses the file tools and
// AskUserQuestion when the engine has them and shell commands otherwise.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_llm_server.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using orvex::test::ScriptedReply;
namespace chat = orvex::test::chat;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// A text streamed a few words at a time, so Ctrl-C can stop it midway.
ScriptedReply SlowText(const std::string& text) {
    std::vector<json> chunks;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        for (int words = 0; words < 3 && end < text.size(); ++words) {
            end = text.find(' ', end + 1);
            if (end == std::string::npos) end = text.size();
        }
        chunks.push_back(chat::TextChunk(text.substr(start, end - start)));
        start = end;
    }
    chunks.push_back(chat::FinishChunk("stop"));
    chunks.push_back(chat::UsageChunk(40, 20, 60));
    return ScriptedReply::Stream(chunks).WithPause(120ms);
}

std::set<std::string> OfferedTools(const orvex::test::RecordedRequest& request) {
    std::set<std::string> names;
    try {
        for (const auto& tool : request.Json().value("tools", json::array())) {
            names.insert(tool["function"]["name"].get<std::string>());
        }
    } catch (const std::exception&) {
    }
    return names;
}

void EnqueueScript(orvex::test::ScriptedLlmServer& server, const std::set<std::string>& tools,
                   const std::string& workspace, const std::string& scratch) {
    const bool file_tools = tools.count("Write") && tools.count("Read");
    const std::string note = workspace + "/notes.txt";

    // Second message: write a note into the workspace and read it back.
    if (file_tools) {
        server.Enqueue(chat::StreamToolCalls(
            {{"call_write", "Write", {{"path", note}, {"content", "Hello from Orvex!\nWritten by the demo.\n"}}}},
            "I'll write a note into your workspace."));
        server.Enqueue(chat::StreamToolCalls({{"call_read", "Read", {{"path", note}}}}, "Now reading it back."));
    } else {
        server.Enqueue(chat::StreamToolCalls(
            {{"call_write", "Bash", {{"command", "printf 'Hello from Orvex!\\nWritten by the demo.\\n' > notes.txt"}}}},
            "I'll write a note into your workspace."));
        server.Enqueue(chat::StreamToolCalls({{"call_read", "Bash", {{"command", "cat notes.txt"}}}},
                                             "Now reading it back."));
    }
    server.Enqueue(chat::StreamText("The note in " + note +
                                    " says \"Hello from Orvex!\". Send another message and I'll try something that "
                                    "needs your approval."));

    // Third message: a command outside the workspace, which needs approval.
    server.Enqueue(chat::StreamToolCalls({{"call_rm", "Bash", {{"command", "rm -r " + scratch}}}},
                                         "Now I'd like to remove the scratch folder " + scratch +
                                             ". It lies outside the workspace, so you will be asked first."));
    const bool can_ask = tools.count("AskUserQuestion") > 0;
    server.Enqueue(chat::StreamText(
        can_ask ? "That was the approval step. Send one more message and I'll ask you a question."
                : "That was the approval step; the result above shows whether it ran. The scripted conversation "
                  "ends here."));

    // Fourth message: a question to the user.
    if (can_ask) {
        const json question = {
            {"questions",
             {{{"question", "Which colour should the next note use?"},
               {"header", "Colour"},
               {"multiSelect", false},
               {"options",
                {{{"label", "Blue (Recommended)"}, {"description", "Calm and readable"}},
                 {{"label", "Green"}, {"description", "Fresh"}}}}}}}};
        server.Enqueue(chat::StreamToolCalls({{"call_ask", "AskUserQuestion", question}}, "One question for you."));
        server.Enqueue(chat::StreamText("Thanks for answering! The scripted conversation ends here."));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <workspace dir> <scratch dir>\n", argv[0]);
        return 2;
    }
    const std::string workspace = argv[1];
    const std::string scratch = argv[2];
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, SIG_IGN);  // Ctrl-C belongs to the chat in the foreground
    std::signal(SIGPIPE, SIG_IGN);

    orvex::test::ScriptedLlmServer server;
    server.SetFallback(chat::StreamText(
        "This is the scripted stand-in model and its conversation is over. Set ORVEX_BASE_URL, ORVEX_API_KEY and "
        "ORVEX_MODEL to talk to a real model."));
    server.Enqueue(SlowText(
        "Hello! I'm a scripted stand-in for a language model, so I don't really understand what you type. Over the "
        "next messages I'll use the engine's tools: I'll write and read a file in a temporary workspace, run a "
        "command that needs your approval and ask you a question. Press Ctrl-C while I'm talking to stop me. Send "
        "any message to go on."));
    std::printf("PORT %d\n", server.Port());
    std::fflush(stdout);

    bool scripted = false;
    while (!g_stop) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 50);
        if (ready > 0) {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) break;  // the chat went away
        }
        if (!scripted && server.RequestCount() >= 1) {
            EnqueueScript(server, OfferedTools(server.Requests()[0]), workspace, scratch);
            scripted = true;
        }
    }
    server.Stop();
    return 0;
}
