// cron.json: what a load keeps of good, bad and odd files, the exact written
// form, and writes that never leave a file that fails to load.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "legacy/cron_job.h"
#include "legacy/cron_scheduler.h"
#include "manual_cron_clock.h"
#include "platform/process.h"
#include "support/capture_logger.h"
#include "support/fifo_release.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Binary mode keeps the bytes as written, line breaks included, for the golden comparison.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only an exact match of a whole log line counts.
bool HasLine(test::CaptureLogger& log, const std::string& line) {
    for (const std::string& l : log.Lines()) {
        if (l == line) return true;
    }
    return false;
}

class CronJobFile : public ::testing::Test {
protected:
    fs::path File() const { return dir.path() / "cron.json"; }
    std::string FileText() const { return File().string(); }
    test::TempDir dir;
    test::CaptureLogger log;
    // UTC0 makes next-run times independent of the host's zone.
    test::ScopedTimeZone zone{"UTC0"};
};

TEST_F(CronJobFile, LoadsWhatItCanOfEachFixture) {
    const std::string a = R"({"id":"cron_a","schedule":"*/5 * * * *","name":"A"})";
    const std::string b = R"({"id":"cron_b","schedule":"0 9 * * 1"})";
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> ids;  // loaded, in order
        std::string log_line;
    };
    const std::string loaded = "[info] Loaded {} cron jobs from " + FileText();
    // The loader keeps jobs up to the first element that throws: "number element" keeps a and b
    // before the 7, "bad schedule" keeps only a though b follows. An element with no id or with an
    // empty schedule is skipped without an error. Whatever the outcome, a load writes exactly one
    // log line.
    const std::vector<Case> cases = {
        {"two jobs", "[" + a + "," + b + "]", {"cron_a", "cron_b"}, "[info] Loaded 2 cron jobs from " + FileText()},
        {"one without id", "[" + a + R"(,{"schedule":"* * * * *"},)" + b + "]", {"cron_a", "cron_b"},
         "[info] Loaded 2 cron jobs from " + FileText()},
        {"empty schedule", "[" + a + R"(,{"id":"cron_c","schedule":""}])", {"cron_a"},
         "[info] Loaded 1 cron jobs from " + FileText()},
        {"number element", "[" + a + "," + b + ",7]", {"cron_a", "cron_b"},
         "[error] Failed to load cron jobs: [json.exception.type_error.306] cannot use value() with number"},
        {"bad schedule", "[" + a + R"(,{"id":"cron_x","schedule":"x * * * *"},)" + b + "]", {"cron_a"},
         "[error] Failed to load cron jobs: invalid stoi argument"},
        {"enabled as text", "[" + a + R"(,{"id":"cron_e","schedule":"* * * * *","enabled":"yes"}])", {"cron_a"},
         "[error] Failed to load cron jobs: [json.exception.type_error.302] type must be boolean, but is string"},
        {"name as number", R"([{"id":"cron_n","schedule":"* * * * *","name":5}])", {},
         "[error] Failed to load cron jobs: [json.exception.type_error.302] type must be string, but is number"},
        {"empty file", "", {},
         "[error] Failed to load cron jobs: [json.exception.parse_error.101] parse error at line 1, column 1: "
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"top-level object", R"({"jobs":[)" + a + "]}", {},
         "[error] Failed to load cron jobs: cron.json holds object, not a list of jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(File(), c.content);
        log.Clear();
        // The job file is read in the constructor; the load's log line is written before ListJobs
        // is called.
        CronScheduler scheduler(log.logger(), FileText());
        std::vector<std::string> ids;
        for (const CronJob& job : scheduler.ListJobs()) ids.push_back(job.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_TRUE(HasLine(log, c.log_line)) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Lines().size(), 1u) << ::testing::PrintToString(log.Lines());
    }
}

