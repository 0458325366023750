// The calling thread's JSON readers. They live apart from the reader
// itself, which holds no state of its own, so that code built without the
// library's per-thread state can read JSON with readers it owns.
#include "abi/json_reader.h"

namespace lx {

JsonReader& request_json_reader() {
  thread_local JsonReader reader;
  return reader;
}

JsonReader& file_json_reader() {
  thread_local JsonReader reader;
  return reader;
}

}  // namespace lx
