// The sink into an SQLite file. Times are integer milliseconds (time_ms):
// exact, compact and ordered, where ISO text would be three times larger.
// The file is in WAL mode, so readers never block the writer, with
// synchronous=FULL: a commit is on the disk before commit() returns, as the
// caller acknowledges its packets then.
#include <sqlite3.h>

#include <cassert>
#include <cstring>
#include <string>

#include "tools/sinks/sink_internal.h"

namespace tessel::sink_detail {
namespace {

// How long a commit or take waits for another process's transaction on
// the same file.
constexpr int BUSY_TIMEOUT_MS = 10000;

// Each open runs this script, so every statement must do nothing on a file that already has its
// table or index. The inserts' ON CONFLICT clauses depend on the unique keys here: without UNIQUE
// (source, epoch, seq), the insert of readings would fail to prepare.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS tessel_schema (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tessel_readings (
  source   INTEGER NOT NULL,
  time_ms  INTEGER NOT NULL,
  template INTEGER NOT NULL,
  reading  TEXT NOT NULL,
  epoch    INTEGER NOT NULL,
  seq      INTEGER NOT NULL,
  UNIQUE (source, epoch, seq)
);
CREATE INDEX IF NOT EXISTS tessel_readings_source_time ON tessel_readings (source, time_ms);
CREATE TABLE IF NOT EXISTS tessel_sources (
  source INTEGER PRIMARY KEY,
  queue  TEXT NOT NULL,
  state  TEXT NOT NULL,
  epoch  INTEGER NOT NULL,
  seq    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tessel_queues (
  queue TEXT PRIMARY KEY,
  take  INTEGER NOT NULL
);
)sql";

// SQLite integers are signed 64-bit, so unsigned values are stored by bit pattern: 2^64 - 1 goes
// in as -1, and as_unsigned turns it back into 2^64 - 1.
std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t as_unsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// A prepared statement, reset after each use so that it holds no lock.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // To be called once per object, since a second call would lose the first statement. On failure
  // stmt_ stays null, which the destructor may pass to sqlite3_finalize.
  void prepare(sqlite3* db, const char* sql) {
    assert(stmt_ == nullptr);
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      throw SinkError(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Readies a statement for its next use on every way out of a scope, early returns and exceptions
// included. Clearing the bindings matters because text is bound without a copy, and the pointers
// would otherwise outlive the caller's strings.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

// One connection with its prepared statements. NOMUTEX opens it without a lock of its own, so two
// threads must not use one sink at the same time.
class SqliteSink final : public Sink {
 public:
  explicit SqliteSink(std::string path) : path_(std::move(path)) {
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still leaves a handle, which carries the message and must be closed;
    // it is null when SQLite could not allocate one.
    if (rc != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (db_ && sqlite3_system_errno(db_) != 0) {
        why += std::string(" (") + std::strerror(sqlite3_system_errno(db_)) + ")";
      }
      close();
      throw SinkError("sqlite:" + path_ + ": " + why);
    }
    try {
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      create_schema();
      take_.prepare(db_,
                    "INSERT INTO tessel_queues (queue, take) VALUES (?1, 1) "
                    "ON CONFLICT (queue) DO UPDATE SET take = take + 1 RETURNING take");
      fence_.prepare(db_, "SELECT take FROM tessel_queues WHERE queue = ?1");
      insert_.prepare(
          db_,
          "INSERT INTO tessel_readings (source, time_ms, template, reading, epoch, seq) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
          "ON CONFLICT (source, epoch, seq) DO NOTHING");
      save_.prepare(db_,
                    "INSERT INTO tessel_sources (source, queue, state, epoch, seq) "
                    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (source) DO UPDATE SET "
                    "queue = excluded.queue, state = excluded.state, epoch = excluded.epoch, "
                    "seq = excluded.seq");
      load_.prepare(db_, "SELECT state, queue, epoch, seq FROM tessel_sources WHERE source = ?1");
    } catch (...) {
      close();
      throw;
    }
  }

  ~SqliteSink() override { close(); }

  // Adds one to the queue's counter and returns it: 1 for the first take, then 2, 3 and so on.
  // From then on write() fences a batch that carries an earlier number.
  std::uint64_t take(std::string_view queue) override {
    if (queue.empty() || queue.size() > SINK_QUEUE_MAX_BYTES) {
      throw SinkError("take: a queue name has 1 to " + std::to_string(SINK_QUEUE_MAX_BYTES) +
                      " bytes");
    }
    sqlite3_stmt* s = take_.get();
    Reset reset(s);
    sqlite3_bind_text(s, 1, queue.data(), static_cast<int>(queue.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) throw SinkError(failure("take " + std::string(queue)));
    const std::int64_t take = sqlite3_column_int64(s, 0);
    // No transaction is open here, so the statement commits by itself as it finishes. Running it
    // to DONE lets a failed commit be reported, instead of returning a number that was not stored.
    if (sqlite3_step(s) != SQLITE_DONE) throw SinkError(failure("take " + std::string(queue)));
    assert(take > 0);
    return as_unsigned(take);
  }

  // Stores the readings and the sources' states in one transaction, or nothing. Failures and
  // fencing come back in the result, while an exception from write() is passed on after the
  // rollback. The early returns set only a reason and rely on the status a new CommitResult has.
  CommitResult commit(const SinkBatch& batch) override {
    CommitResult result;
    result.reason = check_(batch);
    if (!result.reason.empty()) return result;
    // IMMEDIATE takes the file's write lock now, so that the generation
    // read below cannot change before the commit.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      result.reason = failure("begin");
      return result;
    }
    try {
      write(batch, result);
    } catch (...) {
      rollback();
      throw;
    }
    if (result.status == CommitStatus::committed &&
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is built before rollback() runs, as a later call on the connection can replace
      // SQLite's error text.
      result = {CommitStatus::failed, 0, failure("commit")};
    }
    // A failed COMMIT leaves the transaction open (SQLITE_BUSY) or already
    // rolled back; either way nothing of the batch may stay.
    rollback();
    return result;
  }

  // Gives nullopt for a source with no saved state. The strings are copied out while the row is
  // current, since SQLite's column pointers do not outlive the reset.
  std::optional<StoredSource> load_source(std::uint32_t source) override {
    sqlite3_stmt* s = load_.get();
    Reset reset(s);
    sqlite3_bind_int64(s, 1, source);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw SinkError(failure("load source " + std::to_string(source)));
    StoredSource stored;
    stored.state = text(s, 0);
    stored.queue = text(s, 1);
    stored.last = {as_unsigned(sqlite3_column_int64(s, 2)),
                   as_unsigned(sqlite3_column_int64(s, 3))};
    return stored;
  }

 private:
  // Inside the transaction: sets result to committed or fenced, or to
  // failed with the reason.
  void write(const SinkBatch& batch, CommitResult& result) {
    {
      sqlite3_stmt* s = fence_.get();
      Reset reset(s);
      sqlite3_bind_text(s, 1, batch.queue.data(), static_cast<int>(batch.queue.size()),
                        SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        result = {CommitStatus::fenced, 0,
                  "queue " + std::string(batch.queue) + " was never taken in this database"};
        return;
      }
      if (rc != SQLITE_ROW) {
        result.reason = failure("read the take of " + std::string(batch.queue));
        return;
      }
      const std::uint64_t current = as_unsigned(sqlite3_column_int64(s, 0));
      // Any difference fences. If this holder took 3 and another process then took the queue, the
      // table holds 4, and the batch with 3 is refused.
      if (current != batch.take) {
        result = {CommitStatus::fenced, 0,
                  "queue " + std::string(batch.queue) + " was taken again (take " +
                      std::to_string(current) + ", this holder's " + std::to_string(batch.take) +
                      ")"};
        return;
      }
    }
    std::uint64_t added = 0;
    sqlite3_stmt* ins = insert_.get();
    for (const SinkRow& row : batch.rows) {
      // A statement must be reset before it can be bound again, so the guard lives inside the
      // loop.
      Reset reset(ins);
      sqlite3_bind_int64(ins, 1, row.source);
      sqlite3_bind_int64(ins, 2, as_signed(row.time_ms));
      sqlite3_bind_int64(ins, 3, row.template_id);
      sqlite3_bind_text(ins, 4, row.reading.data(), static_cast<int>(row.reading.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(ins, 5, as_signed(row.place.epoch));
      sqlite3_bind_int64(ins, 6, as_signed(row.place.seq));
      if (sqlite3_step(ins) != SQLITE_DONE) {
        result.reason = failure("insert the reading of " + describe(row));
        return;
      }
      // Adds 1 for a new row and 0 for one already stored, so a batch of three old readings and
      // two new ones counts 2.
      added += static_cast<std::uint64_t>(sqlite3_changes(db_));
    }
    // The states go into the same transaction as the readings, so neither is ever stored without
    // the other.
    sqlite3_stmt* save = save_.get();
    for (const SinkSource& src : batch.sources) {
      Reset reset(save);
      sqlite3_bind_int64(save, 1, src.source);
      sqlite3_bind_text(save, 2, batch.queue.data(), static_cast<int>(batch.queue.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(save, 3, src.state.data(), static_cast<int>(src.state.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(save, 4, as_signed(src.last.epoch));
      sqlite3_bind_int64(save, 5, as_signed(src.last.seq));
      if (sqlite3_step(save) != SQLITE_DONE) {
        result.reason = failure("save the state of source " + std::to_string(src.source));
        return;
      }
    }
    result.status = CommitStatus::committed;
    result.rows_added = added;
  }

  // Autocommit is on when no transaction is open, so this does nothing after a successful COMMIT
  // or when SQLite has already rolled back by itself.
  void rollback() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw SinkError(failure(sql));
    }
  }

  // IMMEDIATE keeps two processes that open a new file together from both finding no version and
  // each inserting a row. A version mismatch throws, and the rollback also undoes any table just
  // created.
  void create_schema() {
    exec("BEGIN IMMEDIATE");
    try {
      exec(SCHEMA);
      Statement version;
      version.prepare(db_, "SELECT version FROM tessel_schema");
      const int rc = sqlite3_step(version.get());
      if (rc == SQLITE_ROW) {
        const int held = sqlite3_column_int(version.get(), 0);
        if (held != SCHEMA_VERSION) {
          throw SinkError("sqlite:" + path_ + " holds tables of schema version " +
                          std::to_string(held) + "; this tool writes version " +
                          std::to_string(SCHEMA_VERSION));
        }
      } else if (rc == SQLITE_DONE) {
        exec(("INSERT INTO tessel_schema (version) VALUES (" + std::to_string(SCHEMA_VERSION) + ")")
                 .c_str());
      } else {
        throw SinkError(failure("read the schema version"));
      }
      // A SELECT stopped on a row is still running and would hold its read open past the COMMIT.
      sqlite3_reset(version.get());
      exec("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
  }

  static std::string text(sqlite3_stmt* s, int col) {
    // The text is fetched before its byte count, so that the count is for the text form. The
    // explicit length keeps embedded zero bytes, and NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
             : std::string();
  }

  std::string failure(const std::string& what) const {
    return "sqlite:" + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
  }

  // The statements are finalized after this, as members; close_v2 closes
  // the connection when the last of them is.
  void close() { sqlite3_close_v2(db_); }

  std::string path_;
  sqlite3* db_ = nullptr;
  Statement take_, fence_, insert_, save_, load_;
  BatchCheck check_;
};

}  // namespace

std::unique_ptr<Sink> open_sqlite(std::string_view path) {
  return std::make_unique<SqliteSink>(std::string(path));
}

}  // namespace tessel::sink_detail