TEST_F(CronJobFile, MinimalElementTakesTheDefaults) {
    test::WriteFile(File(), R"([{"id":"cron_1","schedule":"0 9 * * 1"}])");
    // Tuesday 2026-03-10 14:37:25 UTC
    const auto now = Clock::time_point(std::chrono::seconds(test::Utc("2026-03-10T14:37:25Z")));
    // The manual clock fixes now at Tuesday 14:37:25, so the first "0 9 * * 1" after it is Monday
    // 2026-03-16 09:00.
    CronScheduler scheduler(log.logger(), FileText(), std::make_shared<test::ManualCronClock>(now));
    const auto job = scheduler.GetJob("cron_1");
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->enabled);
    EXPECT_EQ(job->name + job->message + job->agentId + job->model, "");
    EXPECT_TRUE(job->workspaceDir.empty());
    // A job that has never run keeps the epoch as its lastRun.
    EXPECT_EQ(job->lastRun, Clock::time_point{});
    EXPECT_EQ(format_utc_time(job->nextRun), "2026-03-16T09:00:00Z");
}

// Loading a missing file neither creates it nor logs anything.
TEST_F(CronJobFile, MissingFileIsAnEmptyListAndNothingIsLogged) {
    CronScheduler scheduler(log.logger(), FileText());
    EXPECT_TRUE(scheduler.ListJobs().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(fs::exists(File()));
}

// The exact bytes: indent 2, keys in byte order, non-ASCII as is, one final
// line break; run times only once set.
TEST_F(CronJobFile, GoldenWrittenForm) {
    // Both the space in the folder name and the missing parent folder are handled; AddJob creates
    // the folder.
    const fs::path nested = dir.path() / "base dir" / "cron.json";
    CronScheduler scheduler(log.logger(), nested.string());
    // Arguments in order: name, schedule, message, agent, model (empty here), workspace folder.
    const std::string id = scheduler.AddJob("Grüße", "0 9 * * 1", "Say \"hi\"\n", "main", "", dir.path() / "wsé");
    const std::string next = format_utc_time(scheduler.GetJob(id)->nextRun);
    // lastRun is absent because it is still the epoch. The quote and newline are escaped, while ü
    // and é are written as raw UTF-8.
    const std::string expected = "[\n"
                                 "  {\n"
                                 "    \"agentId\": \"main\",\n"
                                 "    \"enabled\": true,\n"
                                 "    \"id\": \"" + id + "\",\n"
                                 "    \"message\": \"Say \\\"hi\\\"\\n\",\n"
                                 "    \"model\": \"\",\n"
                                 "    \"name\": \"Grüße\",\n"
                                 "    \"nextRun\": \"" + next + "\",\n"
                                 "    \"schedule\": \"0 9 * * 1\",\n"
                                 "    \"workspaceDir\": \"" + (dir.path() / "wsé").string() + "\"\n"
                                 "  }\n"
                                 "]\n";
    EXPECT_EQ(ReadAll(nested), expected);
    // Only the owner may read and write the written file.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(scheduler.RemoveJob(id));
    // Removing the last job writes an empty list; the file is not deleted.
    EXPECT_EQ(ReadAll(nested), "[]\n");
}

TEST_F(CronJobFile, RunTimesAreFormattedInUtc) {
    CronJob job;
    job.id = "cron_1";
    job.lastRun = Clock::time_point(std::chrono::seconds(test::Utc("2026-03-10T14:45:00Z"))) +
                  std::chrono::milliseconds(999);
    // Milliseconds are dropped in the text, and nextRun is left out while it is still the epoch.
    const nlohmann::json out = job.to_json();
    EXPECT_EQ(out["lastRun"], "2026-03-10T14:45:00Z");
    EXPECT_FALSE(out.contains("nextRun"));
    // Read back, the times are not: after a restart they are computed anew.
    const CronJob back = CronJob::from_json(out);
    EXPECT_EQ(back.lastRun, Clock::time_point{});
    EXPECT_EQ(back.id, "cron_1");

    // The scheduler reads them only as the marks of the slots: exactly what
    // format_utc_time writes, and nothing else.
    const auto stored = parse_utc_time("2026-03-10T14:45:00Z");
    ASSERT_TRUE(stored);
    EXPECT_EQ(format_utc_time(*stored), "2026-03-10T14:45:00Z");
    EXPECT_EQ(parse_utc_time("2028-02-29T23:59:59Z"),
              Clock::time_point(std::chrono::seconds(test::Utc("2028-02-29T23:59:59Z"))));
    // Only the exact form format_utc_time writes is accepted. Each of these fails: a space
    // separator, a missing Z, Feb 30, hour 24, a non-digit, a sign, or a fraction.
    for (const char* bad :
         {"", "2026-03-10 14:45:00Z", "2026-03-10T14:45:00", "2026-02-30T00:00:00Z", "2026-03-10T24:00:00Z",
          "2026-03-10T14:45:0xZ", "+026-03-10T14:45:00Z", "2026-03-10T14:45:00.5Z"}) {
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
    }
}

// A load that stopped at a bad element leaves later jobs only in the file:
// the first rewrite copies the file aside before it replaces it.
TEST_F(CronJobFile, FileThatFailedToLoadIsKeptBeforeTheFirstRewrite) {
    // The 7 stops the load after cron_a, so cron_b is never loaded.
    const std::string original = R"([{"id":"cron_a","schedule":"* * * * *"},7,{"id":"cron_b","schedule":"1 * * * *"}])";
    test::WriteFile(File(), original);
    CronScheduler scheduler(log.logger(), FileText());
    ASSERT_EQ(scheduler.ListJobs().size(), 1u);
    // The first write after a failed load copies the old file to a name beginning "cron.json.bad-"
    // before replacing it.
    scheduler.AddJob("new", "0 * * * *", "m", "main", "", {});

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("cron.json.bad-", 0) == 0) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadAll(copies[0]), original);
    EXPECT_TRUE(HasLine(log, "[warning] Kept " + FileText() + " that could not be loaded as " + copies[0].string()));
    // The live file now holds cron_a and the new job; cron_b survives only in the copy aside.
    EXPECT_EQ(nlohmann::json::parse(ReadAll(File())).size(), 2u);

    // Only the first rewrite: the next change makes no further copy.
    scheduler.AddJob("newer", "0 * * * *", "m", "main", "", {});
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        count += entry.path().filename().string().rfind("cron.json.bad-", 0) == 0;
    }
    EXPECT_EQ(count, 1u);
}

