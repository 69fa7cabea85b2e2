// Several hosts over one base directory: contexts of this process and other
// processes (tests/capi/store_driver_main.cpp) change the same sessions and
// automations; after a restart every acknowledged change is there, nothing
// runs twice, and no id is handed out twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/utils.h"
#include "orvex_c.h"
#include "support/child_capture.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kDriver = std::string(ORVEX_TEST_BINARY_DIR) + "/store_driver";

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

json Document(orvex_result_t (*list)(orvex_context*, char**), orvex_context* ctx) {
    char* text = nullptr;
    EXPECT_EQ(list(ctx, &text), ORVEX_OK);
    json document = text ? json::parse(text) : json();
    orvex_free_string(text);
    return document;
}

// The listed sessions by id.
std::map<std::string, json> Sessions(orvex_context* ctx) {
    std::map<std::string, json> sessions;
    const json document = Document(orvex_session_list, ctx);
    for (const json& session : document["sessions"]) sessions[session["sessionId"]] = session;
    return sessions;
}

// The automations by id.
std::map<std::string, json> Automations(orvex_context* ctx) {
    std::map<std::string, json> jobs;
    const json document = Document(orvex_automation_list, ctx);
    for (const json& job : document["jobs"]) jobs[job["id"]] = job;
    return jobs;
}

size_t HistoryLength(orvex_context* ctx, const std::string& session) {
    char* text = nullptr;
    EXPECT_EQ(orvex_session_get_history(ctx, session.c_str(), 0, &text), ORVEX_OK);
    const size_t length = text ? json::parse(text).size() : 0;
    orvex_free_string(text);
    return length;
}

std::string AddAutomation(orvex_context* ctx, const char* name, const char* schedule = "0 0 9 * * *") {
    char* id = nullptr;
    EXPECT_EQ(orvex_automation_add(ctx, name, schedule, "run", nullptr, "ws", &id), ORVEX_OK);
    std::string out = id ? id : "";
    orvex_free_string(id);
    return out;
}

ORVEX_THREADED_SUITE(SharedBaseTest);
class SharedBaseTest : public ::testing::Test {
protected:
    orvex_context* Open() {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        EXPECT_NE(ctx, nullptr);
        if (ctx) opened.push_back(ctx);
        return ctx;
    }
    void Close(orvex_context* ctx) {
        opened.erase(std::remove(opened.begin(), opened.end(), ctx), opened.end());
        EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
    }
    void TearDown() override {
        for (orvex_context* ctx : opened) orvex_free(ctx);
    }
    // Runs the driver over the base directory to its end: one line per step.
    std::vector<std::string> Drive(const std::vector<std::string>& steps) {
        std::vector<std::string> args = {kDriver, base.string()};
        args.insert(args.end(), steps.begin(), steps.end());
        const test::CapturedRun run = test::RunAndCapture(args);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        std::vector<std::string> lines;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines.size(), steps.size()) << run.output;
        lines.resize(steps.size());
        return lines;
    }

    test::TempDir dir;
    fs::path base = dir.path() / "base";
    std::vector<orvex_context*> opened;
};

