#include "core/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