// Copies are found by their name prefix alone; the rest of the name is not checked.
std::vector<fs::path> CopiesAside(const fs::path& dir) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("cron.json.bad-", 0) == 0) copies.push_back(entry.path());
    }
    return copies;
}

// Nested(2, "x") gives "[[x]]".
std::string Nested(size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Whatever shape the file has, what it held survives the first rewrite: the
// copy aside holds its bytes exactly, and the load said why it took less.
TEST_F(CronJobFile, WrongShapesAreKeptBeforeTheFirstRewrite) {
    const std::string a = R"({"id":"cron_a","schedule":"*/5 * * * *","name":"A"})";
    const std::string failed = "[error] Failed to load cron jobs: ";
    struct Case {
        std::string name;
        std::string content;
        size_t loaded;
        std::string log_start;  // the load's one line starts so
    };
    // 512 levels alone still parse and fail only as an element of the wrong type, while the same
    // 512 inside the outer list are one level too deep to parse. An element without id loads
    // cleanly yet still causes a copy aside, because the load took less than the file held.
    const std::vector<Case> cases = {
        {"object holding the list", R"({"jobs":[)" + a + "]}", 0, failed + "cron.json holds object, not a list of jobs"},
        {"null", "null", 0, failed + "cron.json holds null, not a list of jobs"},
        {"number", "42\n", 0, failed + "cron.json holds number, not a list of jobs"},
        {"string", R"("[{\"id\":\"cron_a\"}]")", 0, failed + "cron.json holds string, not a list of jobs"},
        {"boolean", "true", 0, failed + "cron.json holds boolean, not a list of jobs"},
        {"element without id", "[" + a + R"(,{"schedule":"* * * * *","message":"only here"}])", 1,
         "[info] Loaded 1 cron jobs from " + FileText()},
        {"element of wrong type", "[" + a + R"(,["cron_b","* * * * *"]])", 1,
         failed + "[json.exception.type_error.306] cannot use value() with array"},
        {"nesting at the limit", Nested(512), 0, failed + "[json.exception.type_error.306] cannot use value() with array"},
        {"nesting over the limit", "[" + a + "," + Nested(512) + "]", 0,
         failed + "[json.exception.parse_error.101] parse error"},
        {"nesting far over the limit", Nested(100000), 0, failed + "[json.exception.parse_error.101] parse error"},
        {"invalid UTF-8", "[" + a + R"(,{"id":"cron_b","schedule":"* * * * *","name":")" "\xff" R"("}])", 0,
         failed + "[json.exception.parse_error.101] parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies from the previous case are removed, so each case must make exactly one of its
        // own.
        for (const fs::path& copy : CopiesAside(dir.path())) fs::remove(copy);
        test::WriteFile(File(), c.content);
        log.Clear();
        CronScheduler scheduler(log.logger(), FileText());
        EXPECT_EQ(scheduler.ListJobs().size(), c.loaded);
        ASSERT_EQ(log.Lines().size(), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Lines()[0].rfind(c.log_start, 0), 0u) << log.Lines()[0];
        // The load alone writes nothing; the copy appears only with the first rewrite.
        EXPECT_TRUE(CopiesAside(dir.path()).empty());  // nothing written yet

        scheduler.AddJob("new", "0 * * * *", "m", "main", "", {});
        const std::vector<fs::path> copies = CopiesAside(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ReadAll(copies[0]), c.content);
        // The rewritten file holds the jobs that were loaded plus the new one.
        EXPECT_EQ(nlohmann::json::parse(ReadAll(File())).size(), c.loaded + 1);
    }
}

// Start-up never waits on a FIFO where cron.json belongs. A FIFO holds no
// jobs, so the first rewrite puts the file in its place; a folder cannot be
// replaced, and the rewrite fails.
ORVEX_THREADED_TEST(CronJobFile, SpecialFileWhereTheFileBelongsIsRefusedAtOnce);
TEST_F(CronJobFile, SpecialFileWhereTheFileBelongsIsRefusedAtOnce) {
    // Each special file states how to make it, the reason the load reports, and whether a rewrite
    // can replace it.
    for (const test::SpecialStoreFile& c : test::SpecialStoreFiles()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(File());
        ASSERT_TRUE(c.make(File()));
        log.Clear();
        std::unique_ptr<CronScheduler> scheduler;
        // Each step is bounded by 10 s, so an open that blocks fails the test instead of hanging
        // it.
        EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(10), {File()}, [&] {
            scheduler = std::make_unique<CronScheduler>(log.logger(), FileText());
        }));
        ASSERT_TRUE(scheduler);
        EXPECT_TRUE(scheduler->ListJobs().empty());
        EXPECT_TRUE(HasLine(log, std::string("[error] Failed to load cron jobs: cannot read ") + FileText() + ": " +
                                     c.reason))
            << ::testing::PrintToString(log.Lines());

        EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(10), {File()}, [&] {
            if (c.replaced) {
                scheduler->AddJob("n", "* * * * *", "m", "main", "", {});
            } else {
                EXPECT_THROW(scheduler->AddJob("n", "* * * * *", "m", "main", "", {}), std::runtime_error);
            }
        }));
        if (c.replaced) {
            EXPECT_EQ(nlohmann::json::parse(ReadAll(File())).size(), 1u);
        } else {
            EXPECT_TRUE(fs::is_directory(File()));
        }
        // No copy aside is made for these special files.
        EXPECT_TRUE(CopiesAside(dir.path()).empty());
    }
}

