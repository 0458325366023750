// The sinks against real databases: a temporary SQLite file, and a
// PostgreSQL server this suite starts (one per run; each test gets a schema
// of its own through the URL's search_path).
#include "tools/sinks/sink.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/sinks/postgres_server.h"

namespace tessel {
namespace {

using testing::PostgresServer;
using Rows = std::vector<std::vector<std::string>>;

PostgresServer& shared_server() {
  static PostgresServer server;
  return server;
}

Rows pg_query(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  Rows rows;
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
    PQfinish(conn);
    return rows;
  }
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  }
  for (int i = 0; i < PQntuples(r); ++i) {
    rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) rows.back().push_back(PQgetvalue(r, i, j));
  }
  PQclear(r);
  PQfinish(conn);
  return rows;
}

Rows sqlite_query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    rows.emplace_back();
    for (int j = 0; j < sqlite3_column_count(s); ++j) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, j));
      rows.back().push_back(t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, j)))
                              : std::string());
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Readings owned by the test, rows viewing them.
struct Batch {
  std::deque<std::string> texts;  // stays put as it grows
  std::vector<SinkRow> rows;
  std::vector<SinkSource> sources;

  Batch& row(std::uint32_t source, std::uint64_t seq, std::uint64_t time_ms = 1700000000000,
             std::string reading = "", std::uint64_t epoch = 1) {
    if (reading.empty()) {
      reading = "{\"id\":\"D" + std::to_string(source) + "\",\"v\":" + std::to_string(seq) + "}";
    }
    texts.push_back(std::move(reading));
    rows.push_back({source, time_ms, 24, texts.back(), {epoch, seq}});
    return *this;
  }
  Batch& state(std::uint32_t source, std::string_view text, PacketPlace last) {
    sources.push_back({source, text, last});
    return *this;
  }
  SinkBatch in(std::string_view queue, std::uint64_t take) const {
    return {queue, take, rows, sources};
  }
};

class SinkTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (sqlite()) {
      char tmpl[] = "/tmp/tessel-sink-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      path_ = dir_ + "/readings.db";
      url_ = "sqlite:" + path_;
    } else {
      static int n = 0;
      const std::string schema = "t" + std::to_string(++n);
      pg_query(shared_server().url(), "CREATE SCHEMA " + schema);
      url_ = shared_server().url() + "?options=-csearch_path%3D" + schema;
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool sqlite() const { return GetParam() == "sqlite"; }
  Rows query(const std::string& sql) const {
    return sqlite() ? sqlite_query(path_, sql) : pg_query(url_, sql);
  }
  std::string count() const { return query("SELECT count(*) FROM tessel_readings")[0][0]; }
  // The row's time in milliseconds since 1970, as the database holds it.
  std::string time_ms() const {
    return sqlite() ? "time_ms" : "(extract(epoch from time) * 1000)::bigint";
  }
  std::string field(const std::string& name) const {
    return sqlite() ? "json_extract(reading, '$." + name + "')" : "reading->>'" + name + "'";
  }

  std::string dir_, path_, url_;
};

