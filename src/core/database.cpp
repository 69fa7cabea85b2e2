#include "core/database.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "platform/file.h"

namespace orvex {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}

void Database::Binder::BindText(int position, const std::string& text) {
    sqlite3_bind_text(statement_, position, text.c_str(), -1, SQLITE_TRANSIENT);
}

void Database::Binder::BindInt64(int position, int64_t value) {
    sqlite3_bind_int64(statement_, position, value);
}

Database::Database(const std::filesystem::path& path, Logger logger)
    : path_(path), logger_(std::move(logger)) {
    if (path.empty()) throw std::invalid_argument("Database requires a non-empty SQLite file path");
    const std::string utf8 = path.string();
    // Create a missing file owner-only first; SQLite gives its journals the
    // same mode. A failure here is left to the open below to report.
    CreatePrivateFile(path, /*exclusive=*/true);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(utf8.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "unknown error";
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        if (logger_) logger_->error("Failed to open database {}: {}", utf8, message);
        throw std::runtime_error("Failed to open SQLite database: " + message);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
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

bool Database::Query(const std::string& sql, const RowCallback& on_row) {
    sqlite3_stmt* raw = nullptr;
    if (!prepare(sql, "Failed to prepare query", &raw)) return false;
    StatementPtr statement(raw);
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
    // The connection's own mutex is recursive, so the steps and column reads
    // inside take it again without waiting (and without an atomic operation).
    sqlite3_mutex* connection = sqlite3_db_mutex(db_);
    sqlite3_mutex_enter(connection);
    struct Leave {
        sqlite3_mutex* mutex;
        ~Leave() { sqlite3_mutex_leave(mutex); }
    } leave{connection};
    return Query(sql, on_row);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace orvex