TEST_F(CronJobFile, FailedWritesAreLoggedAndReported) {
    CronScheduler scheduler(log.logger(), FileText());
    // A folder where the file should be: the rename cannot replace it.
    fs::create_directories(File());
    // The job is not kept in memory when its write fails; the runtime_error reaches the caller.
    EXPECT_THROW(scheduler.AddJob("n", "* * * * *", "m", "main", "", {}), std::runtime_error);
    EXPECT_TRUE(scheduler.ListJobs().empty());  // not added: the file could not take it
    EXPECT_TRUE(HasLine(log, "[error] Failed to save cron jobs to " + FileText()))
        << ::testing::PrintToString(log.Lines());

    // A parent that is a file: the folder cannot be made.
    test::WriteFile(dir.path() / "plain", "x");
    // Here the error from creating the parent folder comes out as filesystem_error, not
    // runtime_error.
    CronScheduler blocked(log.logger(), (dir.path() / "plain" / "cron.json").string());
    EXPECT_THROW(blocked.AddJob("n", "* * * * *", "m", "main", "", {}), fs::filesystem_error);
}

TEST_F(CronJobFile, TextsThatAreNotUtf8AreRefused) {
    CronScheduler scheduler(log.logger(), FileText());
    // A truncated two-byte sequence in the name and a lone 0xFF byte in the message are refused
    // before anything is written, and no job is added.
    EXPECT_THROW(scheduler.AddJob("bad \xC3", "* * * * *", "m", "main", "", {}), std::invalid_argument);
    EXPECT_THROW(scheduler.AddJob("n", "* * * * *", "\xff", "main", "", {}), std::invalid_argument);
    EXPECT_TRUE(scheduler.ListJobs().empty());
    scheduler.AddJob("ok", "* * * * *", "m", "main", "", {});
    EXPECT_EQ(nlohmann::json::parse(ReadAll(File())).size(), 1u);
}