TEST_P(SinkTest, RowsLandOnceWhateverIsDelivered) {
  auto sink = open_sink(url_);
  const std::uint64_t take = sink->take("q.0");
  EXPECT_EQ(take, 1u);

  Batch first;
  first.row(7, 1).row(7, 2).row(9, 1);
  first.state(7, "{\"7\":1}", {1, 2}).state(9, "{\"9\":1}", {1, 1});
  CommitResult r = sink->commit(first.in("q.0", take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;
  EXPECT_EQ(r.rows_added, 3u);

  // The same batch again (a redelivery after a commit whose
  // acknowledgement was lost), then one that overlaps it and repeats a
  // packet within itself.
  r = sink->commit(first.in("q.0", take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;
  EXPECT_EQ(r.rows_added, 0u);
  Batch overlap;
  overlap.row(7, 2).row(7, 3).row(7, 3);
  r = sink->commit(overlap.in("q.0", take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;
  EXPECT_EQ(r.rows_added, 1u);

  // The same counter in another epoch of the sender is another packet.
  Batch restarted;
  restarted.row(7, 1, 1700000001000, "", 2);
  r = sink->commit(restarted.in("q.0", take));
  EXPECT_EQ(r.rows_added, 1u);

  EXPECT_EQ(count(), "5");
  EXPECT_EQ(query("SELECT source, seq, " + field("v") +
                  " FROM tessel_readings WHERE epoch = 1 ORDER BY source, seq"),
            (Rows{{"7", "1", "1"}, {"7", "2", "2"}, {"7", "3", "3"}, {"9", "1", "1"}}));
}

TEST_P(SinkTest, ColumnsComeBackExact) {
  auto sink = open_sink(url_);
  const std::uint64_t take = sink->take("q");
  const std::string reading =
      "{\"id\":\"Zürich \\\"7\\\"\",\"t_raw\":1700000000123,\"v\":[1.50,null]}";
  Batch b;
  b.row(0, 1, 0).row(UINT32_MAX, UINT64_MAX, SINK_TIME_MAX_MS, reading, UINT64_MAX);
  b.row(5, 1, 1700000000123, reading);
  // A backslash before "u0000" is no NUL character.
  b.row(6, 1, 1, "{\"path\":\"C:\\\\u0000\"}");
  b.rows[0].template_id = UINT32_MAX;
  const CommitResult r = sink->commit(b.in("q", take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;

  // Epoch and seq keep their bits as signed 64-bit integers.
  EXPECT_EQ(query("SELECT source, " + time_ms() +
                  ", template, epoch, seq FROM tessel_readings ORDER BY source"),
            (Rows{{"0", "0", "4294967295", "1", "1"},
                  {"5", "1700000000123", "24", "1", "1"},
                  {"6", "1", "24", "1", "1"},
                  {"4294967295", "281474976710655", "24", "-1", "-1"}}));
  EXPECT_EQ(query("SELECT " + field("id") + " FROM tessel_readings WHERE source = 5")[0][0],
            "Zürich \"7\"");
  EXPECT_EQ(query("SELECT " + field("path") + " FROM tessel_readings WHERE source = 6")[0][0],
            "C:\\u0000");
  if (!sqlite()) {
    EXPECT_EQ(query("SELECT to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') "
                    "FROM tessel_readings WHERE source = 5")[0][0],
              "2023-11-14 22:13:20.123");
  } else {
    EXPECT_EQ(query("SELECT reading FROM tessel_readings WHERE source = 5")[0][0], reading);
  }
}

TEST_P(SinkTest, StateRoundTripsAndIsReplaced) {
  auto sink = open_sink(url_);
  EXPECT_FALSE(sink->load_source(7).has_value());
  const std::uint64_t take = sink->take("tessel.packets.3");
  // A registry file's text: indented, multi-line, not ASCII, large.
  std::string state = "{\n  \"aid\": 7,\n  \"templates\": [\n    {\"sig\": \"°C|µs\"}";
  while (state.size() < 200000) state += ",\n    {\"tid\": 12, \"values\": [\"x\", \"\\u00e9\"]}";
  state += "\n  ]\n}\n";
  Batch b;
  b.row(7, 41).state(7, state, {UINT64_MAX - 1, 41});
  ASSERT_EQ(sink->commit(b.in("tessel.packets.3", take)).status, CommitStatus::committed);

  // Another holder, as after a failover, reads what was committed.
  auto other = open_sink(url_);
  const auto stored = other->load_source(7);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, state);
  EXPECT_EQ(stored->queue, "tessel.packets.3");
  EXPECT_EQ(stored->last, (PacketPlace{UINT64_MAX - 1, 41}));
  EXPECT_FALSE(other->load_source(8).has_value());

  Batch next;
  next.row(7, 42).state(7, "{}", {5, 42});
  ASSERT_EQ(sink->commit(next.in("tessel.packets.3", take)).status, CommitStatus::committed);
  EXPECT_EQ(other->load_source(7)->state, "{}");
  EXPECT_EQ(other->load_source(7)->last, (PacketPlace{5, 42}));
}

TEST_P(SinkTest, AnOlderTakeIsFencedAndChangesNothing) {
  auto first = open_sink(url_);
  auto second = open_sink(url_);
  const std::uint64_t old_take = first->take("q.1");
  Batch b;
  b.row(3, 1).state(3, "{\"old\":1}", {1, 1});
  ASSERT_EQ(first->commit(b.in("q.1", old_take)).status, CommitStatus::committed);

  // The queue moves to the second holder; another queue's take fences
  // nothing of this one.
  const std::uint64_t new_take = second->take("q.1");
  EXPECT_EQ(new_take, old_take + 1);
  EXPECT_EQ(second->take("q.2"), 1u);

  Batch late;
  late.row(3, 2).row(4, 1).state(3, "{\"late\":1}", {1, 2});
  CommitResult r = first->commit(late.in("q.1", old_take));
  EXPECT_EQ(r.status, CommitStatus::fenced);
  EXPECT_NE(r.reason.find("q.1 was taken again (take 2, this holder's 1)"), std::string::npos)
      << r.reason;
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(second->load_source(3)->state, "{\"old\":1}");

  // A generation from the future is not the queue's either, nor is a
  // queue nobody took.
  EXPECT_EQ(first->commit(late.in("q.1", new_take + 1)).status, CommitStatus::fenced);
  r = first->commit(late.in("q.9", 1));
  EXPECT_EQ(r.status, CommitStatus::fenced);
  EXPECT_NE(r.reason.find("never taken"), std::string::npos) << r.reason;
  EXPECT_EQ(count(), "1");

  r = second->commit(late.in("q.1", new_take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;
  EXPECT_EQ(r.rows_added, 2u);
  EXPECT_EQ(first->load_source(3)->state, "{\"late\":1}");
}

TEST_P(SinkTest, BadBatchesAreRefusedWhole) {
  auto sink = open_sink(url_);
  const std::uint64_t take = sink->take("q");
  struct Case {
    const char* name;
    std::string reading;
    std::uint64_t time_ms;
    std::string state;
    bool twice;
    std::string queue;
    std::uint64_t take;
    const char* reason;
  };
  const std::string good = "{\"a\":1}";
  const Case cases[] = {
      {"not JSON", "{\"a\":", 0, "{}", false, "q", take,
       "row 1, source 2 (epoch 1, seq 1): the reading is not JSON"},
      {"an array", "[1]", 0, "{}", false, "q", take, "not a JSON object"},
      {"NUL character", "{\"a\":[\"x\\u0000\"]}", 0, "{}", false, "q", take,
       "holds a NUL character"},
      {"bad UTF-8", "{\"a\":\"\xff\"}", 0, "{}", false, "q", take, "not JSON"},
      {"time too late", good, SINK_TIME_MAX_MS + 1, "{}", false, "q", take, "after the latest"},
      {"empty state", good, 0, "", false, "q", take, "the state of source 2 is empty"},
      {"NUL in state", good, 0, std::string("{\0}", 3), false, "q", take, "holds a NUL byte"},
      {"state twice", good, 0, "{}", true, "q", take, "source 2 has two states"},
      {"no queue", good, 0, "{}", false, "", take, "a queue name has 1 to 255 bytes"},
      {"long queue", good, 0, "{}", false, std::string(256, 'q'), take, "a queue name"},
      {"no take", good, 0, "{}", false, "q", 0, "no take generation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    b.row(1, 1).row(2, 1, c.time_ms, c.reading).state(2, c.state, {1, 1});
    if (c.twice) b.state(2, "{}", {1, 1});
    const CommitResult r = sink->commit(b.in(c.queue, c.take));
    EXPECT_EQ(r.status, CommitStatus::failed);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
  EXPECT_EQ(count(), "0");
  EXPECT_FALSE(sink->load_source(2).has_value());
  EXPECT_THROW(sink->take(""), SinkError);
}

TEST_P(SinkTest, AnotherSchemaVersionIsRefused) {
  open_sink(url_);
  query("UPDATE tessel_schema SET version = 99");
  try {
    open_sink(url_);
    FAIL() << "opened";
  } catch (const SinkError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99; this tool writes version 1"),
              std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, SinkTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

std::string open_error(const std::string& url) {
  try {
    open_sink(url);
  } catch (const SinkError& e) {
    return e.what();
  }
  return "(opened)";
}

TEST(SinkOpen, FailuresSayWhy) {
  char tmpl[] = "/tmp/tessel-sink-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string not_db = dir + "/notes.txt";
  std::ofstream(not_db) << "these are not the tables you are looking for, not at all\n";
  const std::string closed = std::to_string(testing::free_port());
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {"mysql://root:hunter2@db/x",
       "unknown database \"mysql:...\": use sqlite:PATH or postgresql://"},
      {"readings.db", "unknown database \"readings.db...\""},
      {"sqlite:", "sqlite: needs a file name"},
      {"sqlite:" + dir + "/no/such/dir/x.db", "unable to open database file"},
      {"sqlite:" + not_db, "file is not a database"},
      {"postgresql://tessel:hunter2@127.0.0.1:" + closed + "/x", "Connection refused"},
      {"postgresql://127.0.0.1:" + closed + "/x?sslmode=sideways", "sslmode"},
      {"postgres://tessel:hunter2@[::1", "IPv6"},
      {"postgresql://127.0.0.1:" + closed + "/x?password=hunter2&sslmode=no", "sslmode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string why = open_error(c.url);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  }
  std::filesystem::remove_all(dir);
}

TEST(SinkOpen, MissingDatabaseAndWrongEncodingSayWhy) {
  const std::string base = shared_server().url();
  EXPECT_NE(open_error(base.substr(0, base.rfind('/')) + "/nosuch")
                .find("database \"nosuch\" does not exist"),
            std::string::npos);
  pg_query(base, "CREATE DATABASE latin TEMPLATE template0 ENCODING 'LATIN1'");
  EXPECT_NE(open_error(base.substr(0, base.rfind('/')) + "/latin").find("uses encoding LATIN1"),
            std::string::npos);
}

// The server goes away under an open sink and comes back: the commit in
// between fails and says why, the next one opens the connection again.
TEST(SinkPostgres, ALostConnectionFailsThenRecovers) {
  PostgresServer server;
  auto sink = open_sink(server.url());
  const std::uint64_t take = sink->take("q");
  Batch b;
  b.row(1, 1).state(1, "{}", {1, 1});
  server.stop();
  CommitResult r = sink->commit(b.in("q", take));
  EXPECT_EQ(r.status, CommitStatus::failed);
  EXPECT_NE(r.reason.find("postgresql: commit: "), std::string::npos) << r.reason;
  r = sink->commit(b.in("q", take));
  EXPECT_EQ(r.status, CommitStatus::failed);
  EXPECT_NE(r.reason.find("could not be opened again"), std::string::npos) << r.reason;
  EXPECT_THROW(sink->load_source(1), SinkError);

  server.start();
  r = sink->commit(b.in("q", take));
  ASSERT_EQ(r.status, CommitStatus::committed) << r.reason;
  EXPECT_EQ(r.rows_added, 1u);
  EXPECT_EQ(sink->load_source(1)->last, (PacketPlace{1, 1}));
}

// A commit already waiting for the queue's row when another holder's take
// commits: the waiting commit sees the new generation and writes nothing.
// When the take rolls back instead, the commit goes through.
TEST(SinkPostgres, ACommitWaitingOnATakeSeesItsOutcome) {
  const std::string url = shared_server().url() + "?options=-csearch_path%3Drace";
  pg_query(shared_server().url(), "CREATE SCHEMA race");
  auto sink = open_sink(url);
  const std::uint64_t take = sink->take("q");
  for (const char* outcome : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(outcome);
    PGconn* other = PQconnectdb(url.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    PQclear(PQexec(other, "BEGIN"));
    PGresult* r = PQexec(other, "UPDATE tessel_queues SET take = take + 1 WHERE queue = 'q'");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);

    Batch b;
    b.row(1, std::string_view(outcome) == "COMMIT" ? 2 : 1).state(1, "{}", {1, 1});
    CommitResult result;
    std::atomic<bool> done = false;
    std::thread commit([&] {
      result = sink->commit(b.in("q", take));
      done = true;
    });
    // Until the commit waits for the row lock the update holds (a commit
    // that does not wait fails the expectations below).
    while (!done && pg_query(url,
                             "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                             "'tessel' AND wait_event_type = 'Lock'")[0][0] != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PQclear(PQexec(other, outcome));
    PQfinish(other);
    commit.join();
    if (std::string_view(outcome) == "ROLLBACK") {
      EXPECT_EQ(result.status, CommitStatus::committed) << result.reason;
      EXPECT_EQ(result.rows_added, 1u);
    } else {
      EXPECT_EQ(result.status, CommitStatus::fenced) << result.reason;
    }
  }
  EXPECT_EQ(pg_query(url, "SELECT count(*) FROM tessel_readings")[0][0], "1");
}

// The Python example reads what the SQLite sink wrote.
TEST(SinkExample, PythonReadsTheSqliteTable) {
  char tmpl[] = "/tmp/tessel-sink-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto sink = open_sink("sqlite:" + dir + "/r.db");
    const std::uint64_t take = sink->take("q");
    Batch b;
    b.row(7, 1, 1700000000000, "{\"id\":\"D7\",\"s1_v\":21.5}");
    b.row(7, 2, 1700000060000, "{\"id\":\"D7\",\"s1_v\":22.0}");
    b.row(8, 1, 1700000030000, "{\"id\":\"D8\",\"s1_v\":3}");
    ASSERT_EQ(sink->commit(b.in("q", take)).status, CommitStatus::committed);
  }
  const std::string cmd = std::string(LX_PYTHON) + " " + LX_SOURCE_DIR +
                          "/examples/read_readings.py " + dir + "/r.db 7 s1_v";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out,
            "readings per source:\n"
            "  7: 2, from 2023-11-14T22:13:20.000Z to 2023-11-14T22:14:20.000Z\n"
            "  8: 1, from 2023-11-14T22:13:50.000Z to 2023-11-14T22:13:50.000Z\n"
            "source 7, s1_v:\n"
            "  2023-11-14T22:13:20.000Z 21.5\n"
            "  2023-11-14T22:14:20.000Z 22.0\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel
