// What the two databases' sinks share.
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>

#include "tools/sinks/sink.h"

namespace tessel::sink_detail {

// The version of the tables' layout; tessel_schema holds it.
inline constexpr int SCHEMA_VERSION = 1;

std::unique_ptr<Sink> open_sqlite(std::string_view path);
std::unique_ptr<Sink> open_postgres(std::string_view url);

// Checks a batch before the database sees any of it, so that one bad row
// fails the whole batch with a reason naming it, and so that both
// databases refuse the same batches (SQLite would store any text).
class BatchCheck {
 public:
  // Empty when the batch may be written, else why not.
  std::string operator()(const SinkBatch& batch);

 private:
  simdjson::dom::parser parser_;
};

// "source 7" and its packet's place, for messages.
std::string describe(const SinkRow& row);

}  // namespace tessel::sink_detail
