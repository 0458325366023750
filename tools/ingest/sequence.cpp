/*
 * Makes, prints and parses the epoch and number that place a packet, and decides whether a packet
 * may follow what was applied. A holder passes its known place to sequence_refusal(), then gives
 * the outcome and the refusal text to next_place() to get the place to keep. Nothing is stored
 * here.
 */
#include "tools/ingest/sequence.h"

#include <cassert>
#include <charconv>
#include <random>

namespace tessel {

std::uint64_t new_epoch() {
  std::random_device rd;
  std::uint64_t e = 0;
  while (e == 0) e = (std::uint64_t{rd()} << 32) ^ rd();
  return e;
}

std::string epoch_text(std::uint64_t epoch) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, epoch >>= 4) s[static_cast<std::size_t>(i)] = HEX[epoch & 15];
  return s;
}

std::optional<Place> parse_place(std::string_view epoch, std::string_view seq) {
  Place p;
  const auto e = std::from_chars(epoch.data(), epoch.data() + epoch.size(), p.epoch, 16);
  const auto s = std::from_chars(seq.data(), seq.data() + seq.size(), p.seq, 10);
  // Both values must be read to their last character, so "12x" fails, as do an empty or
  // overflowing number and a zero.
  if (epoch.size() != 16 || e.ec != std::errc() || e.ptr != epoch.data() + epoch.size() ||
      s.ec != std::errc() || s.ptr != seq.data() + seq.size() || p.epoch == 0 || p.seq == 0) {
    return std::nullopt;
  }
  return p;
}

std::string sequence_refusal(const std::optional<SourcePlace>& known, const Place& p, bool full) {
  // Tested before `full`, so even a full packet is refused when it is older than the last one
  // applied in its epoch.
  if (known && known->last.epoch == p.epoch && p.seq < known->last.seq) {
    return "sequence_stale: packet " + std::to_string(p.seq) + " of sender " + epoch_text(p.epoch) +
           " after its packet " + std::to_string(known->last.seq) + " was applied";
  }
  if (full) return "";
  if (!known) return "sequence_gap: no earlier packet of this source was applied here";
  if (known->gap) return "sequence_gap: an earlier packet was missing; waiting for a full packet";
  // After packet 7, a repeated 7 and the next 8 pass, while 9 is a gap.
  if (known->last.epoch == p.epoch && p.seq <= known->last.seq + 1) return "";
  if (known->last.epoch != p.epoch) {
    return "sequence_gap: packet " + std::to_string(p.seq) + " of sender " + epoch_text(p.epoch) +
           " without its earlier packets";
  }
  return "sequence_gap: packet " + std::to_string(p.seq) + " of sender " + epoch_text(p.epoch) +
         " after its packet " + std::to_string(known->last.seq);
}

SourcePlace next_place(const std::optional<SourcePlace>& known, const Place& p, bool applied,
                       std::string_view refusal) {
  if (applied) return SourcePlace{p, false};
  // Relies on the prefix sequence_refusal() writes; change both together.
  if (refusal.starts_with("sequence_stale")) {
    assert(known);
    return *known;
  }
  // A packet refused for a gap, or one the library failed to apply: the
  // source's next difference lacks this one's changes.
  return SourcePlace{known ? known->last : p, true};
}

}  // namespace tessel
