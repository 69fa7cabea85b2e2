#include "core/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace orvex {

namespace {

bool IsDanglingLink(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return false;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

void Database::Binder::BindText(int position, const std::string& text) {
    sqlite3_bind_text(statement_, position, text.c_str(), -1, SQLITE_TRANSIENT);
}

void Database::Binder::BindInt64(int position, int64_t value) {
    sqlite3_bind_int64(statement_, position, value);
}

Database::Database(const std::filesystem::path& path, Logger logger, int busy_timeout_ms)
    : path_(path), logger_(std::move(logger)), busy_timeout_ms_(busy_timeout_ms) {
    if (path.empty()) throw std::invalid_argument("Database requires a non-empty SQLite file path");
    const std::string utf8 = path.string();
    // Create a missing file owner-only first; SQLite gives its journals the
    // same mode. A failure here is left to the open below to report. The
    // exclusive create never writes through a link.
    CreatePrivateFile(path, /*exclusive=*/true);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // A link that leads nowhere would have SQLite create its target, which
    // may lie anywhere. A link to an existing file is the user's own choice.
    if (IsDanglingLink(path)) flags |= SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(utf8.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "unknown error";
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        if (logger_) logger_->error("Failed to open database {}: {}", utf8, message);
        throw std::runtime_error("Failed to open SQLite database: " + message);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

Database::~Database() {
    if (db_) sqlite3_close(db_);
}

std::string Database::error_text() const {
    const char* text = db_ ? sqlite3_errmsg(db_) : nullptr;
    return text ? text : "unknown error";
}

void Database::warn(const char* what, const std::string& sql) const {
    if (logger_) logger_->warn("{}: {} | SQL: {}", what, error_text(), sql);
}

bool Database::Execute(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        if (logger_) logger_->warn("SQL execution failed: {} | SQL: {}", error ? error : "unknown error", sql);
        sqlite3_free(error);
        return false;
    }
    return true;
}

bool Database::prepare(const std::string& sql, const char* failure, sqlite3_stmt** statement) {
    *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), statement, nullptr) == SQLITE_OK) {
        return true;
    }
    warn(failure, sql);
    sqlite3_finalize(*statement);
    *statement = nullptr;
    return false;
}

