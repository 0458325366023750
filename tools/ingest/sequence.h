// A packet's place in its source's sequence, as "tessel publish" sets it in
// the message headers (the packet's bytes stay as they are), and the rule
// by which a holder decides that a packet follows what it applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// Header names: the sender's epoch (16 hex digits, random, new when a
// sender starts a source afresh) and the packet's number among its
// source's packets in that epoch (decimal, from 1).
inline constexpr std::string_view EPOCH_HEADER = "x-tessel-epoch";
inline constexpr std::string_view SEQ_HEADER = "x-tessel-seq";

struct Place {
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  bool operator==(const Place&) const = default;
};

// What a holder knows of a source: the place of the last packet it
// applied, and whether it refused a gap since (only a full packet ends it).
struct SourcePlace {
  Place last;
  bool gap = false;
  bool operator==(const SourcePlace&) const = default;
};

// A random epoch for this process, never 0.
std::uint64_t new_epoch();
std::string epoch_text(std::uint64_t epoch);
// Reads the two header values; absent when either is missing or malformed.
std::optional<Place> parse_place(std::string_view epoch, std::string_view seq);

// Why a packet at `p` (a full one when `full`) must not be applied after
// `known`, as "sequence_gap: ..." or "sequence_stale: ...", or "" when it
// may. A gap is a packet whose predecessor was not applied here: applying
// a difference or heartbeat then would give a reading from stale values.
// A stale packet is older than the last one applied (a redelivery of the
// very last one may be applied again: it gives the same reading).
std::string sequence_refusal(const std::optional<SourcePlace>& known, const Place& p, bool full);

// What the holder knows after it applied (`applied`) or refused a packet
// at `p`: the new place, or a gap that lasts until the next full packet.
// A stale packet changes nothing.
SourcePlace next_place(const std::optional<SourcePlace>& known, const Place& p, bool applied,
                       std::string_view refusal);

}  // namespace tessel
