// liborvex's exports over one base directory shared by several contexts and
// processes, and on a disk that fails them, and what the calls of its turns
// leave running. The library is loaded with dlopen, as a host loads it; the
// scripted model server answers the turns.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "platform/process.h"
#include "store_lock_holder.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scoped_tmpfs.h"
#include "support/scripted_llm_server.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void* Library() {
    static void* handle = ::dlopen(ORVEX_LEGACY_LIB, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The export of that name, with the type the header gives it.
#define OLDER(name) (reinterpret_cast<decltype(&::name)>(::dlsym(Library(), #name)))

std::string Take(char* text) {
    std::string out = text ? text : "";
    OLDER(orvex_free_string)(text);
    return out;
}

// One context of the library with the agent "main", the scripted server as
// its provider "scripted", and the events it raised.
class OlderContext {
public:
    OlderContext(const fs::path& base, const std::string& base_url) {
        ctx_ = OLDER(orvex_init)(base.c_str(), nullptr);
        if (!ctx_) return;
        OLDER(orvex_set_event_handler)(ctx_, &OlderContext::on_event, this);
        OLDER(orvex_create_agent)(ctx_, "main");
        const json provider{
            {"id", "scripted"}, {"baseUrl", base_url}, {"api_key", "k"}, {"models", json::array({{{"id", "model"}}})}};
        OLDER(orvex_set_model_config)(ctx_, provider.dump().c_str());
    }
    ~OlderContext() { Free(); }
    OlderContext(const OlderContext&) = delete;
    OlderContext& operator=(const OlderContext&) = delete;

    orvex_context* get() const { return ctx_; }
    orvex_result_t Free() {
        orvex_context* ctx = std::exchange(ctx_, nullptr);
        return ctx ? OLDER(orvex_free)(ctx) : ORVEX_OK;
    }

    // Called on the event's thread after each event is recorded.
    std::function<void(const std::string& type, const json& data)> on_event_hook;

    std::vector<std::pair<std::string, json>> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    orvex_result_t NewSession(const std::string& name, std::string* key, const fs::path& workspace = {}) {
        char* out = nullptr;
        const orvex_result_t rc =
            OLDER(orvex_new_session)(ctx_, "main", name.c_str(), workspace.empty() ? nullptr : workspace.c_str(), &out);
        if (rc == ORVEX_OK) *key = Take(out);
        return rc;
    }
    // The turn's result code; *response gets content and stop reason.
    orvex_result_t Turn(const std::string& key, const std::string& message, std::string* content = nullptr,
                        std::string* stop_reason = nullptr) {
        orvex_agent_response_t response{};
        const orvex_result_t rc = OLDER(orvex_agent_process_message)(ctx_, key.c_str(), message.c_str(), nullptr,
                                                                     "scripted/model", &response);
        if (rc != ORVEX_OK) return rc;
        const std::string text = Take(response.content);
        const std::string reason = Take(response.stop_reason);
        Take(response.session_key);
        if (content) *content = text;
        if (stop_reason) *stop_reason = reason;
        return rc;
    }
    orvex_result_t CronAdd(const std::string& name, std::string* id) {
        char* out = nullptr;
        const orvex_result_t rc =
            OLDER(orvex_cron_add)(ctx_, "main", name.c_str(), "0 0 1 1 *", "m", "scripted/model", "/tmp", &out);
        if (rc == ORVEX_OK) *id = Take(out);
        return rc;
    }

    // key -> display name and the texts of the session's history, or the
    // failing result code of listing or reading.
    struct Sessions {
        orvex_result_t rc = ORVEX_OK;
        std::map<std::string, std::pair<std::string, std::vector<std::string>>> sessions;
        bool operator==(const Sessions&) const = default;
    };
    Sessions ListSessions() {
        Sessions out;
        char* text = nullptr;
        out.rc = OLDER(orvex_list_agent_sessions)(ctx_, "main", &text);
        if (out.rc != ORVEX_OK) return out;
        const json listed = json::parse(Take(text));
        for (const json& session : listed["sessions"]) {
            auto& entry = out.sessions[session["sessionKey"]];
            entry.first = session["displayName"];
            char* history = nullptr;
            out.rc = OLDER(orvex_get_history)(ctx_, session["sessionKey"].get<std::string>().c_str(), 0, &history);
            if (out.rc != ORVEX_OK) return out;
            const json lines = json::parse(Take(history));
            for (const json& line : lines) {
                std::string joined;
                for (const json& block : line["message"]["content"]) joined += block.value("text", "");
                entry.second.push_back(joined);
            }
        }
        return out;
    }
    // id -> name and whether enabled, or the failing result code.
    struct Jobs {
        orvex_result_t rc = ORVEX_OK;
        std::map<std::string, std::pair<std::string, bool>> jobs;
        bool operator==(const Jobs&) const = default;
    };
    Jobs ListJobs() {
        Jobs out;
        char* text = nullptr;
        out.rc = OLDER(orvex_cron_list)(ctx_, &text);
        if (out.rc != ORVEX_OK) return out;
        const json listed = json::parse(Take(text));
        for (const json& job : listed["jobs"]) out.jobs[job["id"]] = {job["name"], job["enabled"]};
        return out;
    }

private:
    static void on_event(const orvex_event_t* event, void* user) {
        auto* self = static_cast<OlderContext*>(user);
        const std::string type = event->type;
        const json data = json::parse(event->data);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.emplace_back(type, data);
        }
        OLDER(orvex_free_event)(self->ctx_, event);
        if (self->on_event_hook) self->on_event_hook(type, data);
    }

    orvex_context* ctx_ = nullptr;
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

// What one context's workload leaves behind, as a restart must find it.
struct Expected {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> sessions;
    std::map<std::string, std::pair<std::string, bool>> jobs;
};

json ToJson(const Expected& expected) {
    json out{{"sessions", json::object()}, {"jobs", json::object()}};
    for (const auto& [key, session] : expected.sessions) out["sessions"][key] = {session.first, session.second};
    for (const auto& [id, job] : expected.jobs) out["jobs"][id] = {job.first, job.second};
    return out;
}

void Merge(const json& from, Expected& into) {
    for (const auto& [key, session] : from["sessions"].items()) {
        into.sessions[key] = {session[0], session[1].get<std::vector<std::string>>()};
    }
    for (const auto& [id, job] : from["jobs"].items()) into.jobs[id] = {job[0], job[1]};
}

constexpr int kRounds = 6;

// Creates, renames, runs turns in, resets and deletes sessions, and adds,
// disables and removes cron jobs; every call must succeed.
Expected RunWorkload(OlderContext& ctx, const std::string& tag) {
    Expected expected;
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = tag + "-" + std::to_string(i);
        std::string key;
        if (ctx.NewSession("new " + n, &key) != ORVEX_OK) throw std::runtime_error("new session " + n);
        if (OLDER(orvex_rename_session)(ctx.get(), key.c_str(), ("renamed " + n).c_str()) != ORVEX_OK) {
            throw std::runtime_error("rename " + n);
        }
        std::string content;
        if (ctx.Turn(key, "hello " + n, &content) != ORVEX_OK || content != "ok") throw std::runtime_error("turn " + n);
        std::vector<std::string> texts{"hello " + n, "ok"};
        if (i % 3 == 1) {
            if (OLDER(orvex_reset_session)(ctx.get(), key.c_str()) != ORVEX_OK) throw std::runtime_error("reset " + n);
            texts.clear();
        }
        if (i % 3 == 2) {
            if (OLDER(orvex_delete_session)(ctx.get(), key.c_str()) != ORVEX_OK)
                throw std::runtime_error("delete " + n);
        } else {
            expected.sessions[key] = {"renamed " + n, texts};
        }

        std::string id;
        if (ctx.CronAdd("job " + n, &id) != ORVEX_OK) throw std::runtime_error("cron add " + n);
        bool enabled = true;
        if (i % 2 == 1) {
            if (OLDER(orvex_cron_set_enabled)(ctx.get(), id.c_str(), false) != ORVEX_OK)
                throw std::runtime_error("disable");
            enabled = false;
        }
        if (i % 3 == 0) {
            if (OLDER(orvex_cron_remove)(ctx.get(), id.c_str()) != ORVEX_OK) throw std::runtime_error("remove " + n);
        } else {
            expected.jobs[id] = {"job " + n, enabled};
        }
    }
    return expected;
}