namespace {
// Finalizes a statement however its use ends; a statement left open (say, by a
// callback that threw) would keep its lock and make the close fail.
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Keeps other threads' statements off the connection for its scope. The
// connection's own mutex is recursive, so the steps and column reads inside
// take it again without waiting (and without an atomic operation).
class HeldConnection {
public:
    explicit HeldConnection(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~HeldConnection() { sqlite3_mutex_leave(mutex_); }
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

private:
    sqlite3_mutex* mutex_;
};
}  // namespace

bool Database::ExecutePrepared(const std::string& sql, const BinderCallback& binder) {
    sqlite3_stmt* raw = nullptr;
    if (!prepare(sql, "Failed to prepare statement", &raw)) return false;
    StatementPtr statement(raw);
    if (binder) {
        Binder bound(raw);
        binder(bound);
    }
    const bool done = sqlite3_step(raw) == SQLITE_DONE;
    if (!done) warn("Failed to execute statement", sql);
    return done;
}

Database::WriteResult Database::Write(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row) {
    WriteResult result;
    const HeldConnection held(db_);
    sqlite3_stmt* raw = nullptr;
    if (!prepare(sql, "Failed to prepare statement", &raw)) {
        result.error = error_text();
        return result;
    }
    StatementPtr statement(raw);
    if (binder) {
        Binder bound(raw);
        binder(bound);
    }
    int rc = sqlite3_step(raw);
    // Every row is stepped through: the changes are complete only at the end.
    for (bool wanted = true; rc == SQLITE_ROW; rc = sqlite3_step(raw)) {
        if (wanted && on_row) wanted = on_row(raw);
    }
    if (rc != SQLITE_DONE) {
        result.error = error_text();
        warn("Failed to execute statement", sql);
        return result;
    }
    result.ok = true;
    result.changes = sqlite3_changes64(db_);
    return result;
}

std::optional<int64_t> Database::DataVersion() {
    std::optional<int64_t> version;
    if (!Query("PRAGMA data_version", [&](sqlite3_stmt* row) {
            version = sqlite3_column_int64(row, 0);
            return false;
        })) {
        return std::nullopt;
    }
    return version;
}

bool Database::Query(const std::string& sql, const RowCallback& on_row) {
    return Query(sql, nullptr, on_row);
}

bool Database::Query(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row) {
    sqlite3_stmt* raw = nullptr;
    if (!prepare(sql, "Failed to prepare query", &raw)) return false;
    StatementPtr statement(raw);
    if (binder) {
        Binder bound(raw);
        binder(bound);
    }
    int rc = sqlite3_step(raw);
    while (rc == SQLITE_ROW) {
        if (on_row && !on_row(raw)) return true;
        rc = sqlite3_step(raw);
    }
    const bool done = rc == SQLITE_DONE;
    if (!done) warn("Query step failed", sql);
    return done;
}

bool Database::QueryHoldingConnection(const std::string& sql, const RowCallback& on_row) {
    return QueryHoldingConnection(sql, nullptr, on_row);
}

bool Database::QueryHoldingConnection(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row) {
    const HeldConnection held(db_);
    return Query(sql, binder, on_row);
}

size_t Database::ParallelReads::DefaultRanges() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

namespace {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

// A connection for one thread's reads. Without SQLite's connection mutex:
// nothing else uses it, and reading a row's columns then costs no lock.
ConnectionPtr OpenReader(const std::string& path, int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    ConnectionPtr db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    return db;
}

// Runs a one-row query, handing its row (if any) to `read`; false when the
// query fails.
template <typename Read>
bool QueryRow(sqlite3* db, const std::string& sql, Read read) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    StatementPtr statement(raw);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) read(raw);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// One range of a scan and how its read went.
struct RangeRead {
    int64_t first = 0;
    int64_t last = 0;
    // Nothing was delivered yet: another connection may read the range.
    bool started = false;
    bool done = false;
    std::string error;
    std::exception_ptr thrown;
};

// `count` ranges of about equal spans of rowids from `low` to `high`; the
// first and last are open-ended, so no row is left out whatever its rowid.
std::vector<RangeRead> SplitRowids(int64_t low, int64_t high, size_t count) {
    std::vector<RangeRead> ranges(count);
    // Unsigned: the span of the int64_t range overflows int64_t.
    const uint64_t step = (static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) / count + 1;
    for (size_t i = 0; i < count; ++i) {
        ranges[i].first = i == 0 ? INT64_MIN : static_cast<int64_t>(static_cast<uint64_t>(low) + step * i);
        ranges[i].last =
            i + 1 == count ? INT64_MAX : static_cast<int64_t>(static_cast<uint64_t>(low) + step * (i + 1) - 1);
    }
    return ranges;
}

// Reads the rows of `range` on `db`. A failure before the first row (a
// connection that could not get its lock, say) leaves the range unstarted.
void ReadRange(sqlite3* db, const std::string& sql, size_t index, RangeRead& range,
               const Database::RangeRowCallback& on_row, std::atomic<bool>& stop) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        range.error = sqlite3_errmsg(db);
        sqlite3_finalize(raw);
        return;
    }
    StatementPtr statement(raw);
    sqlite3_bind_int64(raw, 1, range.first);
    sqlite3_bind_int64(raw, 2, range.last);
    int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        range.error = sqlite3_errmsg(db);
        return;
    }
    range.started = true;
    range.error.clear();
    try {
        for (; rc == SQLITE_ROW; rc = sqlite3_step(raw)) {
            if (stop.load(std::memory_order_relaxed)) return;
            on_row(index, raw);
        }
    } catch (...) {
        range.thrown = std::current_exception();
        stop = true;
        return;
    }
    range.done = rc == SQLITE_DONE;
    if (!range.done) {
        range.error = sqlite3_errmsg(db);
        stop = true;
    }
}

}  // namespace

