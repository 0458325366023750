// The sink into PostgreSQL through libpq. A commit is one statement, so
// one round trip and one implicit transaction whatever the batch size: the
// rows and the states travel as arrays in PostgreSQL's binary format (no
// quoting, and times exact to the millisecond), and the queue's row, locked
// first, decides whether anything is written.
#include <libpq-fe.h>

#include <cassert>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sinks/sink_internal.h"

namespace tessel::sink_detail {
namespace {

// Waited for a server that does not answer, unless the URL says otherwise.
constexpr const char* CONNECT_TIMEOUT_S = "10";

// Makes concurrent first opens of one database create the tables once.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7310575183455545714)";

// PQexec accepts these statements as one string. The primary key of tessel_readings is what the
// commit's ON CONFLICT relies on to skip rows already stored, and tessel_queues holds the take
// generation that fences old holders. A change of columns here needs a new SCHEMA_VERSION, because
// IF NOT EXISTS leaves existing tables as they are.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS tessel_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS tessel_readings (
  source   bigint NOT NULL,
  time     timestamptz NOT NULL,
  template bigint NOT NULL,
  reading  jsonb NOT NULL,
  epoch    bigint NOT NULL,
  seq      bigint NOT NULL,
  PRIMARY KEY (source, epoch, seq)
);
CREATE INDEX IF NOT EXISTS tessel_readings_source_time ON tessel_readings (source, time);
CREATE TABLE IF NOT EXISTS tessel_sources (
  source bigint PRIMARY KEY,
  queue  text NOT NULL,
  state  text NOT NULL,
  epoch  bigint NOT NULL,
  seq    bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS tessel_queues (
  queue text PRIMARY KEY,
  take  bigint NOT NULL
);
)sql";

// The first take of a queue inserts generation 1; a later one turns, say, 7 into 8 and returns 8.
// As it is one statement, the row lock makes two concurrent takes get different numbers.
constexpr const char* TAKE_SQL =
    "INSERT INTO tessel_queues (queue, take) VALUES ($1, 1) "
    "ON CONFLICT (queue) DO UPDATE SET take = tessel_queues.take + 1 RETURNING take";

// FOR UPDATE holds the queue's row until the statement commits: a take
// that comes later waits for it, and one that committed first leaves no
// matching row, so nothing is written.
constexpr const char* COMMIT_SQL = R"sql(
WITH fence AS (
  SELECT 1 FROM tessel_queues WHERE queue = $1 AND take = $2::bigint FOR UPDATE
), added AS (
  INSERT INTO tessel_readings (source, time, template, reading, epoch, seq)
  SELECT * FROM unnest($3::bigint[], $4::timestamptz[], $5::bigint[], $6::jsonb[],
                       $7::bigint[], $8::bigint[])
  WHERE EXISTS (SELECT 1 FROM fence)
  ON CONFLICT (source, epoch, seq) DO NOTHING
  RETURNING 1
), saved AS (
  INSERT INTO tessel_sources (source, queue, state, epoch, seq)
  SELECT u.source, $1, u.state, u.epoch, u.seq
  FROM unnest($9::bigint[], $10::text[], $11::bigint[], $12::bigint[])
       AS u(source, state, epoch, seq)
  WHERE EXISTS (SELECT 1 FROM fence)
  ON CONFLICT (source) DO UPDATE SET queue = excluded.queue, state = excluded.state,
                                     epoch = excluded.epoch, seq = excluded.seq
  RETURNING 1
)
SELECT (SELECT count(*) FROM fence), (SELECT count(*) FROM added)
)sql";

// Read only to word the reason of a fenced commit; the fence itself is decided inside COMMIT_SQL.
constexpr const char* CURRENT_TAKE_SQL = "SELECT take FROM tessel_queues WHERE queue = $1";
// load_source reads these columns by position, 0 to 3, so their order must not change alone.
constexpr const char* LOAD_SQL =
    "SELECT state, queue, epoch, seq FROM tessel_sources WHERE source = $1::bigint";

