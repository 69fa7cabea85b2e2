// The SDK's one connection to its SQLite file. Never throws once open: every
// failure is logged as a warning with the SQL text and reported as false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/logging.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvex {

class Database {
  public:
    // Sets the parameters of one prepared statement by 1-based position.
    // Valid only during the binder callback; unbound parameters are NULL.
    class Binder {
      public:
        explicit Binder(sqlite3_stmt* statement) : statement_(statement) {}
        // SQLite copies the text; the caller's string need not outlive the call.
        void BindText(int position, const std::string& text);
        void BindInt64(int position, int64_t value);

      private:
        sqlite3_stmt* statement_;
    };

    using BinderCallback = std::function<void(Binder&)>;
    // Called with the statement positioned on a row; false stops the query.
    using RowCallback = std::function<bool(sqlite3_stmt*)>;

    // How long a statement waits for another connection's lock by default.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // Opens (and creates) the file read-write with full mutex and a busy
    // time-out, so a second process holding a write lock delays a write
    // instead of making it fail at once. A name that is a link to nothing is
    // opened without following it, which fails: nothing is created where the
    // link points. Throws std::invalid_argument for an empty path and
    // std::runtime_error when the open fails.
    Database(const std::filesystem::path& path, Logger logger, int busy_timeout_ms = kDefaultBusyTimeoutMs);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // One or more statements without parameters.
    bool Execute(const std::string& sql);
    // One statement stepped once; only SQLITE_DONE counts as success.
    bool ExecutePrepared(const std::string& sql, const BinderCallback& binder);

    // What one write did: whether it ran to its end, how many rows it
    // changed, and SQLite's words for a failure ("database or disk is full",
    // "database is locked", ...).
    struct WriteResult {
        bool ok = false;
        int64_t changes = 0;
        std::string error;
    };
    // One statement run to its end, its rows (a RETURNING clause) handed to
    // `on_row` when given. The connection is held from the first step to the
    // count of changes, so another thread's statement can neither slip in
    // between nor replace the error text: `on_row` must not wait for another
    // thread. A failure is logged as "Failed to execute statement: ...".
    WriteResult Write(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row = {});

    // Changes whenever another connection (of this process or another one)
    // has committed to the file since the last call; this connection's own
    // writes leave it alone. nullopt when it cannot be read.
    std::optional<int64_t> DataVersion();
    // One statement whose rows go to the callback.
    bool Query(const std::string& sql, const RowCallback& on_row);
    bool Query(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row);
    // The same, holding the connection from the first step to the last, so
    // that reading a row's columns takes no lock of its own (a scan of
    // hundreds of thousands of rows otherwise spends a fifth of its time
    // there). Other threads' statements wait meanwhile: `on_row` must not
    // wait for another thread.
    bool QueryHoldingConnection(const std::string& sql, const RowCallback& on_row);
    bool QueryHoldingConnection(const std::string& sql, const BinderCallback& binder, const RowCallback& on_row);

    // A scan of one rowid table split into rowid ranges read at once, each
    // on a read-only connection and thread of its own: a table of hundreds
    // of thousands of rows is read in a fraction of the time.
    struct ParallelReads {
        // At most this many ranges, each of at least `min_rows_per_range`
        // rowids: a thread and a connection cost more than a small range.
        size_t ranges = DefaultRanges();
        int64_t min_rows_per_range = 4096;
        // A few: the machine is shared with the host and its other work.
        static size_t DefaultRanges();
    };
    struct RangeScan {
        std::string table;      // a table with rowids
        std::string columns;    // the select list
        std::string condition;  // a further WHERE term, or empty
        ParallelReads reads;
    };
    // Gets each row with the number of its range. Ranges run concurrently,
    // the rows of one range in rowid order on one thread, and every row of a
    // range precedes every row of the next: putting the ranges' results
    // together in range order gives the table's rowid order.
    using RangeRowCallback = std::function<void(size_t range, sqlite3_stmt*)>;
    // Every range reads one state of the file, the one seen at the call,
    // whatever other connections commit meanwhile. False (logged) when a
    // read failed; an exception thrown by `on_row` ends every range and is
    // rethrown here.
    bool ScanInRanges(const RangeScan& scan, const RangeRowCallback& on_row);

    const std::filesystem::path& path() const { return path_; }

  private:
    // Prepares the whole text; on failure warns "<failure>: ... | SQL: ...".
    bool prepare(const std::string& sql, const char* failure, sqlite3_stmt** statement);
    std::string error_text() const;
    void warn(const char* what, const std::string& sql) const;

    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    Logger logger_;
    int busy_timeout_ms_;
};

// A text column as UTF-8; NULL reads as the empty string.
std::string ColumnText(sqlite3_stmt* statement, int column);

}  // namespace orvex