bool Database::ScanInRanges(const RangeScan& scan, const RangeRowCallback& on_row) {
    const std::string where = scan.condition.empty() ? "" : " AND (" + scan.condition + ")";
    const std::string range_sql = "SELECT " + scan.columns + " FROM " + scan.table +
                                  " WHERE rowid BETWEEN ?1 AND ?2" + where + " ORDER BY rowid";
    // The first connection's read transaction pins the state every range
    // reads: in rollback-journal mode no commit can happen while it holds
    // its shared lock, so the other connections, which start reading only
    // after it, see the very same file.
    const std::string path = path_.string();
    ConnectionPtr reader = OpenReader(path, busy_timeout_ms_);
    std::string mode;
    bool empty = true;
    int64_t low = 0;
    int64_t high = 0;
    // MIN and MAX in separate queries: each is then read off one end of the
    // table instead of scanning it.
    const bool began = reader && sqlite3_exec(reader.get(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                       QueryRow(reader.get(), "PRAGMA journal_mode",
                                [&](sqlite3_stmt* row) { mode = ColumnText(row, 0); }) &&
                       QueryRow(reader.get(), "SELECT MIN(rowid) FROM " + scan.table,
                                [&](sqlite3_stmt* row) {
                                    empty = sqlite3_column_type(row, 0) == SQLITE_NULL;
                                    low = sqlite3_column_int64(row, 0);
                                }) &&
                       QueryRow(reader.get(), "SELECT MAX(rowid) FROM " + scan.table,
                                [&](sqlite3_stmt* row) { high = sqlite3_column_int64(row, 0); });
    if (!began) {
        // No reader of its own (a hot journal only a writer may roll back, a
        // file that cannot be opened twice): the shared connection reads
        // everything, and reports what went wrong.
        reader.reset();
        const std::string sql = "SELECT " + scan.columns + " FROM " + scan.table +
                                (scan.condition.empty() ? "" : " WHERE " + scan.condition) + " ORDER BY rowid";
        return QueryHoldingConnection(sql, [&](sqlite3_stmt* row) {
            on_row(0, row);
            return true;
        });
    }
    if (empty) return true;

    // In WAL mode each connection would read the state of its own start:
    // one range then.
    size_t count = 1;
    if (mode != "wal" && scan.reads.min_rows_per_range > 0) {
        // Up to 2^64 rowids: one more than uint64_t holds.
        const auto span = static_cast<unsigned __int128>(static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) + 1;
        const auto worth = span / static_cast<uint64_t>(scan.reads.min_rows_per_range);
        count = std::max<size_t>(1, static_cast<size_t>(std::min<unsigned __int128>(scan.reads.ranges, worth)));
    }
    std::vector<RangeRead> ranges = SplitRowids(low, high, count);

    std::atomic<bool> stop{false};
    std::vector<std::thread> helpers;
    helpers.reserve(count);
    // Joined however this call ends: the threads use its locals.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
    } join_all{helpers};
    for (size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back([&, i] {
                // A writer waiting to commit keeps new readers out until the
                // first connection's lock goes, which only this scan's end
                // releases: such a range is read by the first connection.
                ConnectionPtr own = OpenReader(path, 0);
                if (own) ReadRange(own.get(), range_sql, i, ranges[i], on_row, stop);
                if (!ranges[i].started) ranges[i].error.clear();  // not a failure yet
            });
        } catch (const std::system_error&) {
            break;  // no thread: the first connection reads the range
        }
    }
    ReadRange(reader.get(), range_sql, 0, ranges[0], on_row, stop);
    for (std::thread& helper : helpers) helper.join();
    for (size_t i = 1; i < count && !stop; ++i) {
        if (!ranges[i].started) ReadRange(reader.get(), range_sql, i, ranges[i], on_row, stop);
    }
    sqlite3_exec(reader.get(), "COMMIT", nullptr, nullptr, nullptr);

    for (const RangeRead& range : ranges) {
        if (range.thrown) std::rethrow_exception(range.thrown);
    }
    // A range stopped by another's failure has no error of its own.
    for (const RangeRead& range : ranges) {
        if (range.error.empty()) continue;
        if (logger_) logger_->warn("Query step failed: {} | SQL: {}", range.error, range_sql);
        return false;
    }
    return std::all_of(ranges.begin(), ranges.end(), [](const RangeRead& range) { return range.done; });
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace orvex
