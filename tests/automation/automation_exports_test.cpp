// The automation exports driven as a C host drives them: a real context over
// a temporary base directory, a scripted model server on 127.0.0.1 and the
// host's event handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Bounds every wait in this file: WaitForEvent gives up after it, and
// FreeDuringARunStopsTheRunAndReturns uses it as the most orvex_free may take.
constexpr auto kDeadline = 20s;

// A host-side copy of one event, with its data parsed from JSON, kept in events_ after the
// engine's own event has been released.
struct Event {
    std::string type;
    json data;
};

ORVEX_THREADED_SUITE(AutomationExportsTest);
// Each test gets a fresh context over its own TempDir, this fixture registered as the event
// handler, and one OpenAI-style model "m1" served by the scripted server. Its fallback streams
// "done", so any request the test did not script gets that reply.
class AutomationExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(orvex_set_event_handler(ctx_, &AutomationExportsTest::OnEvent, this), ORVEX_OK);
        const json config = {{"provider", "openai"},
                             {"baseUrl", server_.BaseUrl()},
                             {"apiKey", "k"},
                             {"models", {{{"id", "m1"}, {"name", "Model One"}}}}};
        ASSERT_EQ(orvex_set_model_config(ctx_, DumpJson(config).c_str()), ORVEX_OK);
        server_.SetFallback(test::chat::StreamText("done"));
    }

    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
        server_.Stop();
    }

    // Called by the engine for each event. A hook set with SetHook lets a test act from inside the
    // handler, for example to call stop or free while a run is still going.
    static void OnEvent(const orvex_event_t* event, void* user_data) {
        auto* self = static_cast<AutomationExportsTest*>(user_data);
        // The event is copied and then released with orvex_free_event, so nothing below touches
        // engine memory. json::parse throws if the data is not JSON.
        Event copy{event->type, json::parse(event->data)};
        orvex_free_event(self->ctx_, event);
        // The hook is copied under the lock and called without it. A hook that calls back into the
        // engine can therefore run without holding mutex_ while it waits.
        std::function<void(const Event&)> hook;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            hook = self->hook_;
        }
        if (hook) hook(copy);
        // The event is recorded only after the hook returns, so a WaitForEvent that sees it also
        // knows the hook has finished with it.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::move(copy));
        self->changed_.notify_all();
    }

    // Swapped under mutex_ so OnEvent never reads a half-assigned std::function.
    void SetHook(std::function<void(const Event&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    // The `n`th event of that type (1-based), once raised.
    std::optional<Event> WaitForEvent(const std::string& type, size_t n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Event> found;
        // The predicate counts matching events from the start of events_ each time it is woken. It
        // is also checked before the first wait, so an event recorded earlier is found at once.
        // Example: with n = 2 and events "a", "x", "a", the scan stops at the third entry. After
        // kDeadline with no match, the result is an empty optional, which callers assert on.
        changed_.wait_for(lock, kDeadline, [&] {
            size_t seen = 0;
            for (const Event& e : events_) {
                if (e.type == type && ++seen == n) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::string Add(const char* name, const char* schedule, const char* prompt, const char* model = nullptr,
                    const char* workspace = nullptr) {
        // With no workspace given, the job's workspace is the test's base directory.
        const std::string ws = workspace ? workspace : dir_.path().string();
        char* id = nullptr;
        EXPECT_EQ(orvex_automation_add(ctx_, name, schedule, prompt, model, ws.c_str(), &id), ORVEX_OK);
        // On failure id may stay null, and the empty string returned then shows up as a mismatch
        // in later checks.
        std::string out = id ? id : "";
        orvex_free_string(id);
        return out;
    }

    // Takes any list export with the (context, char**) shape. A null result text becomes a null
    // json, whose fields then read as null in the checks.
    json Document(orvex_result_t (*list)(orvex_context*, char**)) {
        char* text = nullptr;
        EXPECT_EQ(list(ctx_, &text), ORVEX_OK);
        json doc = text ? json::parse(text) : json();
        orvex_free_string(text);
        return doc;
    }
    json List() { return Document(&orvex_automation_list); }
    json Sessions() { return Document(&orvex_automation_list_sessions); }
    json HostSessions() { return Document(&orvex_session_list); }

    // Scans the current list for an exact id. It returns a null json when none matches, so field
    // lookups on it give null rather than throwing.
    json Job(const std::string& id) {
        const json list = List();
        for (const json& job : list["jobs"]) {
            if (job["id"] == id) return job;
        }
        return json();
    }

    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    orvex_context* ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
};

TEST_F(AutomationExportsTest, AddValidatesArgumentsAndFillsDefaults) {
    EXPECT_EQ(List().dump(), R"({"count":0,"jobs":[]})");

    char* id = nullptr;
    const std::string ws = dir_.path().string();
    const char* w = ws.c_str();
    // Each entry below differs from a valid call in exactly one argument: a null context or out
    // pointer, a null or empty schedule, prompt or workspace, or a name holding the byte 0xff,
    // which is not UTF-8.
    struct Bad {
        orvex_context* ctx;
        const char* name;
        const char* schedule;
        const char* prompt;
        const char* workspace;
        char** out;
    };
    const std::vector<Bad> bad = {
        {nullptr, "n", "* * * * *", "p", w, &id}, {ctx_, "n", "* * * * *", "p", w, nullptr},
        {ctx_, "n", nullptr, "p", w, &id},        {ctx_, "n", "", "p", w, &id},
        {ctx_, "n", "* * * * *", nullptr, w, &id}, {ctx_, "n", "* * * * *", "", w, &id},
        {ctx_, "n", "* * * * *", "p", nullptr, &id}, {ctx_, "n", "* * * * *", "p", "", &id},
        {ctx_, "bad \xff name", "* * * * *", "p", w, &id},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(orvex_automation_add(b.ctx, b.name, b.schedule, b.prompt, nullptr, b.workspace, b.out),
                  ORVEX_ERR_INVALID_ARGUMENT);
    }
    // None of the rejected calls wrote an id.
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(List()["count"], 0);

    const std::string long_prompt(100, 'p');
    // A null name falls back to the first 40 bytes of the prompt (100 'p' gives 40 'p'), and a
    // null model is stored as "".
    const std::string a = Add(nullptr, "0 9 * * *", long_prompt.c_str());
    // An empty name also falls back to the prompt, and this 10-byte prompt is kept whole.
    const std::string b = Add("", "0 9 * * *", "ten bytes!", "openai/m1");
    const std::string c = Add("Named", "not a schedule", "p");  // a bad schedule does not fail the add
    EXPECT_NE(a, b);
    const json job_a = Job(a);
    EXPECT_EQ(job_a["name"], std::string(40, 'p'));
    EXPECT_EQ(job_a["model"], "");
    EXPECT_EQ(job_a["enabled"], true);
    EXPECT_EQ(job_a["prompt"], long_prompt);
    EXPECT_EQ(job_a["schedule"], "0 9 * * *");
    EXPECT_EQ(job_a["workspace_dir"], ws);
    EXPECT_EQ(Job(b)["name"], "ten bytes!");
    EXPECT_EQ(Job(b)["model"], "openai/m1");
    EXPECT_EQ(Job(c)["name"], "Named");
    const json list = List();
    EXPECT_EQ(list["count"], 3);
    // Jobs are listed in the order they were added.
    EXPECT_EQ(list["jobs"][0]["id"], a);
    EXPECT_EQ(list["jobs"][2]["id"], c);

    // A default name never ends inside a UTF-8 character.
    const std::string wide = std::string(39, 'x') + "\xe6\x97\xa5\xe6\x9c\xac";
    // The 40-byte cut falls on byte 40, inside the first 3-byte character (bytes 39 to 41), so
    // that character is dropped and 39 bytes of 'x' remain.
    EXPECT_EQ(Job(Add(nullptr, "0 9 * * *", wide.c_str()))["name"], std::string(39, 'x'));
}

TEST_F(AutomationExportsTest, RelativeWorkspacesLieUnderTheBaseDirectory) {
    // The host process's working directory is not the engine's business.
    const std::string id = Add("rel", "0 9 * * *", "p", nullptr, "jobs/one");
    EXPECT_EQ(Job(id)["workspace_dir"], (dir_.path() / "jobs" / "one").string());
    // Update takes the id, then name, schedule, prompt, model, workspace and enabled. Null leaves
    // a field as it is, and "two" is joined under the base directory as the add's workspace was.
    EXPECT_EQ(orvex_automation_update(ctx_, id.c_str(), nullptr, nullptr, nullptr, nullptr, "two", true), ORVEX_OK);
    EXPECT_EQ(Job(id)["workspace_dir"], (dir_.path() / "two").string());
    // An absolute workspace is stored unchanged.
    EXPECT_EQ(orvex_automation_update(ctx_, id.c_str(), nullptr, nullptr, nullptr, nullptr, "/abs/three", true),
              ORVEX_OK);
    EXPECT_EQ(Job(id)["workspace_dir"], "/abs/three");
}

TEST_F(AutomationExportsTest, UpdateByUniquePrefixRemoveByExactId) {
    const std::string a = Add("a", "0 9 * * *", "pa", "openai/m1");
    std::this_thread::sleep_for(25ms);  // the ids then differ before their last digit
    const std::string b = Add("b", "0 9 * * *", "pb");
    // With every text argument null, only the enabled flag changes.
    EXPECT_EQ(orvex_automation_update(ctx_, a.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, false), ORVEX_OK);
    EXPECT_EQ(Job(a)["enabled"], false);
    // Empty name and model strings leave the stored values as they were, while enabled is still
    // applied.
    EXPECT_EQ(orvex_automation_update(ctx_, a.c_str(), "", "", nullptr, "", nullptr, true), ORVEX_OK);
    json job = Job(a);
    EXPECT_EQ(job["enabled"], true);
    EXPECT_EQ(job["name"], "a");
    EXPECT_EQ(job["model"], "openai/m1");  // an empty model changes nothing
    EXPECT_EQ(job["prompt"], "pa");

    // The shortest prefix of `a` that `b` does not share.
    size_t common = 0;
    while (a[common] == b[common]) ++common;
    // One character past the shared part, so the prefix matches a alone. Example: if a ends in
    // "…012" and b in "…037", common stops at the tens digit and the prefix takes a's '1'.
    const std::string prefix = a.substr(0, common + 1);
    ASSERT_LT(prefix.size(), a.size());
    // Every field is replaced through the unique prefix, and b is left untouched.
    EXPECT_EQ(orvex_automation_update(ctx_, prefix.c_str(), "renamed", "*/5 * * * *", "new", "m2", "/elsewhere", false),
              ORVEX_OK);
    job = Job(a);
    EXPECT_EQ(job["name"], "renamed");
    EXPECT_EQ(job["schedule"], "*/5 * * * *");
    EXPECT_EQ(job["prompt"], "new");
    EXPECT_EQ(job["model"], "m2");
    EXPECT_EQ(job["workspace_dir"], "/elsewhere");
    EXPECT_EQ(job["enabled"], false);
    EXPECT_EQ(Job(b)["name"], "b");

    const std::string shared = a.substr(0, common);
    // A prefix both ids share is ambiguous and changes nothing.
    EXPECT_EQ(orvex_automation_update(ctx_, shared.c_str(), "x", nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_update(ctx_, "automation-none", nullptr, nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_update(ctx_, "", nullptr, nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_update(nullptr, a.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INVALID_ARGUMENT);

    // Remove accepts only an exact id, so the prefix that update took is rejected here.
    EXPECT_EQ(orvex_automation_remove(ctx_, prefix.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_remove(ctx_, ""), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_remove(ctx_, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_remove(ctx_, a.c_str()), ORVEX_OK);
    // A second remove of the same id finds nothing.
    EXPECT_EQ(orvex_automation_remove(ctx_, a.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(List()["count"], 1);
    EXPECT_EQ(List()["jobs"][0]["id"], b);

    // Stored at once: a new context over the same base directory sees them.
    ASSERT_EQ(orvex_free(ctx_), ORVEX_OK);
    // The reopened context must see the one remaining job, so the add, update and removes were
    // already stored when they returned.
    ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(List()["count"], 1);
}

TEST_F(AutomationExportsTest, RunsCreateSessionsListedForTheHost) {
    EXPECT_EQ(Sessions().dump(), R"({"sessions":[]})");
    // An ordinary session, made through the host API, for comparison with the run session in the
    // listings below.
    const std::string ordinary = [&] {
        char* id = nullptr;
        EXPECT_EQ(orvex_session_create(ctx_, "ordinary", nullptr, &id), ORVEX_OK);
        std::string out = id ? id : "";
        orvex_free_string(id);
        return out;
    }();
    // Six fields with a leading seconds field, so the job is due every second.
    const std::string id = Add("Every second", "* * * * * *", "Say done", "openai/m1");
    EXPECT_EQ(orvex_automation_start(ctx_), ORVEX_OK);
    EXPECT_EQ(orvex_automation_start(ctx_), ORVEX_OK);  // already running: nothing more starts
    // Several runs may happen before the stop; these are the first of each kind.
    const auto started = WaitForEvent("automation.run_started");
    const auto finished = WaitForEvent("automation.run_finished");
    EXPECT_EQ(orvex_automation_stop(ctx_), ORVEX_OK);
    EXPECT_EQ(orvex_automation_stop(ctx_), ORVEX_OK);  // stopped already
    ASSERT_TRUE(started && finished);

    // The session id from run_started ties together the finish event and the listing entries.
    const std::string session = started->data["sessionId"];
    EXPECT_EQ(started->data["status"], "running");
    EXPECT_EQ(started->data["name"], "Every second");
    EXPECT_EQ(started->data["schedule"], "* * * * * *");
    EXPECT_EQ(started->data["prompt"], "Say done");
    EXPECT_EQ(started->data["model"], "openai/m1");
    EXPECT_EQ(started->data["workspaceDir"], dir_.path().string());
    EXPECT_TRUE(started->data.contains("sequence"));
    EXPECT_EQ(finished->data["sessionId"], session);
    EXPECT_EQ(finished->data["status"], "completed");
    EXPECT_EQ(finished->data["content"], "done");

    const json sessions = Sessions()["sessions"];
    ASSERT_GE(sessions.size(), 1u);
    json mine;
    // All listed run sessions belong to this single automation. There may be several, since runs
    // repeat each second until the stop.
    for (const json& s : sessions) {
        EXPECT_EQ(s["automationId"], id);
        if (s["sessionId"] == session) mine = s;
    }
    ASSERT_TRUE(mine.is_object());
    EXPECT_EQ(mine["displayName"], "Every second");
    EXPECT_EQ(mine["status"], "completed");
    EXPECT_EQ(mine["workspaceDir"], dir_.path().string());
    EXPECT_EQ(mine["model"], "");  // a run passes its model to the turn, not to the session
    EXPECT_TRUE(mine["updatedAt"].is_number_integer());
    EXPECT_TRUE(mine.contains("expertId"));

    // The host's own listing leaves run sessions out until the automation goes.
    auto listed = [&](const std::string& wanted) {
        const json host = HostSessions();
        for (const json& s : host["sessions"]) {
            if (s["sessionId"] == wanted) return true;
        }
        return false;
    };
    EXPECT_TRUE(listed(ordinary));
    EXPECT_FALSE(listed(session));
    // Removing the automation empties the automation listing, and its run session then appears in
    // the host listing.
    EXPECT_EQ(orvex_automation_remove(ctx_, id.c_str()), ORVEX_OK);
    EXPECT_EQ(Sessions().dump(), R"({"sessions":[]})");
    EXPECT_TRUE(listed(session));
}

// Thousands of run sessions are read in several ranges at once; the
// document is byte for byte the one a single pass in table order gives:
// text that needs escaping, NULL columns, deleted sessions, a removed
// automation's runs, a session's later run replacing its earlier one, a
// first range without runs and a range whose rows outgrow its room.
TEST_F(AutomationExportsTest, LargeListingIsTheDocumentOfOnePass) {
    // The schedule only matches 09:00:00, so no runs are expected during the test. The ids are
    // taken before the context is freed.
    const std::string a = Add("a", "0 0 9 * * *", "p");
    const std::string b = Add("b", "0 0 9 * * *", "p");
    const std::string gone = Add("gone", "0 0 9 * * *", "p");
    // The context is freed so the test can write the database directly. ctx_ is nulled so TearDown
    // does not free it a second time.
    ASSERT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = nullptr;

    constexpr int kSessions = 12'000;  // a few ranges of the smallest size worth a thread
    constexpr int kOrdinaryFirst = 3'500;
    constexpr int kLongFirst = 4'000;  // in the second range, whose rows then outgrow its room
    constexpr int kLongEnd = 5'000;
    // Titles this long make the rows of the second range larger than the others.
    const std::string long_title(700, 't');
    // Quotes, a backslash, a newline, the control byte 0x01, multi-byte UTF-8 and an empty title,
    // so the document's escaping is exercised.
    const std::string titles[] = {"Daily \"report\"", "back\\slash\nnew line\x01", "caf\xc3\xa9 \xf0\x9f\x98\x80", ""};
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "orvex.db").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    // Binds the texts to ?1, ?2 and so on, then the number to the next position. The sessions
    // insert binds id, cwd and title as ?1 to ?3 and i + 1 as ?4, which sets the rowid (?4 * 3, so
    // rowids come in steps of 3) and updated_at. ?3 stays bound even when the title is written as
    // NULL.
    const auto run = [&](const std::string& sql, const std::vector<std::string>& texts, int64_t number) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        int position = 1;
        for (const std::string& text : texts) {
            sqlite3_bind_text(statement, position++, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(statement, position, number);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    };
    for (int i = 0; i < kSessions; ++i) {
        const std::string id = "sess-" + std::to_string(i);
        // Rowids with gaps; every seventh session deleted; NULLs and odd text.
        run("INSERT INTO sessions (rowid, id, cwd, title, status, created_at, updated_at, deleted_at, model, "
            "expert_id) VALUES (?4 * 3, ?1, ?2, " + std::string(i % 5 == 0 ? "NULL" : "?3") +
                ", 'completed', 1, ?4, " + (i % 7 == 0 ? "2" : "NULL") + ", " +
                (i % 3 == 0 ? "NULL" : "'openai/m1'") + ", " + (i % 4 == 0 ? "NULL" : "'expert'") + ")",
            {id, "/w/" + std::to_string(i % 3) + "\t", kLongFirst <= i && i < kLongEnd ? long_title : titles[i % 4]},
            i + 1);
        // Ordinary sessions, the first range's all among them: the document's
        // first row comes from a later range.
        if (i % 13 == 12 || i < kOrdinaryFirst) continue;
        // Every eleventh session's run goes to the automation that is removed later; the rest
        // alternate, odd to b and even to a.
        const std::string& automation = i % 11 == 0 ? gone : i % 2 ? b : a;
        // Here the texts fill ?1 and ?2, and i lands at ?3 to make the thread id unique.
        run("INSERT INTO automation_runs (thread_id, automation_id, session_id, created_at, updated_at) "
            "VALUES ('run-' || ?3, ?1, ?2, 1, 1)",
            {automation, id}, i);
    }
    // These rows are inserted later and so get higher rowids. For their sessions they become the
    // last run, including sessions whose first run went to the removed automation and sessions at
    // i % 13 == 12 that had no run before.
    for (int i = kOrdinaryFirst; i < kSessions; i += 17) {  // later runs, some replacing the removed automation's
        run("INSERT INTO automation_runs (thread_id, automation_id, session_id, created_at, updated_at) "
            "VALUES ('later-' || ?3, ?1, ?2, 1, 1)",
            {i % 2 ? a : b, "sess-" + std::to_string(i)}, i);
    }
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    // The expected document from the tables, in one pass each.
    std::map<std::string, std::string> last_run;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT session_id, automation_id FROM automation_runs ORDER BY rowid", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    // NULL columns read as "", matching how the expected document spells them.
    const auto text = [&](int column) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(value ? value : "");
    };
    while (sqlite3_step(statement) == SQLITE_ROW) last_run[text(0)] = text(1);
    sqlite3_finalize(statement);
    json expected = json::array();
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id, title, expert_id, model, status, updated_at, cwd FROM sessions "
                                 "WHERE deleted_at IS NULL ORDER BY rowid",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    // Live sessions in rowid order. Those with no run, or whose last run belongs to the removed
    // automation, are left out.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto found = last_run.find(text(0));
        if (found == last_run.end() || found->second == gone) continue;
        // Keys are given alphabetically, the order nlohmann::json's default object keeps, so the
        // dump below has a fixed byte layout.
        expected.push_back({{"automationId", found->second},
                            {"displayName", text(1)},
                            {"expertId", text(2)},
                            {"model", text(3)},
                            {"sessionId", text(0)},
                            {"status", text(4)},
                            {"updatedAt", sqlite3_column_int64(statement, 5)},
                            {"workspaceDir", text(6)}});
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // Ensures the listing spans several ranges before it is compared.
    ASSERT_GT(expected.size(), 5'000u);

    ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    // Removed through the export after reopening, so its runs must drop out of the engine's
    // listing.
    ASSERT_EQ(orvex_automation_remove(ctx_, gone.c_str()), ORVEX_OK);
    char* listing = nullptr;
    ASSERT_EQ(orvex_automation_list_sessions(ctx_, &listing), ORVEX_OK);
    ASSERT_NE(listing, nullptr);
    const std::string got = listing;
    orvex_free_string(listing);
    // Byte-for-byte comparison with the single-pass document, dumped the same way.
    EXPECT_EQ(got, DumpJson({{"sessions", expected}}));
}

TEST_F(AutomationExportsTest, StartAndStopRacedFromTwoThreads) {
    // Each run's reply is delayed by 50 ms, so starts and stops land while runs are in flight.
    server_.SetFallback(test::chat::StreamText("done").WithDelay(50ms));
    Add("busy", "* * * * * *", "p", "openai/m1");
    std::atomic<int> failures{0};
    // Each thread toggles 15 times, sleeping 20, 60 or 100 ms between steps.
    auto churn = [&](bool start_first) {
        for (int i = 0; i < 15; ++i) {
            // Thread one starts on even steps and thread two on odd steps, so the two threads
            // issue opposite calls.
            const bool start = (i % 2 == 0) == start_first;
            if ((start ? orvex_automation_start(ctx_) : orvex_automation_stop(ctx_)) != ORVEX_OK) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * (i % 3)));
        }
    };
    // Churn begins only once a run has started, so the first stops meet a run in progress.
    ASSERT_EQ(orvex_automation_start(ctx_), ORVEX_OK);
    ASSERT_TRUE(WaitForEvent("automation.run_started"));
    std::thread one(churn, true);
    std::thread two(churn, false);
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(orvex_automation_stop(ctx_), ORVEX_OK);
    // Every run that started has finished.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t started = 0, finished = 0;
    for (const Event& e : events_) {
        started += e.type == "automation.run_started";
        finished += e.type == "automation.run_finished";
    }
    EXPECT_EQ(started, finished);
}

TEST_F(AutomationExportsTest, StopOrFreeFromARunsHandlerFailsInsteadOfDeadlocking) {
    std::atomic<int> stop_rc{1};
    std::atomic<int> free_rc{1};
    SetHook([&](const Event& e) {
        // Only the first run_started acts. stop_rc still holding 1 means the hook has not yet
        // called anything.
        if (e.type != "automation.run_started" || stop_rc != 1) return;
        // Both calls come from inside the engine's event handler, during a run.
        stop_rc = orvex_automation_stop(ctx_);
        free_rc = orvex_free(ctx_);
    });
    Add("a", "* * * * * *", "p", "openai/m1");
    ASSERT_EQ(orvex_automation_start(ctx_), ORVEX_OK);
    ASSERT_TRUE(WaitForEvent("automation.run_finished"));
    // A stop issued from within a run reports an internal error instead of waiting on its own run.
    EXPECT_EQ(stop_rc.load(), ORVEX_ERR_INTERNAL);
    // orvex_free sees the handler before it tries the stop: it frees nothing.
    EXPECT_EQ(free_rc.load(), ORVEX_ERR_INVALID_ARGUMENT);
    // The hook is cleared so later events no longer call into the context, and the stop from the
    // test thread succeeds.
    SetHook(nullptr);
    EXPECT_EQ(orvex_automation_stop(ctx_), ORVEX_OK);
}

TEST_F(AutomationExportsTest, FreeDuringARunStopsTheRunAndReturns) {
    // The model call never answers: only a stop of the run's turn ends it.
    server_.SetFallback(test::chat::StreamText("never").EndWith(test::ReplyEnd::Stall));
    Add("stalls", "* * * * * *", "p", "openai/m1");
    ASSERT_EQ(orvex_automation_start(ctx_), ORVEX_OK);
    ASSERT_TRUE(WaitForEvent("automation.run_started"));
    // Wait until the run's model request has reached the server, so its turn sits in the stalled
    // call.
    ASSERT_TRUE(server_.WaitForRequests(1, kDeadline));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
    // The context is already freed, so TearDown must not free it again.
    ctx_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - before, kDeadline);
    // The run's finish event, with status failed, was delivered before or during orvex_free, since
    // the context is gone now.
    const auto finished = WaitForEvent("automation.run_finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->data["status"], "failed");
}

TEST_F(AutomationExportsTest, ExportsWithoutContextOrArguments) {
    char* out = nullptr;
    EXPECT_EQ(orvex_automation_start(nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_stop(nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_list(nullptr, &out), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_list(ctx_, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_list_sessions(nullptr, &out), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_automation_list_sessions(ctx_, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    // None of the failing calls wrote to out.
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace orvex
