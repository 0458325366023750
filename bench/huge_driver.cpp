// The library's own cost of one huge reading, through the public header
// only, as a host would call it: bench/huge_input.sh runs it beside
// `tessel send` and `tessel receive` on the same line.
//
//   huge_driver run FILE          sends the first line of FILE, a reading
//   huge_driver decompress FILE   receives the first line of FILE, a packet
//                                 in base64 as `tessel send` writes it
//
// Prints "call_seconds N reply_bytes M": the time of the library call
// alone, the request built beforehand as the tool builds it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "lumbravexion_tessel.h"

namespace {

std::string first_line(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

// The readings and packets of this benchmark need no escapes but these.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: huge_driver run|decompress FILE\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const bool run = mode == "run";
  if (!run && mode != "decompress") return 2;
  std::string line = first_line(argv[2]);
  std::string req = run ? "{\"ctx_id\":0,\"raw_input\":" : "{\"ctx_id\":0,\"packet_b64\":";
  req.reserve(req.size() + line.size() + 16);
  append_json_string(req, line);
  req += '}';
  std::string().swap(line);
  // A sent packet is at most the request plus 34 bytes; a received fact
  // object is sized by a first call when the guess is short.
  // Left uninitialised, as a host's buffer would be: only what the reply
  // writes takes memory.
  const std::size_t cap = run ? req.size() + 34 : 8 * req.size() + 4096;
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[cap]);
  const auto call = run ? lx_fusion_run_json_v1 : lx_fusion_decompress_json_v1;
  const auto* in = reinterpret_cast<const std::uint8_t*>(req.data());
  const auto t0 = std::chrono::steady_clock::now();
  const std::int32_t n = call(in, req.size(), out.get(), cap);
  const auto t1 = std::chrono::steady_clock::now();
  if (n <= 0) {
    std::fprintf(stderr, "huge_driver: the call answered %d\n", n);
    return 1;
  }
  const std::string_view head(reinterpret_cast<const char*>(out.get()),
                              static_cast<std::size_t>(n < 256 ? n : 256));
  if (head.starts_with('{') && head.find("\"error\"") != std::string_view::npos) {
    std::fprintf(stderr, "huge_driver: %.*s\n", static_cast<int>(head.size()), head.data());
    return 1;
  }
  std::printf("call_seconds %.3f reply_bytes %d\n",
              std::chrono::duration<double>(t1 - t0).count(), n);
  return 0;
}