TEST_F(SharedBaseTest, ContextsAndProcessesKeepEveryAcknowledgedChange) {
    test::ScriptedLlmServer server;
    server.SetFallback(test::chat::StreamText("done"));
    orvex_context* a = Open();
    orvex_context* b = Open();
    ASSERT_TRUE(a && b);
    test::ConfigureScriptedModels(a, server.BaseUrl(), {"m"});
    test::ConfigureScriptedModels(b, server.BaseUrl(), {"m"});

    const std::string s = test::CreateSession(a, "S");
    const std::string t = test::CreateSession(a, "T");
    const std::string u = test::CreateSession(b, "U");
    const std::string w = test::CreateSession(a, "W");

    // A renames S and destroys T; B, which knew both, then runs a turn in each.
    ASSERT_EQ(orvex_session_rename(a, s.c_str(), "S by A"), ORVEX_OK);
    ASSERT_EQ(orvex_session_destroy(a, t.c_str()), ORVEX_OK);
    EXPECT_EQ(test::ProcessMessage(b, s, "hi", "openai/m").status, "complete");
    EXPECT_EQ(test::ProcessMessage(b, t, "hi", "openai/m").rc, ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_session_rename(b, t.c_str(), "back"), ORVEX_ERR_INVALID_ARGUMENT);

    // Another process: a session of its own, a rename of B's session, a
    // turn in it, the destruction of one A made, an automation.
    std::vector<std::string> out = Drive({"model:" + server.BaseUrl(), "create:V", "rename:" + u + ":U by child",
                                          "turn:" + u, "destroy:" + w, "auto_add:child job:0 0 9 * * *"});
    EXPECT_EQ(out[0], "model 0");
    const std::vector<std::string> created = Words(out[1]);
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[1], "0");
    const std::string v = created[2];
    EXPECT_EQ(out[2], "rename 0");
    EXPECT_EQ(out[3], "turn 0 complete");
    EXPECT_EQ(out[4], "destroy 0");
    const std::vector<std::string> added = Words(out[5]);
    ASSERT_EQ(added.size(), 3u);
    const std::string child_job = added[2];

    // The contexts work on what the process did.
    EXPECT_EQ(test::ProcessMessage(a, w, "hi", "openai/m").rc, ORVEX_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(orvex_session_rename(b, v.c_str(), "V by B"), ORVEX_OK);
    EXPECT_EQ(test::ProcessMessage(a, v, "hi", "openai/m").status, "complete");
    const std::string a_job = AddAutomation(a, "a job");
    ASSERT_EQ(orvex_automation_update(b, child_job.c_str(), "child job by B", nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_OK);
    out = Drive({"auto_remove:" + a_job});
    EXPECT_EQ(out[0], "auto_remove 0");
    EXPECT_EQ(orvex_automation_update(a, a_job.c_str(), "gone", nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INVALID_ARGUMENT);
    const std::string b_job = AddAutomation(b, "b job");

    // Every context sees the same store before and after a restart.
    const auto check = [&](orvex_context* ctx) {
        const auto sessions = Sessions(ctx);
        EXPECT_EQ(sessions.size(), 3u);
        const std::vector<std::tuple<std::string, const char*>> expected = {
            {s, "S by A"}, {u, "U by child"}, {v, "V by B"}};
        for (const auto& [id, title] : expected) {
            ASSERT_TRUE(sessions.count(id)) << title;
            EXPECT_EQ(sessions.at(id)["displayName"], title);
            EXPECT_EQ(sessions.at(id)["status"], "completed") << title;
            EXPECT_EQ(sessions.at(id)["model"], "openai/m") << title;
            EXPECT_EQ(HistoryLength(ctx, id), 2u) << title;
        }
        const auto jobs = Automations(ctx);
        EXPECT_EQ(jobs.size(), 2u);
        ASSERT_TRUE(jobs.count(child_job) && jobs.count(b_job));
        EXPECT_EQ(jobs.at(child_job)["name"], "child job by B");
        EXPECT_EQ(jobs.at(b_job)["name"], "b job");
    };
    check(a);
    check(b);
    Close(a);
    Close(b);
    orvex_context* restarted = Open();
    ASSERT_NE(restarted, nullptr);
    check(restarted);
}

// Contexts of this process and another process add automations at once:
// every acknowledged id is distinct and stored, and nothing else is. (An add
// that waits for the others' writes past the busy time-out is refused as a
// storage failure, which a loaded machine may see.)
TEST_F(SharedBaseTest, AutomationsAddedAtOnceKeepDistinctIds) {
    constexpr int kContexts = 4;
    constexpr int kPerContext = 60;
    std::vector<orvex_context*> contexts;
    for (int i = 0; i < kContexts; ++i) contexts.push_back(Open());
    ASSERT_EQ(std::count(contexts.begin(), contexts.end(), nullptr), 0);

    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::vector<std::thread> threads;
    for (orvex_context* ctx : contexts) {
        threads.emplace_back([&, ctx] {
            for (int n = 0; n < kPerContext; ++n) {
                char* id = nullptr;
                const orvex_result_t rc = orvex_automation_add(ctx, "job", "0 0 9 * * *", "run", nullptr, "ws", &id);
                std::lock_guard<std::mutex> lock(mutex);
                if (rc == ORVEX_OK) acknowledged.push_back(id);
                EXPECT_TRUE(rc == ORVEX_OK || rc == ORVEX_ERR_INTERNAL) << rc;
                orvex_free_string(id);
            }
        });
    }
    const std::vector<std::string> out = Drive({"auto_add_many:" + std::to_string(kPerContext)});
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> from_child = Words(out[0]);
    ASSERT_GE(from_child.size(), 2u);
    EXPECT_EQ(from_child[1], std::to_string(from_child.size() - 2));
    acknowledged.insert(acknowledged.end(), from_child.begin() + 2, from_child.end());

    const std::set<std::string> distinct(acknowledged.begin(), acknowledged.end());
    EXPECT_GE(acknowledged.size(), static_cast<size_t>(kPerContext));
    EXPECT_EQ(distinct.size(), acknowledged.size());
    for (orvex_context* ctx : contexts) Close(ctx);
    orvex_context* restarted = Open();
    ASSERT_NE(restarted, nullptr);
    const auto jobs = Automations(restarted);
    std::set<std::string> stored;
    for (const auto& [id, job] : jobs) stored.insert(id);
    EXPECT_EQ(stored, distinct);
}

// One automation due every second and three processes running their
// schedulers: each slot runs in one of them. Slots are the whole seconds
// after the automation was added, up to the moment the last scheduler
// stopped, so there can be no more runs than such seconds; each process
// running every slot would make three times as many.
TEST_F(SharedBaseTest, AnAutomationSlotRunsOnceAcrossProcesses) {
    orvex_context* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    const int64_t added_at = NowMillis();
    const std::string job = AddAutomation(ctx, "every second", "* * * * * *");
    const fs::path stop = dir.path() / "stop";

    constexpr int kProcesses = 3;
    std::vector<std::string> reports(kProcesses);
    std::vector<std::thread> processes;
    for (int i = 0; i < kProcesses; ++i) {
        processes.emplace_back([&, i] { reports[i] = Drive({"run_until:" + stop.string()})[0]; });
    }
    // The runs' sessions, as this context lists them.
    const auto runs = [&] {
        size_t count = 0;
        const json document = Document(orvex_automation_list_sessions, ctx);
        for (const json& session : document["sessions"]) {
            count += session["automationId"] == job;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (runs() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    std::ofstream(stop).put('\n');
    for (std::thread& process : processes) process.join();
    const int64_t stopped_at = NowMillis();

    int reported = 0;
    for (const std::string& report : reports) {
        const std::vector<std::string> words = Words(report);
        ASSERT_EQ(words.size(), 2u) << report;
        EXPECT_EQ(words[0], "runs");
        reported += std::stoi(words[1]);
    }
    const size_t recorded = runs();
    EXPECT_GE(recorded, 6u);
    EXPECT_EQ(recorded, static_cast<size_t>(reported));
    EXPECT_LE(static_cast<int64_t>(recorded), stopped_at / 1000 - added_at / 1000);
}

}  // namespace
}  // namespace orvex