// The element types of the binary arrays (pg_type.oid, fixed since 8.x).
constexpr std::uint32_t INT8_OID = 20;
constexpr std::uint32_t TEXT_OID = 25;
constexpr std::uint32_t TIMESTAMPTZ_OID = 1184;
constexpr std::uint32_t JSONB_OID = 3802;

// Microseconds from 1970-01-01 to 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t PG_EPOCH_US = 946684800LL * 1000000;

// Lets Result free a PGresult on every way out of a scope, throws and early returns included.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// An array parameter in the binary format of array_send: one dimension,
// no NULLs, each element its length and bytes.
class ArrayParam {
 public:
  // Begins a new array and drops the old content. The caller must then append exactly `count`
  // elements, as the count is written into the header here and nothing compares it with what
  // follows.
  void start(std::uint32_t element_oid, std::size_t count) {
    buf_.clear();
    if (count == 0) {
      put32(0);  // no dimensions: the empty array
      put32(0);
      put32(element_oid);
      return;
    }
    // Header fields in the order array_send uses: the number of dimensions, the flag for NULLs,
    // the element type, then the length and lower bound of the one dimension.
    put32(1);
    put32(0);
    put32(element_oid);
    put32(static_cast<std::uint32_t>(count));
    put32(1);  // lower bound
  }
  void int8(std::int64_t v) {
    put32(8);
    put64(static_cast<std::uint64_t>(v));
  }
  // The length has to fit 32 bits; BatchCheck has already held states to SINK_TEXT_MAX_BYTES (64
  // MiB).
  void text(std::string_view s) {
    put32(static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
  }
  void jsonb(std::string_view s) {
    // The length counts the version byte too: the reading {} is sent as length 3, the byte 1 and
    // the two braces.
    put32(static_cast<std::uint32_t>(s.size() + 1));
    buf_.push_back('\x01');  // jsonb's binary version
    buf_.append(s);
  }
  const char* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }

 private:
  void put32(std::uint32_t v) {
    // Most significant byte first, as PostgreSQL's binary format wants whatever the host's byte
    // order: 1184 becomes 00 00 04 A0.
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    buf_.append(b, 4);
  }
  void put64(std::uint64_t v) {
    // High half first, so that the eight bytes are big-endian as a whole; -1 becomes eight FF
    // bytes.
    put32(static_cast<std::uint32_t>(v >> 32));
    put32(static_cast<std::uint32_t>(v));
  }
  std::string buf_;
};

// Keeps the bits, not the value: 2^63 becomes the lowest int64. load_source casts back, so an
// epoch or seq of any size survives the round trip, but the database orders such values as
// negative.
std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// libpq's message on one line: its hint lines follow "; ".
std::string one_line(const char* text) {
  // A null or blank message ends up empty here and is reported as "unknown error". Trailing line
  // ends go first, so that the loop does not turn them into a dangling "; ".
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (auto p = s.find('\n'); p != std::string::npos; p = s.find('\n', p)) {
    auto end = p + 1;
    while (end < s.size() && (s[end] == '\t' || s[end] == ' ')) ++end;
    // The line end and the indent after it are replaced together: "failed", a line end, a tab and
    // "is it running?" become "failed; is it running?". The next search starts at the replacement,
    // which holds no line end, so the loop moves on.
    s.replace(p, end - p, "; ");
  }
  return s.empty() ? "unknown error" : s;
}