// The writer of the test below: adds and removes jobs until it is killed.
TEST(CronJobFileChild, DISABLED_WriteForever) {
    // The parent test sets this variable; when it is absent the test skips, so even a run that
    // includes disabled tests does no writing here.
    const char* path = std::getenv("ORVEX_CRON_WRITER_FILE");
    if (path == nullptr) GTEST_SKIP() << "run by KillDuringWritesNeverLeavesABadFile";
    // No logger is passed to the child's scheduler.
    CronScheduler scheduler(nullptr, path);
    // At up to 41 jobs of 2000 bytes each, every write is about 80 KB, which widens the chance
    // that a kill lands mid-write.
    const std::string message(2000, 'm');
    std::vector<std::string> ids;
    for (uint64_t i = 0;; ++i) {
        ids.push_back(scheduler.AddJob("job " + std::to_string(i), "*/5 * * * *", message, "main", "", {}));
        // Once 41 jobs exist, the oldest is removed, so each loop pass makes two writes and the
        // file stays near 40 jobs.
        if (ids.size() > 40) {
            scheduler.RemoveJob(ids.front());
            ids.erase(ids.begin());
        }
    }
}

TEST_F(CronJobFile, KillDuringWritesNeverLeavesABadFile) {
    std::mt19937 rng(7);
    // The child is this same test binary, restarted with a filter that runs only the writer.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SpawnOptions options;
        options.args = {self, "--gtest_filter=CronJobFileChild.DISABLED_WriteForever",
                        "--gtest_also_run_disabled_tests"};
        std::vector<std::string> env;
        // The child inherits the whole environment plus the file path it must write.
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("ORVEX_CRON_WRITER_FILE=" + FileText());
        options.env = env;
        options.stdout_fd = kDevNullFd;
        ChildProcess child = SpawnChild(options);
        ASSERT_TRUE(child);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The kill is timed from the first appearance of the file, so the writer is already
        // mid-loop.
        while (!fs::exists(File()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A random 1–60 ms delay varies the kill point; the fixed seed repeats the same delays on
        // every run.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)));
        // SIGKILL gives the writer no chance to finish or clean up a write.
        ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
        child.Wait();

        log.Clear();
        // The reload must log a successful "Loaded" and find jobs, so the file on disk is always a
        // complete earlier version; the writer's first write added one job.
        CronScheduler reader(log.logger(), FileText());
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].rfind("[info] Loaded ", 0), 0u) << log.Lines()[0];
        EXPECT_FALSE(reader.ListJobs().empty());
    }
}

}  // namespace
}  // namespace orvex::legacy
