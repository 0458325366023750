// The seed record: a source's complete template set with given ids.
#include "fusion/fusion.h"
#include "wire/bytes.h"

namespace lx {

std::optional<std::pair<std::uint32_t, SourceState>> read_seed_record(const std::uint8_t* data,
                                                                      std::size_t len) {
  ByteReader r(data, len);
  const std::uint32_t aid = r.u32();
  const std::uint32_t templates = r.u32();
  SourceState s;
  std::uint32_t max_tid = 0;
  // Counts are trusted only as far as bytes back them: every template and
  // value is read before anything is reserved for it.
  for (std::uint32_t t = 0; t < templates && r.ok(); ++t) {
    const std::uint32_t tid = r.u32();
    const std::string_view sig = r.lv32();
    const std::uint32_t count = r.u32();
    ValueList values;
    for (std::uint32_t v = 0; v < count && r.ok(); ++v) {
      const std::string_view value = r.lv32();
      if (r.ok()) values.emplace_back(value);
    }
    if (!r.ok()) break;
    s.bind(sig, tid);
    s.set_values(tid, std::move(values));
    if (tid > max_tid) max_tid = tid;
  }
  if (!r.done()) return std::nullopt;
  if (templates == 0) {
    s.set_next_tid(1);
  } else {
    s.set_next_tid(max_tid == LAST_TID ? LAST_TID : max_tid + 1);
  }
  return std::pair{aid, std::move(s)};
}

}  // namespace lx
