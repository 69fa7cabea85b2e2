#include "core/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

class DatabaseTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::CaptureLogger log;
    std::filesystem::path db_path = dir.path() / "test.db";
};

TEST_F(DatabaseTest, OpenFailures) {
    EXPECT_THROW(Database("", log.logger()), std::invalid_argument);
    try {
        Database db(dir.path() / "missing" / "x.db", log.logger());
        FAIL() << "opened under a missing directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open SQLite database: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(log.Contains("[error] Failed to open database " + (dir.path() / "missing" / "x.db").string() + ": "));
}

TEST_F(DatabaseTest, NewFileIsOwnerOnly) {
    Database db(db_path, log.logger());
    struct stat info {};
    ASSERT_EQ(::stat(db_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, ExecuteBindAndQuery) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (name TEXT, n INTEGER); CREATE TABLE u (x INTEGER);"));
    ASSERT_TRUE(db.ExecutePrepared("INSERT INTO t (name, n) VALUES (?, ?)", [](Database::Binder& b) {
        std::string temporary = "h\xc3\xa9";
        b.BindText(1, temporary);
        b.BindInt64(2, INT64_C(1) << 40);
    }));
    // An empty binder leaves every parameter NULL.
    ASSERT_TRUE(db.ExecutePrepared("INSERT INTO t (name, n) VALUES (?, ?)", nullptr));

    std::vector<std::pair<std::string, int64_t>> rows;
    std::vector<int> null_types;
    ASSERT_TRUE(db.Query("SELECT name, n FROM t ORDER BY rowid", [&](sqlite3_stmt* row) {
        rows.emplace_back(ColumnText(row, 0), sqlite3_column_int64(row, 1));
        null_types.push_back(sqlite3_column_type(row, 0));
        return true;
    }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::make_pair(std::string("h\xc3\xa9"), INT64_C(1) << 40));
    EXPECT_EQ(rows[1], std::make_pair(std::string(), INT64_C(0)));
    EXPECT_EQ(null_types[1], SQLITE_NULL);

    // A callback returning false ends the query at once, successfully.
    int calls = 0;
    EXPECT_TRUE(db.Query("SELECT name FROM t", [&](sqlite3_stmt*) { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
    // No rows: success without a call; an empty callback steps through.
    EXPECT_TRUE(db.Query("SELECT x FROM u", [&](sqlite3_stmt*) { return ++calls, true; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(db.Query("SELECT name FROM t", nullptr));
}

TEST_F(DatabaseTest, FailuresAreWarningsWithTheSql) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (x INTEGER)"));

    struct Case {
        std::function<bool()> run;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {[&] { return db.Execute("CREATE TABLE t (x INTEGER)"); },
         "[warning] SQL execution failed: table t already exists | SQL: CREATE TABLE t (x INTEGER)"},
        {[&] { return db.ExecutePrepared("INSERT INTO nope VALUES (1)", nullptr); },
         "[warning] Failed to prepare statement: no such table: nope | SQL: INSERT INTO nope VALUES (1)"},
        {[&] { return db.ExecutePrepared("SELECT 1", nullptr); },
         "[warning] Failed to execute statement: "},
        {[&] { return db.Query("SELEC 1", nullptr); }, "[warning] Failed to prepare query: "},
        {[&] { return db.Query("SELECT abs(-9223372036854775807 - 1)", nullptr); },
         "[warning] Query step failed: integer overflow | SQL: SELECT abs(-9223372036854775807 - 1)"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.run()) << c.warning;
        EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
    }
    // Statements before the failing one of a script stay applied.
    EXPECT_FALSE(db.Execute("INSERT INTO t VALUES (1); INSERT INTO missing VALUES (2);"));
    int count = 0;
    db.Query("SELECT count(*) FROM t", [&](sqlite3_stmt* row) { return count = sqlite3_column_int(row, 0), true; });
    EXPECT_EQ(count, 1);
}

// A write tells how many rows it changed, hands over the rows it returns and
// says why it failed; the data version moves with other connections' commits
// only.
TEST_F(DatabaseTest, WritesReportTheirOutcomeAndOthersMoveTheDataVersion) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)"));
    const auto insert = [&](const char* key) {
        return db.Write("INSERT INTO t (k, n) VALUES (?, 1) ON CONFLICT(k) DO NOTHING",
                        [&](Database::Binder& b) { b.BindText(1, key); });
    };
    const std::optional<int64_t> start = db.DataVersion();
    ASSERT_TRUE(start);
    EXPECT_EQ(insert("a").changes, 1);
    EXPECT_EQ(insert("b").changes, 1);
    const Database::WriteResult taken = insert("a");
    EXPECT_TRUE(taken.ok);
    EXPECT_EQ(taken.changes, 0);
    EXPECT_EQ(db.DataVersion(), start);

    std::vector<std::string> returned;
    const Database::WriteResult updated =
        db.Write("UPDATE t SET n = n + 1 RETURNING k", nullptr, [&](sqlite3_stmt* row) {
            returned.push_back(ColumnText(row, 0));
            return false;  // the statement still runs to its end
        });
    EXPECT_TRUE(updated.ok);
    EXPECT_EQ(updated.changes, 2);
    EXPECT_EQ(returned.size(), 1u);
    int sum = 0;
    db.Query("SELECT sum(n) FROM t", [&](sqlite3_stmt* row) { return sum = sqlite3_column_int(row, 0), false; });
    EXPECT_EQ(sum, 4);

    const Database::WriteResult failed = db.Write("INSERT INTO t (k) VALUES (NULL), ('a')", nullptr);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("UNIQUE constraint failed"), std::string::npos) << failed.error;

    Database other(db_path, log.logger());
    ASSERT_TRUE(other.Execute("DELETE FROM t WHERE k = 'b'"));
    EXPECT_NE(db.DataVersion(), start);
}

// A database name that is a link to nothing is not followed: nothing is
// created where it points.
TEST_F(DatabaseTest, ADanglingLinkIsNotOpenedThrough) {
    const std::filesystem::path target = dir.path() / "elsewhere.db";
    std::filesystem::create_symlink(target, db_path);
    EXPECT_THROW(Database(db_path, log.logger()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(db_path));
}

TEST_F(DatabaseTest, MultiLineSqlIsLoggedWhole) {
    Database db(db_path, log.logger());
    const std::string sql = "SELECT\n    nothing\nFROM nowhere";
    EXPECT_FALSE(db.Query(sql, nullptr));
    EXPECT_TRUE(log.Contains("| SQL: " + sql));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST_F(DatabaseTest, AThrowingRowCallbackReleasesItsStatement) {
    {
        Database db(db_path, log.logger());
        ASSERT_TRUE(db.Execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
        EXPECT_THROW(db.Query("SELECT v FROM t", [](sqlite3_stmt*) -> bool { throw std::runtime_error("x"); }),
                     std::runtime_error);
        // A statement left open would hold its read lock and block this write
        // from a second connection for the whole busy timeout, then fail it.
        Database other(db_path, log.logger());
        EXPECT_TRUE(other.Execute("INSERT INTO t VALUES (3);"));
    }
    EXPECT_FALSE(log.Contains("database is locked"));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

using RangeRows = std::vector<std::vector<std::pair<int64_t, std::string>>>;

// Rows by range number, each range's rows in the order delivered.
RangeRows ScanByRange(Database& db, const Database::RangeScan& scan, bool* ok = nullptr) {
    RangeRows rows(std::max<size_t>(scan.reads.ranges, 1));
    const bool done = db.ScanInRanges(scan, [&](size_t range, sqlite3_stmt* row) {
        rows.at(range).emplace_back(sqlite3_column_int64(row, 0), ColumnText(row, 1));
    });
    if (ok) *ok = done;
    return rows;
}

std::vector<std::pair<int64_t, std::string>> Joined(const RangeRows& rows) {
    std::vector<std::pair<int64_t, std::string>> all;
    for (const auto& range : rows) all.insert(all.end(), range.begin(), range.end());
    return all;
}

// Read in ranges and put together in range order, a table reads as one pass
// in rowid order would: whatever the spread of its rowids (gaps, negative,
// the largest), with more ranges asked than rows, or too few rows for more
// than one.
ORVEX_THREADED_TEST(DatabaseTest, RangeScanReadsTheTableInRowidOrder);
TEST_F(DatabaseTest, RangeScanReadsTheTableInRowidOrder) {
    struct Case {
        const char* name;
        std::vector<int64_t> rowids;
        Database::ParallelReads reads;
        size_t ranges_with_rows;
    };
    std::vector<int64_t> even;
    for (int64_t i = 1; i <= 1000; ++i) even.push_back(i);
    std::vector<int64_t> spread = {INT64_MIN, -9, -1, 0, 1000000000000, INT64_MAX};
    for (int64_t i = 1; i <= 300; i += 3) spread.push_back(i);
    const std::vector<Case> cases = {
        {"even", even, {4, 1}, 4},
        {"spread", spread, {3, 1}, 3},
        {"two rows", {6, 7}, {4, 1}, 2},
        {"too few rows to split", even, {4, 4096}, 1},
        {"one range", even, {1, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(db_path, log.logger());
        ASSERT_TRUE(db.Execute("DROP TABLE IF EXISTS t; CREATE TABLE t (name TEXT, keep INTEGER)"));
        ASSERT_TRUE(db.Execute("BEGIN"));
        for (const int64_t rowid : c.rowids) {
            // Rows filtered out at the range ends too.
            db.ExecutePrepared("INSERT INTO t (rowid, name, keep) VALUES (?, ?, ?)", [&](Database::Binder& b) {
                b.BindInt64(1, rowid);
                b.BindText(2, "row " + std::to_string(rowid));
                b.BindInt64(3, rowid % 5 == 0 ? 0 : 1);
            });
        }
        ASSERT_TRUE(db.Execute("COMMIT"));
        std::vector<std::pair<int64_t, std::string>> expected;
        ASSERT_TRUE(db.Query("SELECT rowid, name FROM t WHERE keep = 1 ORDER BY rowid", [&](sqlite3_stmt* row) {
            expected.emplace_back(sqlite3_column_int64(row, 0), ColumnText(row, 1));
            return true;
        }));

        bool ok = false;
        const RangeRows rows = ScanByRange(db, {"t", "rowid, name", "keep = 1", c.reads}, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Joined(rows), expected);
        EXPECT_EQ(static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.empty(); })),
                  c.ranges_with_rows);
    }

    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE empty (name TEXT)"));
    bool ok = false;
    EXPECT_EQ(Joined(ScanByRange(db, {"empty", "rowid, name", "", {4, 1}}, &ok)).size(), 0u);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(log.Contains("[warning]"));
}

ORVEX_THREADED_TEST(DatabaseTest, RangeScanFailuresAndThrowingCallbacks);
TEST_F(DatabaseTest, RangeScanFailuresAndThrowingCallbacks) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (name TEXT)"));
    ASSERT_TRUE(db.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                           "INSERT INTO t (name) SELECT 'r' || i FROM n"));
    bool ok = true;
    ScanByRange(db, {"t", "rowid, name", "nope = 1", {4, 1}}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("[warning] Query step failed: no such column: nope | SQL: SELECT rowid, name FROM t "));
    ok = true;
    ScanByRange(db, {"missing", "rowid, name", "", {4, 1}}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("[warning] Failed to prepare query: no such table: missing"));

    // Thrown on another range's thread, rethrown to the caller; every
    // connection's lock is gone afterwards.
    log.Clear();
    EXPECT_THROW(db.ScanInRanges({"t", "rowid, name", "", {4, 1}},
                                 [](size_t range, sqlite3_stmt*) {
                                     if (range == 2) throw std::runtime_error("range 2");
                                 }),
                 std::runtime_error);
    Database other(db_path, log.logger());
    EXPECT_TRUE(other.Execute("INSERT INTO t (name) VALUES ('after')"));
    EXPECT_FALSE(log.Contains("database is locked"));
}

// Another connection commits over and over while the table is read in
// ranges on several connections: each scan sees every row at one version.
ORVEX_THREADED_TEST(DatabaseTest, RangeScansSeeOneStateDespiteConcurrentCommits);
TEST_F(DatabaseTest, RangeScansSeeOneStateDespiteConcurrentCommits) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(db.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                           "INSERT INTO t (v) SELECT 0 FROM n"));
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        Database other(db_path, log.logger());
        while (!stop) {
            if (other.Execute("UPDATE t SET v = v + 1")) ++commits;
            // A writer that never pauses would keep every reader out: in
            // rollback-journal mode its pending lock bars new readers, and
            // a waiting reader only tries again after sleeps of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int scans = 0;
    while (scans < 10 || commits < 5) {
        std::vector<std::vector<int64_t>> values(4);
        ASSERT_TRUE(db.ScanInRanges({"t", "v", "", {4, 1}}, [&](size_t range, sqlite3_stmt* row) {
            values[range].push_back(sqlite3_column_int64(row, 0));
        }));
        std::set<int64_t> seen;
        size_t count = 0;
        for (const auto& range : values) {
            seen.insert(range.begin(), range.end());
            count += range.size();
        }
        ASSERT_EQ(count, 4000u);
        ASSERT_EQ(seen.size(), 1u) << "torn at scan " << scans;
        ++scans;
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(log.Contains("[warning]"));
}

// A file in WAL mode gives each connection the state of its own start:
// one range, on one connection, then.
TEST_F(DatabaseTest, RangeScanOfAWalFileIsOneRange) {
    Database db(db_path, log.logger());
    ASSERT_TRUE(db.Execute("PRAGMA journal_mode = WAL; CREATE TABLE t (name TEXT)"));
    ASSERT_TRUE(db.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                           "INSERT INTO t (name) SELECT 'r' || i FROM n"));
    bool ok = false;
    const RangeRows rows = ScanByRange(db, {"t", "rowid, name", "", {4, 1}}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rows[0].size(), 100u);
    EXPECT_EQ(Joined(rows).size(), 100u);
}

}  // namespace
}  // namespace orvex
