/*
 * Gives each thread one lasting scratch string, trimmed with the request reader when a
 * ThreadBufferTrim for requests is destroyed.
 */
#include "abi/abi.h"
#include "abi/json_reader.h"
#include "decompose/decompose.h"

namespace lx {

std::string& decompose_scratch() {
  thread_local std::string scratch;
  return scratch;
}

ThreadBufferTrim::~ThreadBufferTrim() {
  if (request_) {
    request_json_reader().trim();
    trim_thread_buffer(decompose_scratch());
  }
  if (files_) file_json_reader().trim();
}

}  // namespace lx
