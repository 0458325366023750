// The framing of a message that carries many packets: whatever the body
// and the header's count, the parser reads inside the body only, and what
// it accepts is exactly what the writer makes of the same packets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/broker/packet_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t count = (std::size_t{data[0]} << 8) | data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string error;
  const auto packets = tessel::parse_batch(body, count, error);
  if (!packets) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (packets->size() != count) std::abort();
  std::string again;
  for (const std::string_view p : *packets) {
    if (p.empty() || p.data() < body.data() || p.data() + p.size() > body.data() + body.size()) {
      std::abort();
    }
    tessel::append_to_batch(again, p);
  }
  if (again != body) std::abort();
  return 0;
}
