/*
 * Checks batches before they reach a database and picks the database a URL names. open_sink looks
 * at the scheme and hands over to the SQLite or the PostgreSQL opener. BatchCheck goes through the
 * queue, the take, the rows and then the sources, and returns the first problem as text, or an
 * empty string when the batch may be written. Its parser is kept in the object and reused from row
 * to row, so one checker must not serve two threads at once.
 */
#include "tools/sinks/sink.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/sinks/sink_internal.h"

namespace tessel {

namespace sink_detail {

// Names a row by its key, the same three values that decide whether the table already holds it.
std::string describe(const SinkRow& row) {
  return "source " + std::to_string(row.source) + " (epoch " + std::to_string(row.place.epoch) +
         ", seq " + std::to_string(row.place.seq) + ")";
}

namespace {

bool holds_nul(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  // The type is tested first, which is what allows the unchecked value_unsafe() calls in each
  // case. Arrays and objects recurse, and object keys are searched as well as values.
  switch (e.type()) {
    case T::STRING:
      return e.get_string().value_unsafe().find('\0') != std::string_view::npos;
    case T::ARRAY: {
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (simdjson::dom::element x : array) {
        if (holds_nul(x)) return true;
      }
      return false;
    }
    case T::OBJECT: {
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : object) {
        if (kv.key.find('\0') != std::string_view::npos || holds_nul(kv.value)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

std::string BatchCheck::operator()(const SinkBatch& batch) {
  if (batch.queue.empty() || batch.queue.size() > SINK_QUEUE_MAX_BYTES) {
    return "a queue name has 1 to " + std::to_string(SINK_QUEUE_MAX_BYTES) + " bytes";
  }
  if (batch.take == 0) return "the batch has no take generation (take() gives 1 or more)";
  for (std::size_t i = 0; i < batch.rows.size(); ++i) {
    const SinkRow& row = batch.rows[i];
    const std::string where = "row " + std::to_string(i) + ", " + describe(row);
    if (row.time_ms > SINK_TIME_MAX_MS) {
      return where + ": time " + std::to_string(row.time_ms) +
             " ms is after the latest a packet carries (" + std::to_string(SINK_TIME_MAX_MS) + ")";
    }
    if (row.reading.size() > SINK_TEXT_MAX_BYTES) {
      return where + ": the reading is longer than " + std::to_string(SINK_TEXT_MAX_BYTES) +
             " bytes";
    }
    simdjson::dom::element doc;
    // The final true lets simdjson copy the text into a padded buffer, as a string_view promises
    // no spare bytes behind its end. doc points into the parser's memory and lasts until the next
    // parse.
    const auto error = parser_.parse(row.reading.data(), row.reading.size(), true).get(doc);
    if (error) return where + ": the reading is not JSON: " + simdjson::error_message(error);
    if (doc.type() != simdjson::dom::element_type::OBJECT) {
      return where + ": the reading is not a JSON object";
    }
    // JSON allows no raw NUL in a string, so one can come only from this escape, and the quick
    // text search spares other readings the walk. The walk is still needed: an escaped backslash
    // followed by u0000 contains the same characters but no NUL.
    if (row.reading.find("\\u0000") != std::string_view::npos && holds_nul(doc)) {
      return where + ": the reading holds a NUL character (\\u0000), which PostgreSQL refuses";
    }
  }
  std::vector<std::uint32_t> seen;
  seen.reserve(batch.sources.size());
  for (const SinkSource& s : batch.sources) {
    const std::string where = "the state of source " + std::to_string(s.source);
    if (s.state.empty()) return where + " is empty";
    if (s.state.size() > SINK_TEXT_MAX_BYTES) {
      return where + " is longer than " + std::to_string(SINK_TEXT_MAX_BYTES) + " bytes";
    }
    if (std::memchr(s.state.data(), 0, s.state.size()) != nullptr) {
      return where + " holds a NUL byte";
    }
    seen.push_back(s.source);
  }
  // Sorting puts equal sources side by side: 7, 3, 7 becomes 3, 7, 7 and the pair is found.
  // PostgreSQL fails a statement whose ON CONFLICT DO UPDATE meets one row twice, so this gives a
  // clearer reason beforehand.
  std::sort(seen.begin(), seen.end());
  const auto twice = std::adjacent_find(seen.begin(), seen.end());
  if (twice != seen.end()) {
    return "source " + std::to_string(*twice) + " has two states in the batch";
  }
  return {};
}

}  // namespace sink_detail

std::unique_ptr<Sink> open_sink(std::string_view url) {
  constexpr std::string_view sqlite = "sqlite:";
  if (url.starts_with(sqlite)) {
    const std::string_view path = url.substr(sqlite.size());
    if (path.empty()) throw SinkError("sqlite: needs a file name (sqlite:PATH)");
    return sink_detail::open_sqlite(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return sink_detail::open_postgres(url);
  }
  // The URL may hold a password: only its scheme is repeated.
  const auto colon = url.find(':');
  const std::string scheme(url.substr(0, std::min<std::size_t>(colon, 20)));
  throw SinkError("unknown database \"" + scheme + (colon == std::string_view::npos ? "" : ":") +
                  "...\": use sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DBNAME");
}

}  // namespace tessel