// The passwords a URL holds (after "user:" or as password=), as written
// and percent-decoded: libpq repeats the whole URL in some of its messages.
std::vector<std::string> secrets(std::string_view url) {
  std::vector<std::string> found;
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    // The user, password and host end at the first slash or question mark, so an @ in the path or
    // the parameters is not taken for the one before the host.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // The last @ and the first colon bound the password, which may thus hold both characters:
    // "ana:a:b@c@db" gives "a:b@c".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const auto colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos)
        found.emplace_back(authority.substr(colon + 1, at - colon - 1));
    }
  }
  // The search looks for the bare text, so it also finds the value of a parameter whose name ends
  // in password, such as sslpassword. A value runs to the next & or to the end of the URL.
  for (auto p = url.find("password="); p != std::string_view::npos;
       p = url.find("password=", p + 1)) {
    const std::string_view value = url.substr(p + 9);
    found.emplace_back(value.substr(0, value.find('&')));
  }
  // The count is fixed before decoded forms are appended, so the loop does not decode its own
  // results a second time.
  const std::size_t written = found.size();
  for (std::size_t i = 0; i < written; ++i) {
    std::string decoded;
    const std::string& s = found[i];
    for (std::size_t j = 0; j < s.size(); ++j) {
      // Both digits must lie inside the string. In "p%40x" j is 1, the two characters after it
      // parse as hex 40, and the decoded form is "p@x"; a % without two hex digits stays as
      // written.
      if (s[j] == '%' && j + 2 < s.size()) {
        unsigned v = 0;
        const auto [ptr, ec] = std::from_chars(s.data() + j + 1, s.data() + j + 3, v, 16);
        if (ec == std::errc() && ptr == s.data() + j + 3) {
          decoded.push_back(static_cast<char>(v));
          j += 2;
          continue;
        }
      }
      decoded.push_back(s[j]);
    }
    // s refers to an element of found, and push_back may move the elements, so s must not be used
    // after this line.
    if (decoded != s) found.push_back(decoded);
  }
  // An empty secret would match at every position, and redacted would insert stars without end.
  std::erase_if(found, [](const std::string& x) { return x.empty(); });
  return found;
}

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search goes on behind the three stars just written. Otherwise a password that is itself
    // "*" would be found in its own replacement forever.
    for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3)) {
      text.replace(p, secret.size(), "***");
    }
  }
  return text;
}

// Accepts the text only when the whole of it is a number that fits: "12" passes, while "", "12x"
// and a value beyond int64 fail.
bool parse_int64(const char* text, std::int64_t& v) {
  const char* end = text + std::strlen(text);
  const auto [p, ec] = std::from_chars(text, end, v);
  return ec == std::errc() && p == end;
}