ORVEX_THREADED_SUITE(OlderExportsStores);
class OlderExportsStores : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Library(), nullptr) << ::dlerror();
        server_.SetFallback(chat::StreamText("ok"));
    }

    TempDir temp_;
    ScriptedLlmServer server_;
};

ORVEX_THREADED_SUITE(OlderExportsStoresChild);
TEST(OlderExportsStoresChild, DISABLED_Workload) {
    const char* base = std::getenv("ORVEX_OLDER_BASE");
    const char* url = std::getenv("ORVEX_OLDER_URL");
    const char* result = std::getenv("ORVEX_OLDER_RESULT");
    if (base == nullptr || url == nullptr || result == nullptr) GTEST_SKIP() << "run by TwoContextsAndTwoProcesses";
    ASSERT_NE(Library(), nullptr);
    OlderContext ctx(base, url);
    ASSERT_NE(ctx.get(), nullptr);
    const Expected expected = RunWorkload(ctx, "child");
    std::ofstream(result) << ToJson(expected).dump();
}

// Two contexts of this process and a context of another process work on
// one base directory at once; a new context finds every session, rename,
// turn, reset, deletion and cron change that was acknowledged, and no other.
TEST_F(OlderExportsStores, TwoContextsAndTwoProcessesKeepEveryChange) {
    const fs::path base = temp_.path() / "base";
    const fs::path result = temp_.path() / "child.json";
    {
        // The agent's folder and store exist before the contexts race.
        OlderContext first(base, server_.BaseUrl());
        ASSERT_NE(first.get(), nullptr);
    }
    ChildProcess child = SpawnSelfTest("OlderExportsStoresChild.DISABLED_Workload",
                                       {"ORVEX_OLDER_BASE=" + base.string(), "ORVEX_OLDER_URL=" + server_.BaseUrl(),
                                        "ORVEX_OLDER_RESULT=" + result.string()});
    ASSERT_TRUE(child);
    Expected expected;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (const char* tag : {"a", "b"}) {
        threads.emplace_back([&, tag] {
            OlderContext ctx(base, server_.BaseUrl());
            ASSERT_NE(ctx.get(), nullptr);
            try {
                const Expected mine = RunWorkload(ctx, tag);
                std::lock_guard<std::mutex> lock(mutex);
                Merge(ToJson(mine), expected);
            } catch (const std::exception& e) {
                ADD_FAILURE() << tag << ": " << e.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    child.Wait();
    ASSERT_EQ(child.ExitCode(), 0);
    std::ifstream in(result);
    Merge(json::parse(in), expected);
    ASSERT_EQ(expected.sessions.size(), 3u * 4);
    ASSERT_EQ(expected.jobs.size(), 3u * 4);

    OlderContext restarted(base, server_.BaseUrl());
    ASSERT_NE(restarted.get(), nullptr);
    const OlderContext::Sessions sessions = restarted.ListSessions();
    ASSERT_EQ(sessions.rc, ORVEX_OK);
    EXPECT_EQ(sessions.sessions, expected.sessions);
    const OlderContext::Jobs jobs = restarted.ListJobs();
    ASSERT_EQ(jobs.rc, ORVEX_OK);
    EXPECT_EQ(jobs.jobs, expected.jobs);
}

enum class Failure { FullDisk, ReadOnlyDisk, LockHeld };

// Each export that writes returns its header's error on a full disk, a
// read-only disk and with the stores locked by another process; nothing is
// half done (a delete keeps the transcript), the context shows what it
// showed before, and so does a new context once the disk is well again.
TEST_F(OlderExportsStores, FailedWritesReturnTheHeadersErrorAndChangeNothing) {
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {{"full disk", Failure::FullDisk},
                 {"read-only disk", Failure::ReadOnlyDisk},
                 {"locked by another process", Failure::LockHeld}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTmpfs disk(temp_.path() / c.name, 8 << 20);
        ORVEX_REQUIRE_TMPFS(disk);
        const fs::path base = disk.path() / "base";
        const fs::path sessions_dir = base / "agents" / "main" / "sessions";
        auto ctx = std::make_unique<OlderContext>(base, server_.BaseUrl());
        ASSERT_NE(ctx->get(), nullptr);
        std::string keep, gone, fresh, on, off;
        ASSERT_EQ(ctx->NewSession("Keep", &keep), ORVEX_OK);
        ASSERT_EQ(ctx->Turn(keep, "hello"), ORVEX_OK);
        ASSERT_EQ(ctx->NewSession("Gone", &gone), ORVEX_OK);
        ASSERT_EQ(ctx->Turn(gone, "bye"), ORVEX_OK);
        ASSERT_EQ(ctx->NewSession("Fresh", &fresh), ORVEX_OK);
        ASSERT_EQ(ctx->CronAdd("on", &on), ORVEX_OK);
        ASSERT_EQ(ctx->CronAdd("off", &off), ORVEX_OK);
        ASSERT_EQ(OLDER(orvex_cron_set_enabled)(ctx->get(), off.c_str(), false), ORVEX_OK);
        const OlderContext::Sessions sessions_before = ctx->ListSessions();
        const OlderContext::Jobs jobs_before = ctx->ListJobs();
        ASSERT_EQ(sessions_before.sessions.size(), 3u);
        std::set<fs::path> transcripts;
        for (const auto& entry : fs::directory_iterator(sessions_dir)) {
            if (entry.path().extension() == ".jsonl") transcripts.insert(entry.path());
        }
        ASSERT_EQ(transcripts.size(), 2u);
        const size_t requests = server_.RequestCount();
        const size_t events = ctx->Events().size();

        // The cron exports hold their context's lock while they wait for
        // the store's, so each runs in a context of its own (made while the
        // stores can still be read), and all calls wait at once.
        std::vector<std::unique_ptr<OlderContext>> cron_contexts;
        for (int i = 0; i < 3; ++i) {
            cron_contexts.push_back(std::make_unique<OlderContext>(base, server_.BaseUrl()));
            ASSERT_NE(cron_contexts.back()->get(), nullptr);
        }

        std::vector<std::unique_ptr<StoreLockHolder>> holders;
        switch (c.failure) {
            case Failure::FullDisk:
                ASSERT_TRUE(disk.Fill());
                break;
            case Failure::ReadOnlyDisk:
                ASSERT_TRUE(disk.SetReadOnly(true));
                break;
            case Failure::LockHeld:
                for (const fs::path& lock : {sessions_dir / "sessions.json.lock", base / "cron.json.lock"}) {
                    holders.push_back(std::make_unique<StoreLockHolder>(lock));
                    ASSERT_TRUE(holders.back()->held());
                }
                break;
        }
        const bool locked = c.failure == Failure::LockHeld;
        std::string turn_content, turn_stop;
        orvex_result_t turn_rc = ORVEX_OK;
        std::map<std::string, orvex_result_t> results;
        std::mutex results_mutex;
        auto record = [&](const std::string& what, orvex_result_t rc) {
            std::lock_guard<std::mutex> lock(results_mutex);
            results[what] = rc;
        };
        const std::vector<std::function<void()>> calls = {
            [&] {
                std::string key;
                record("new session", ctx->NewSession("New", &key));
            },
            [&] { record("rename", OLDER(orvex_rename_session)(ctx->get(), keep.c_str(), "Renamed")); },
            [&] { record("delete", OLDER(orvex_delete_session)(ctx->get(), gone.c_str())); },
            [&] { record("reset", OLDER(orvex_reset_session)(ctx->get(), keep.c_str())); },
            [&] { turn_rc = ctx->Turn(fresh, "unstored", &turn_content, &turn_stop); },
            [&] {
                std::string id;
                record("cron add", cron_contexts[0]->CronAdd("new", &id));
            },
            [&] { record("cron remove", OLDER(orvex_cron_remove)(cron_contexts[1]->get(), on.c_str())); },
            [&] { record("cron enable", OLDER(orvex_cron_set_enabled)(cron_contexts[2]->get(), off.c_str(), true)); },
        };
        std::vector<std::thread> threads;
        for (const auto& call : calls) threads.emplace_back(call);
        for (std::thread& thread : threads) thread.join();

        for (const char* what : {"new session", "rename", "delete", "reset"})
            EXPECT_EQ(results[what], ORVEX_ERR_SESSION) << what;
        for (const char* what : {"cron add", "cron remove", "cron enable"})
            EXPECT_EQ(results[what], ORVEX_ERR_INTERNAL) << what;
        EXPECT_EQ(server_.RequestCount(), requests);  // no turn asked the model
        if (locked) {
            // The session cannot even be looked up.
            EXPECT_EQ(turn_rc, ORVEX_ERR_SESSION);
            EXPECT_EQ(ctx->ListSessions().rc, ORVEX_ERR_SESSION);
            EXPECT_EQ(ctx->ListJobs().rc, ORVEX_ERR_INTERNAL);
        } else {
            // The message could not be stored: the turn ends at once, as a
            // failed one, and says why.
            EXPECT_EQ(turn_rc, ORVEX_OK);
            EXPECT_EQ(turn_stop, "error");
            EXPECT_EQ(turn_content.rfind("Failed to store the turn's messages: ", 0), 0u) << turn_content;
            const auto all = ctx->Events();
            ASSERT_EQ(all.size(), events + 1);
            EXPECT_EQ(all.back().first, "agent.message_end");
            EXPECT_EQ(all.back().second["error"], turn_content);
            EXPECT_EQ(all.back().second["sessionKey"], fresh);
            EXPECT_EQ(ctx->ListSessions(), sessions_before);
            for (const auto& own : cron_contexts) EXPECT_EQ(own->ListJobs(), jobs_before);
        }
        for (const fs::path& transcript : transcripts) EXPECT_TRUE(fs::exists(transcript)) << transcript;

        holders.clear();
        disk.Free();
        ASSERT_TRUE(disk.SetReadOnly(false));
        EXPECT_EQ(ctx->ListSessions(), sessions_before);
        for (const auto& own : cron_contexts) EXPECT_EQ(own->ListJobs(), jobs_before);
        cron_contexts.clear();
        ctx.reset();
        OlderContext restarted(base, server_.BaseUrl());
        ASSERT_NE(restarted.get(), nullptr);
        EXPECT_EQ(restarted.ListSessions(), sessions_before);
        EXPECT_EQ(restarted.ListJobs(), jobs_before);
    }
}

// A turn whose answer cannot be added to the transcript (its name is taken
// by a folder once the user's message is in) ends with the error event and
// returns with "error" as its stop reason and why as its content.
TEST_F(OlderExportsStores, TurnWhoseAnswerCannotBeStoredEndsWithAnError) {
    OlderContext ctx(temp_.path() / "base", server_.BaseUrl());
    ASSERT_NE(ctx.get(), nullptr);
    std::string key;
    ASSERT_EQ(ctx.NewSession("s", &key), ORVEX_OK);
    const fs::path sessions_dir = temp_.path() / "base" / "agents" / "main" / "sessions";
    fs::path transcript;
    ctx.on_event_hook = [&](const std::string& type, const json&) {
        if (type != "agent.message_start") return;
        for (const auto& entry : fs::directory_iterator(sessions_dir)) {
            if (entry.path().extension() == ".jsonl") transcript = entry.path();
        }
        fs::rename(transcript, transcript.string() + ".moved");
        fs::create_directory(transcript);
    };
    std::string content, stop_reason;
    ASSERT_EQ(ctx.Turn(key, "hello", &content, &stop_reason), ORVEX_OK);
    const std::string why =
        "Failed to store the turn's messages: Failed to open transcript: " + transcript.string() + " (Is a directory)";
    EXPECT_EQ(content, why);
    EXPECT_EQ(stop_reason, "error");
    const auto events = ctx.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "agent.message_end");
    EXPECT_EQ(events.back().second["error"], why);
    EXPECT_EQ(server_.RequestCount(), 1u);  // the model answered; its answer was not kept
}

// A transcript that is there but cannot be opened fails the history read
// with the header's error instead of reading as an empty history.
TEST_F(OlderExportsStores, HistoryThatCannotBeReadIsAnError) {
    OlderContext ctx(temp_.path() / "base", server_.BaseUrl());
    ASSERT_NE(ctx.get(), nullptr);
    std::string key;
    ASSERT_EQ(ctx.NewSession("s", &key), ORVEX_OK);
    ASSERT_EQ(ctx.Turn(key, "hello"), ORVEX_OK);
    const fs::path sessions_dir = temp_.path() / "base" / "agents" / "main" / "sessions";
    fs::path transcript;
    for (const auto& entry : fs::directory_iterator(sessions_dir)) {
        if (entry.path().extension() == ".jsonl") transcript = entry.path();
    }
    ASSERT_FALSE(transcript.empty());
    fs::remove(transcript);
    fs::create_symlink(transcript.filename(), transcript);  // a link to itself
    char* out = nullptr;
    EXPECT_EQ(OLDER(orvex_get_history)(ctx.get(), key.c_str(), 0, &out), ORVEX_ERR_SESSION);
    EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// What the calls of a turn leave running

using namespace std::chrono_literals;

constexpr char kFreedIdsHostEnv[] = "ORVEX_TEST_FREED_IDS_OLDER_HOST";

// The host of AnEndSignalsNoProcessThatTookAFreedId: in a PID namespace of
// its own, where the test steers which pid a new process gets. A call of
// the session leaves `sleep 1`, which ends by itself; its keeper's pid (the
// call's session id) goes to an unrelated process that calls setsid and
// leaves a daemon in that session, and its shell's pid (the call's group
// id) or its job's to another session's call that leaves a server. The
// session's next turn leaves a server of its own and one of a subagent,
// whose child session goes with its parent. Deleting the session ends
// those two only; freeing the context then ends the other session's
// server, and still not the daemon.
TEST_F(OlderExportsStores, DISABLED_FreedIdsHost) {
    const char* outer = std::getenv(kFreedIdsHostEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by AnEndSignalsNoProcessThatTookAFreedId";
    ASSERT_NE(PidNamespace(), outer);
    const fs::path ws = temp_.path() / "workspace";
    fs::create_directories(ws);
    OlderContext ctx(temp_.path() / "base", server_.BaseUrl());
    ASSERT_NE(ctx.get(), nullptr);
    std::string session, other;
    ASSERT_EQ(ctx.NewSession("s", &session, ws), ORVEX_OK);
    ASSERT_EQ(ctx.NewSession("other", &other, ws), ORVEX_OK);
    const auto run = [&](const std::string& key, const std::string& id, const std::string& command) {
        server_.Enqueue(chat::StreamToolCalls({{id, "Bash", {{"command", command}}}}));
        server_.Enqueue(chat::StreamText("done"));
        return ctx.Turn(key, "go") == ORVEX_OK;
    };
    const auto wait_for = [](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return done();
    };
    const auto gone = [](int pid) { return !fs::exists("/proc/" + std::to_string(pid)); };

    // The other session's keeper runs before any id is freed, held by what
    // a call left: the ids its steered calls take are their call keepers'
    // and shells'.
    ASSERT_TRUE(run(other, "f0", "sleep 31536505 &"));
    ASSERT_TRUE(run(session, "f1", "sleep 1 & echo $PPID $$ $! > ids"));
    const test::CallIds freed = test::ReadCallIds(ws / "ids");
    ASSERT_GT(freed.job, 0);
    ASSERT_TRUE(wait_for([&] { return Ended(freed.job) && Ended(freed.keeper); }));
    // The next call of the session reaps the keeper, whose work is done.
    server_.Enqueue(chat::StreamToolCalls({
        {"f2", "Bash", {{"command", "sleep 31536501 & echo $! > own.pid"}}},
        {"a1", "SpawnSubagent", {{"task", "start yours"}}},
    }));
    server_.Enqueue(ScriptedReply::Json(
        chat::Completion("", {{"c1", "Bash", {{"command", "sleep 31536502 & echo $! > child.pid"}}}}, "tool_calls")));
    server_.Enqueue(ScriptedReply::Json(chat::Completion("started")));
    server_.Enqueue(chat::StreamText("done"));
    ASSERT_EQ(ctx.Turn(session, "go"), ORVEX_OK);
    const int own = ReadPid(ws / "own.pid");
    const int child = ReadPid(ws / "child.pid");
    ASSERT_GT(own, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for([&] { return gone(freed.keeper) && gone(freed.shell); }));

    const int daemon = test::DaemonOnFreedId(freed.keeper, ws, "31536503");
    ASSERT_GT(daemon, 0) << "steering failed";

    // Each try leaves a server of the other session.
    const test::FreedIdTakers others = test::TakeFreedShellIds(freed, [&](int n) {
        if (!run(other, "f" + std::to_string(3 + n), "sleep 31536504 & echo $PPID $$ $! > other_ids")) {
            return test::CallIds{};
        }
        return test::ReadCallIds(ws / "other_ids");
    });
    ASSERT_TRUE(others.taken) << "steering failed";

    EXPECT_EQ(OLDER(orvex_delete_session)(ctx.get(), session.c_str()), ORVEX_OK);
    EXPECT_TRUE(Ended(own));
    EXPECT_TRUE(Ended(child));
    EXPECT_FALSE(Ended(daemon));
    for (const int other_job : others.servers) EXPECT_FALSE(Ended(other_job));
    EXPECT_EQ(ctx.Free(), ORVEX_OK);
    for (const int other_job : others.servers) EXPECT_TRUE(Ended(other_job));
    EXPECT_FALSE(Ended(daemon));
    ::kill(daemon, SIGKILL);
}

ORVEX_THREADED_TEST(OlderExportsStoresIds, AnEndSignalsNoProcessThatTookAFreedId);
TEST(OlderExportsStoresIds, AnEndSignalsNoProcessThatTookAFreedId) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("unshare");
    ORVEX_REQUIRE_PROGRAM("setsid");
    const CapturedRun run = RunInOwnPidNamespace(kFreedIdsHostEnv, "OlderExportsStores.DISABLED_FreedIdsHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orvex::test
