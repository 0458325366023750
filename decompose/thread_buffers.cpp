#include "abi/abi.h"
#include "abi/json_reader.h"
#include "decompose/decompose.h"

namespace lx {

ThreadBufferTrim::~ThreadBufferTrim() {
  request_json_reader().trim();
  file_json_reader().trim();
  trim_thread_buffer(decompose_scratch());
}

}  // namespace lx