// Owns one connection and the statements prepared on it. take, commit and load_source each call
// connected() before they send anything, so a connection known to be broken is reopened at the
// start of the next call. The buffers and the checker are reused between commits, which is one
// reason a sink serves one thread at a time.
class PostgresSink final : public Sink {
 public:
  explicit PostgresSink(std::string_view url) : secrets_(secrets(url)) {
    const std::string dbname(url);
    // connect_timeout comes before the URL, which may override it;
    // client_encoding after it, which it may not.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding",
                          nullptr};
    const char* values[] = {CONNECT_TIMEOUT_S, "tessel", dbname.c_str(), "UTF8", nullptr};
    // The last argument lets libpq expand a URL given as dbname. Of settings given twice the later
    // wins, which is why the order of the keys matters.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw SinkError("postgresql: out of memory");
    // A destructor does not run for an object whose constructor throws, so the connection has to
    // be closed in the catch below.
    try {
      if (PQstatus(conn_) != CONNECTION_OK) throw SinkError("postgresql: " + connection_error());
      // IF NOT EXISTS and the like send notices, which libpq would print.
      PQsetNoticeProcessor(
          conn_, [](void*, const char*) {}, nullptr);
      const char* encoding = PQparameterStatus(conn_, "server_encoding");
      if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
        throw SinkError(std::string("postgresql: database ") + PQdb(conn_) + " uses encoding " +
                        (encoding ? encoding : "(unknown)") +
                        "; readings need UTF8 (CREATE DATABASE ... ENCODING 'UTF8')");
      }
      // The tables must exist before prepare(), because the server resolves table names when it
      // prepares a statement.
      create_schema();
      prepare();
    } catch (...) {
      PQfinish(conn_);
      throw;
    }
  }

  ~PostgresSink() override { PQfinish(conn_); }

  std::uint64_t take(std::string_view queue) override {
    if (queue.empty() || queue.size() > SINK_QUEUE_MAX_BYTES) {
      throw SinkError("take: a queue name has 1 to " + std::to_string(SINK_QUEUE_MAX_BYTES) +
                      " bytes");
    }
    if (!connected()) throw SinkError("postgresql: take " + std::string(queue) + ": " + lost_);
    const std::string q(queue);
    const char* values[] = {q.c_str()};
    // With no lengths and formats given, the parameter goes as null-terminated text, and the final
    // 0 asks for a text result, which parse_int64 reads.
    Result r(PQexecPrepared(conn_, "tessel_take", 1, values, nullptr, nullptr, 0));
    std::int64_t take = 0;
    // A null result counts as an error in PQresultStatus, so the later conditions do not run on
    // it.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1 ||
        !parse_int64(PQgetvalue(r.get(), 0, 0), take)) {
      throw SinkError("postgresql: take " + q + ": " + result_error(r.get()));
    }
    assert(take > 0);
    return static_cast<std::uint64_t>(take);
  }

  CommitResult commit(const SinkBatch& batch) override {
    CommitResult result;
    // status starts as failed, so each early return below needs to set only the reason. The check
    // comes first: a refused batch never touches the connection.
    result.reason = check_(batch);
    if (!result.reason.empty()) return result;
    if (!connected()) {
      result.reason = "postgresql: commit: " + lost_;
      return result;
    }
    encode(batch);
    // libpq takes parameter lengths as int, so a larger array would not survive the cast further
    // down.
    for (const ArrayParam& a : arrays_) {
      if (a.size() > static_cast<std::size_t>(INT_MAX)) {
        result.reason = "postgresql: commit: the batch is larger than a parameter may be (2 GiB)";
        return result;
      }
    }
    const std::string queue(batch.queue);
    const std::string take = std::to_string(batch.take);
    const char* values[12] = {queue.c_str(), take.c_str()};
    int lengths[12] = {};
    int formats[12] = {};
    // Arrays 0 to 9 become parameters $3 to $12 in binary format (1); the queue and the take
    // before them stay text (format 0).
    for (int i = 0; i < 10; ++i) {
      values[2 + i] = arrays_[i].data();
      lengths[2 + i] = static_cast<int>(arrays_[i].size());
      formats[2 + i] = 1;
    }
    // The final SELECT does not read the "saved" part of the statement, yet PostgreSQL runs
    // data-modifying WITH parts to their end, so the states are stored along with the rows.
    Result r(PQexecPrepared(conn_, "tessel_commit", 12, values, lengths, formats, 0));
    std::int64_t fence = 0, added = 0;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1 ||
        !parse_int64(PQgetvalue(r.get(), 0, 0), fence) ||
        !parse_int64(PQgetvalue(r.get(), 0, 1), added)) {
      result.reason = "postgresql: commit: " + result_error(r.get());
      return result;
    }
    // The statement succeeded but found no row with this queue and take, so both inserts selected
    // nothing. The count is 0 or 1, as queue is the primary key.
    if (fence == 0) {
      result.status = CommitStatus::fenced;
      result.reason = fence_reason(queue, batch.take);
      return result;
    }
    result.status = CommitStatus::committed;
    // Counts the rows really inserted: a batch of 5 rows of which 2 were already stored gives 3.
    result.rows_added = static_cast<std::uint64_t>(added);
    return result;
  }

  std::optional<StoredSource> load_source(std::uint32_t source) override {
    const std::string where = "postgresql: load source " + std::to_string(source) + ": ";
    if (!connected()) throw SinkError(where + lost_);
    const std::string id = std::to_string(source);
    const char* values[] = {id.c_str()};
    Result r(PQexecPrepared(conn_, "tessel_load", 1, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw SinkError(where + result_error(r.get()));
    // No row means that no commit has stored this source, which is an answer and not an error.
    if (PQntuples(r.get()) == 0) return std::nullopt;
    StoredSource stored;
    stored.state.assign(PQgetvalue(r.get(), 0, 0),
                        static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
    stored.queue = PQgetvalue(r.get(), 0, 1);
    std::int64_t epoch = 0, seq = 0;
    if (!parse_int64(PQgetvalue(r.get(), 0, 2), epoch) ||
        !parse_int64(PQgetvalue(r.get(), 0, 3), seq)) {
      throw SinkError(where + "the server gave a place that is not a 64-bit integer");
    }
    // Undoes as_signed: the stored bits are read as unsigned again.
    stored.last = {static_cast<std::uint64_t>(epoch), static_cast<std::uint64_t>(seq)};
    return stored;
  }

 private:
  // Fills the arrays in the order COMMIT_SQL numbers them: 0 to 5 are the columns of the readings,
  // 6 to 9 those of the states. Each loop pass adds one element to every array of its group,
  // because unnest pairs them by position.
  void encode(const SinkBatch& batch) {
    const std::size_t n = batch.rows.size();
    arrays_[0].start(INT8_OID, n);
    arrays_[1].start(TIMESTAMPTZ_OID, n);
    arrays_[2].start(INT8_OID, n);
    arrays_[3].start(JSONB_OID, n);
    arrays_[4].start(INT8_OID, n);
    arrays_[5].start(INT8_OID, n);
    // Times are moved to PostgreSQL's epoch: 946684800001 ms is 1000 µs after the start of 2000,
    // and a time before that year becomes negative.
    for (const SinkRow& row : batch.rows) {
      arrays_[0].int8(row.source);
      // Exact: times are at most 2^48 ms, far from int64's end in µs.
      arrays_[1].int8(static_cast<std::int64_t>(row.time_ms) * 1000 - PG_EPOCH_US);
      arrays_[2].int8(row.template_id);
      arrays_[3].jsonb(row.reading);
      arrays_[4].int8(as_signed(row.place.epoch));
      arrays_[5].int8(as_signed(row.place.seq));
    }
    // A batch may have rows and no sources or the other way round; start() then writes an empty
    // array and unnest yields nothing.
    const std::size_t m = batch.sources.size();
    arrays_[6].start(INT8_OID, m);
    arrays_[7].start(TEXT_OID, m);
    arrays_[8].start(INT8_OID, m);
    arrays_[9].start(INT8_OID, m);
    for (const SinkSource& s : batch.sources) {
      arrays_[6].int8(s.source);
      arrays_[7].text(s.state);
      arrays_[8].int8(as_signed(s.last.epoch));
      arrays_[9].int8(as_signed(s.last.seq));
    }
  }

  // Runs after the commit statement, so the generation it names may be newer than the one that
  // fenced the batch. It only words the message: if the query fails, the take is given as
  // "unknown" and the commit stays fenced.
  std::string fence_reason(const std::string& queue, std::uint64_t take) {
    const char* values[] = {queue.c_str()};
    Result r(PQexecPrepared(conn_, "tessel_current_take", 1, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 0) {
      return "queue " + queue + " was never taken in this database";
    }
    const std::string current = PQresultStatus(r.get()) == PGRES_TUPLES_OK
                                    ? std::string(PQgetvalue(r.get(), 0, 0))
                                    : std::string("unknown");
    return "queue " + queue + " was taken again (take " + current + ", this holder's " +
           std::to_string(take) + ")";
  }

  // Opens a broken connection again, with its prepared statements; false,
  // with lost_ saying why, when that fails.
  bool connected() {
    // PQstatus tells what libpq has noticed so far. A connection lost without notice passes here,
    // the statement then fails, and the next call opens it again.
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      lost_ = "the connection broke and could not be opened again: " + connection_error();
      return false;
    }
    try {
      // Prepared statements belong to the server session, so the new one has none until they are
      // made again.
      prepare();
    } catch (const SinkError& e) {
      lost_ = e.what();
      return false;
    }
    return true;
  }

  void exec(const char* sql, const char* what) {
    Result r(PQexec(conn_, sql));
    const ExecStatusType status = PQresultStatus(r.get());
    // Both outcomes are success: commands such as BEGIN return no rows, while the SELECT that
    // takes the lock returns one.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw SinkError(std::string("postgresql: ") + what + ": " + result_error(r.get()));
    }
  }

  void create_schema() {
    // The advisory lock lasts until the transaction ends, so a second process opening the same
    // database waits at SCHEMA_LOCK and then finds the tables and the version in place.
    exec("BEGIN", "create the tables");
    try {
      exec(SCHEMA_LOCK, "create the tables");
      exec(SCHEMA, "create the tables");
      Result r(PQexec(conn_, "SELECT version FROM tessel_schema"));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw SinkError("postgresql: read the schema version: " + result_error(r.get()));
      }
      // An empty version table means that this transaction made it or that no version was ever
      // stored; the version is then written under the same lock.
      if (PQntuples(r.get()) == 0) {
        exec(("INSERT INTO tessel_schema (version) VALUES (" + std::to_string(SCHEMA_VERSION) + ")")
                 .c_str(),
             "write the schema version");
      } else {
        const std::string held = PQgetvalue(r.get(), 0, 0);
        // Compared as text. A mismatch throws before COMMIT, so the catch below also takes back
        // any table just added.
        if (held != std::to_string(SCHEMA_VERSION)) {
          throw SinkError(std::string("postgresql: database ") + PQdb(conn_) +
                          " holds tables of schema version " + held +
                          "; this tool writes version " + std::to_string(SCHEMA_VERSION));
        }
      }
      exec("COMMIT", "create the tables");
    } catch (...) {
      // The temporary Result frees what ROLLBACK returns. Its outcome is ignored so that the first
      // error is the one reported.
      Result(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }

  void prepare() {
    // These names are the ones the PQexecPrepared calls use; a statement renamed here must be
    // renamed there.
    const std::pair<const char*, const char*> statements[] = {
        {"tessel_take", TAKE_SQL},
        {"tessel_commit", COMMIT_SQL},
        {"tessel_current_take", CURRENT_TAKE_SQL},
        {"tessel_load", LOAD_SQL},
    };
    for (const auto& [name, sql] : statements) {
      // No parameter types are given, so the server infers them from the SQL and its casts, such
      // as $2::bigint.
      Result r(PQprepare(conn_, name, sql, 0, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        throw SinkError(std::string("postgresql: prepare ") + name + ": " + result_error(r.get()));
      }
    }
  }

  std::string connection_error() const {
    return redacted(one_line(PQerrorMessage(conn_)), secrets_);
  }

  // The server's message and detail, or the connection's error when the
  // server gave no result.
  std::string result_error(const PGresult* r) const {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary == nullptr) {
      // The query itself succeeded but its rows were not what the caller expects, such as a wrong
      // count or a value that is not a number; libpq has no error to quote then.
      if (r && PQresultStatus(r) == PGRES_TUPLES_OK) return "the server gave an unexpected reply";
      return connection_error();
    }
    std::string why = primary;
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
      why += std::string(" (") + detail + ")";
    }
    return why;
  }

  // Filled before the connection is opened, because the first failure message may already need
  // redacting.
  std::vector<std::string> secrets_;
  PGconn* conn_ = nullptr;
  // Set when connected() returns false and read only right after that, so an old text may remain
  // here.
  std::string lost_;
  // Kept between commits so that their memory can be reused.
  ArrayParam arrays_[10];
  BatchCheck check_;
};

}  // namespace

std::unique_ptr<Sink> open_postgres(std::string_view url) {
  return std::make_unique<PostgresSink>(url);
}

}  // namespace tessel::sink_detail
