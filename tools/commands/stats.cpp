/*
 * Sends an input through the library on one context, receives the packets on another, and reports
 * sizes, speed and whatever came back changed. Stats::run gathers lines into chunks; prepare turns
 * facts into compact text, process sends and times a chunk, and check then receives its packets in
 * the order they were sent, because heartbeats and differences build on earlier packets. For
 * facts, Reference works out the codes and rounded values that a receiver should report. LossModel
 * can drop packets between the two contexts. The counters are shared by these steps and printed
 * once, after the input ends.
 */
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "lumbravexion_tessel.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/output.h"
#include "tools/cli/progress.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/library/calls.h"
#include "tools/library/expected_reply.h"
#include "tools/library/facts.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace tessel {
namespace {

constexpr std::string_view HELP =
    R"(Usage: tessel stats [--codes FILE] [--ctx N] [--repeat R] [--refresh K]
                    [--loss P [--burst B] [--seed N]] [--json] [FILE...]

Sends a whole input through a fresh sending context and reports what went
over the wire. The input is facts (JSON lines as "tessel compress" reads
them) when --codes is given, else readings (compact text lines as "tessel
send" reads them). Input comes from the FILEs in order, or standard input
when there are none ("-" names standard input). The input is read in
pieces of 256 lines, so memory stays bounded whatever its size.

Facts are compressed and sent in batches, each as the source that
"tessel compress --aid" would name; with --repeat or --refresh they are
sent one by one as "AID;" and the compact text, as "tessel send" sends
them. Readings are sent one by one. Every packet is received on a
second context and what the receiver decodes is compared exactly with
the original: for facts the device id,
state code, timestamp, each sensor's id, state code, unit code and value
(at the 4 decimal places receivers read), geohash, url and msg; for
readings every member with the reading's own text (a value that is not
base 62 and a URL that already has a scheme never come back as written).

With --loss the link loses packets: each packet is dropped at random
(seeded, so a run can be repeated), and only the survivors are received,
in order. A delivered packet either gives the original back, or an error
reply (the receiver knows it cannot rebuild the reading), or a reading
that differs from the original while the receiver reports success: a
silently wrong reading. See docs/loss.md for choosing --repeat and
--refresh from such runs.

Report (standard output, one "name: value" line each):
  input             readings or facts
  lines in          input lines, empty ones included
  bytes in          input bytes, line ends included
  compact bytes     facts only: bytes of the compact text
  packets           packets sent, then per kind (full, heartbeat,
                    difference) the count and bytes
  failed lines      lines that gave no packet
  bytes on wire     bytes of all packets
  ratio             bytes in / bytes on wire
  bytes per reading bytes on wire / packets
  repeat, refresh   the sending settings
  send time         seconds spent sending
  throughput        readings/s and MB/s (bytes in per second); n/a when
                    nothing was sent
  round trip        packets that came back as sent, of all packets (of
                    the delivered ones with --loss)
  with --loss:
  loss              the loss rate, burst length and seed
  packets lost      packets dropped, and their share of all
  delivered         packets received
  error replies     delivered packets the receiver refused, and their
                    share of the delivered ones
  silently wrong    delivered packets rebuilt as success but different
                    from the original, and their share
  sources lost      sources all of whose delivered packets were refused
  mismatch KIND     per kind of difference (value, unit, state, sensor id,
                    device id, device state, timestamp, url, msg, geohash,
                    members, receiving): the count and the first example

Options:
  --codes FILE   the input is facts; the codes file as for "tessel compress"
  --ctx N        sending context (default 0); the check uses another one
  --repeat R     send with repetition R, as "tessel send --repeat"
  --refresh K    send every K-th packet of a template full, as
                 "tessel send --refresh"
  --loss P       lose P percent of the packets ("5%" or "5"; below 100)
  --burst B      lose them in bursts of mean length B (at least 1): a
                 two-state model that loses every packet in its bad state,
                 leaves the bad state with probability 1/B and enters it
                 at the rate that keeps the loss at P; without --burst
                 each packet is lost independently
  --seed N       the seed of the losses (default 1)
  --json         the report as one JSON object
  -o, --output FILE, -q, --quiet, -v, --verbose, --progress, -h, --help:
               as for every command (see "tessel --help")

Lines that fail and round-trip differences are reported on standard error
with the file and line number (the first of each kind; all with -v).

Exit status: 0 every line sent and received back as sent (with --loss:
every line sent and no delivered reading silently wrong), 1 otherwise (or
output could not be written), 2 usage error or an unusable codes file.
)";

using Clock = std::chrono::steady_clock;

// One input line on its way through Stats: prepare fills text and, for facts, fact; sending fills
// either packet or failure; check reads the result. An empty packet is the sign of failure.
struct Item {
  Line line;
  std::string text;  // the reading, or the fact's compact text
  std::optional<Fact> fact;
  std::string packet;   // empty when none was produced
  std::string failure;  // why, then
};

struct Tally {
  std::uint64_t count = 0, bytes = 0;
};

// The codes, timestamps and 4-place values receivers should see, taken
// from the library's own writer: facts whose other texts are empty, so
// that the piece asked for sits at a known place in the compact text.
class Reference {
 public:
  // Works on a copy of the codes with the precision set to 4, so the compressor that produces the
  // sent text keeps the precision from the codes file.
  explicit Reference(const Codes& codes) {
    Codes four = codes;
    four.precision = 4;
    compressor_.emplace(four);
    // Everything before the unit: "..AAAAAAAA|>." with the codes of "".
    const auto base = sensor_text(0, "");
    // The length of the part that does not change between calls of sensor_text. In
    // "..AAAAAAAA|>.Z:0|" the last 4 of 17 characters are the unit and value, so head_ is 13.
    head_ = base && base->ends_with(NO_UNIT_ZERO) ? base->size() - NO_UNIT_ZERO.size() : 0;
  }

  // Each unit is compressed once and then answered from the map, as the same few units tend to
  // come back in each fact.
  std::string unit_code(const std::string& unit) {
    const auto it = units_.find(unit);
    if (it != units_.end()) return it->second;
    // The value is held at 0 so that its digits have a known length and everything between head
    // and tail is the code. With "..AAAAAAAA|>.C:0|" that is 17 - 13 - 3 = 1 character, "C".
    const auto text = sensor_text(0, unit);
    // HEAD CODE ":0|"
    constexpr std::size_t TAIL = 3;
    const std::string code = text && text->size() >= head_ + TAIL
                                 ? text->substr(head_, text->size() - head_ - TAIL)
                                 : "";
    // A unit the compressor could not handle is remembered too, as an empty code.
    return units_.emplace(unit, code).first->second;
  }

  std::string state_code(const std::string& state) {
    const auto it = states_.find(state);
    if (it != states_.end()) return it->second;
    // With id and sensors empty, the state code is all that can vary in length.
    Fact f;
    f.state = state;
    const auto text = compressor_->compress(fact_record(f));
    // "." CODE "." TOKEN "|"
    constexpr std::size_t AROUND = 2 + HEADER_TAIL;
    // The dots, the token and the bar take 11 characters: ".K.AAAAAAAA|" has 12, which leaves the
    // single character "K" from position 1.
    const std::string code =
        text && text->size() >= AROUND ? text->substr(1, text->size() - AROUND) : "";
    return states_.emplace(state, code).first->second;
  }

  // The milliseconds receivers read for a timestamp: the 48 low bits of
  // what the library makes of it.
  std::optional<std::uint64_t> timestamp_ms(double timestamp) {
    Fact f;
    f.timestamp = timestamp;
    const auto text = compressor_->compress(fact_record(f));
    // "." CODE "." TOKEN "|"
    std::uint8_t bytes[lx::TIMESTAMP_LEN];
    // The length is tested first, since the offset is counted back from the end and would wrap
    // around on a shorter text.
    if (!text || text->size() < HEADER_TAIL + 1 ||
        !lx::decode_timestamp_token(
            text->substr(text->size() - HEADER_TAIL, lx::TIMESTAMP_TEXT_LEN), bytes)) {
      return std::nullopt;
    }
    std::uint64_t ms = 0;
    // The first byte is the highest: 0x01 followed by 0x02 gives 258.
    for (const std::uint8_t b : bytes) ms = (ms << 8) | b;
    return ms;
  }

  // Gives the value as it looks after travelling with 4 decimals, or nothing when it cannot
  // travel.
  std::optional<double> value(double v) {
    const double y = v * 10000.0;
    // The scaled value must fit a signed 64-bit integer, whose limit is about 9.22e18. The test
    // for finite numbers also turns away NaN and infinity.
    if (!std::isfinite(y) || std::fabs(y) >= 9.2e18) return std::nullopt;
    const auto text = sensor_text(v, "");
    // HEAD "Z:" DIGITS "|"
    const std::size_t at = head_ + 2;
    // Room is needed for at least one digit and the closing bar.
    if (!text || text->size() < at + 2) return std::nullopt;
    // Drops the bar at the end. For 21.5 the digits are "TVK", base 62 for 215000, which is
    // divided back to 21.5 below.
    const std::string digits = text->substr(at, text->size() - at - 1);
    std::int32_t ok = 0;
    const std::int64_t n = lx_b62_decode_i64(digits.c_str(), &ok);
    if (ok != 1) return std::nullopt;
    return static_cast<double>(n) / 10000.0;
  }

 private:
  // Id and state are left empty so that unit and value are the only parts that differ between two
  // calls; head_ depends on this.
  std::optional<std::string> sensor_text(double value, const std::string& unit) {
    Fact f;
    f.sensors.push_back({"", "", value, unit});
    return compressor_->compress(fact_record(f));
  }

  // The compact text of a sensor without a unit and with the value 0.
  static constexpr std::string_view NO_UNIT_ZERO = "Z:0|";
  // The timestamp token and the '|' that end a header without sensors.
  static constexpr std::size_t HEADER_TAIL = lx::TIMESTAMP_TEXT_LEN + 1;
  std::optional<Compressor> compressor_;
  std::size_t head_ = 0;
  // Caches that live as long as the Reference. They stay valid because its compressor's codes
  // never change after construction.
  std::map<std::string, std::string> units_, states_;
};

// What a faithful receiver gives back for a fact: values at the 4 decimal
// places receivers read, timestamps in whole milliseconds below 2^48.
ReplyObject expected_for_fact(const Fact& f, Reference& ref) {
  ReplyObject obj;
  obj["id"] = f.id;
  obj["s"] = ref.state_code(f.state);
  // The range is tested before asking the library, because its token keeps only the 48 low bits
  // and a time outside them would come back as another one.
  const auto ms = timestamp_travels(f.timestamp) ? ref.timestamp_ms(f.timestamp) : std::nullopt;
  if (ms) {
    obj["t_raw"] = *ms;
  } else {
    obj["t_raw"] = Unreadable{fmt_number(f.timestamp) + " (outside 0 to 2^48-1 ms)"};
  }
  for (std::size_t i = 0; i < f.sensors.size(); ++i) {
    const Sensor& s = f.sensors[i];
    // Sensors are numbered from 1 in a reply, so the first gives s1_id, s1_s, s1_u and s1_v.
    const std::string p = "s" + std::to_string(i + 1);
    obj[p + "_id"] = s.id;
    obj[p + "_s"] = ref.state_code(s.state);
    obj[p + "_u"] = ref.unit_code(s.unit);
    if (const auto v = ref.value(s.value)) {
      obj[p + "_v"] = *v;
    } else {
      obj[p + "_v"] = Unreadable{fmt_number(s.value) + " (cannot travel)"};
    }
  }
  // Optional members are added only when the fact has them, so one that appears in the reply
  // uninvited shows up as a difference.
  if (f.geohash) obj["geohash"] = *f.geohash;
  if (f.url) obj["url"] = *f.url;
  if (f.msg) obj["msg"] = *f.msg;
  return obj;
}

// Sends the facts of `items` in one batch; fills each item's packet.
void send_facts(std::vector<Item>& items, Compressor& compressor, std::uint64_t ctx,
                AidAssigner& aids) {
  std::string req, out;
  const std::size_t n = items.size();
  // The request is a fixed head of handle, context, count and a zero, followed for each fact by
  // source id, a zero byte, record length and record. The order and widths of these writes are the
  // call's format.
  put_u64(req, compressor.handle());
  put_u64(req, ctx);
  put_u32(req, static_cast<std::uint32_t>(n));
  put_u32(req, 0);
  // The batch advances the context before it sizes its reply, so the
  // buffer must fit at once: per item its length, a 16-byte packet head,
  // "AID;" and the compact text, or a difference body (at most 16 bytes
  // of mask and 2 bytes per text byte).
  std::size_t cap = 4;
  for (const Item& it : items) {
    const std::string record = fact_record(*it.fact);
    put_u32(req, aids.aid(*it.fact));
    put_u8(req, 0);
    put_u32(req, static_cast<std::uint32_t>(record.size()));
    req += record;
    // The 11 is the longest prefix, "4294967295;". A fact with 30 bytes of compact text reserves 4
    // + 16 + 11 + 16 + 60 = 107 bytes.
    cap += 4 + 16 + 11 + 16 + 2 * it.text.size();
  }
  out.assign(cap, '\0');
  const std::int32_t got = lx_pipeline_batch_v1(bytes_of(req), req.size(),
                                                reinterpret_cast<std::uint8_t*>(out.data()), cap);
  // A return of zero or below gives an empty view, so no byte of the buffer is taken for a reply.
  const std::string_view reply(out.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  std::size_t at = 4;
  for (Item& it : items) {
    // Each item is a 4-byte length and that many packet bytes, in request order; the length is
    // read only when all 4 bytes are there.
    const std::uint32_t len = at + 4 <= reply.size() ? get_u32(reply, at) : 0;
    // at does not move on this path, so once one item does not fit the reply, the items after it
    // fail in the same way.
    if (got <= 0 || at + 4 + len > reply.size()) {
      it.failure = got < 0 ? "the batch reply exceeds its buffer" : "the batch call failed";
      continue;
    }
    it.packet.assign(reply.substr(at + 4, len));
    at += 4 + len;
    // An item of length 0 is a failure of this fact alone; reading goes on with the next length.
    if (len == 0) {
      it.failure =
          "no packet (the compact text does not decompose into a template that a "
          "receiver can rebuild)";
    }
  }
}

// Which packets a lossy link drops: independently at `rate`, or in bursts
// of mean length `burst` by a two-state model that loses every packet in
// its bad state, whose long-run share is `rate`.
class LossModel {
 public:
  // The caller must keep rate below 1 and burst at 1 or more, as loss_model does, or the divisions
  // below lose their meaning.
  LossModel(double rate, std::optional<double> burst, std::uint64_t seed)
      : rate_(rate), burst_(burst), seed_(seed), rng_(seed) {
    if (burst_) {
      leave_ = 1 / *burst_;
      // Chosen so that as many packets enter the bad state as leave it in the long run. For 5 % in
      // bursts of 4, leave_ is 0.25 and enter_ about 0.0132: 0.95 * 0.0132 and 0.05 * 0.25 are
      // both about 0.0125.
      enter_ = rate_ / (*burst_ * (1 - rate_));
    }
  }

  // Each call draws one number and moves the model on by one packet, so it must be called exactly
  // once per packet sent for a seed to reproduce a run.
  bool lose() {
    if (!burst_) return uniform() < rate_;
    // The first packet is bad with probability rate_, the long-run share, so the model needs no
    // time to settle. After that a bad state stays bad unless the draw falls below leave_, and a
    // good one turns bad below enter_.
    bad_ = first_ ? uniform() < rate_ : bad_ ? uniform() >= leave_ : uniform() < enter_;
    first_ = false;
    return bad_;
  }

  double rate() const { return rate_; }
  std::optional<double> burst() const { return burst_; }
  std::uint64_t seed() const { return seed_; }

 private:
  // 53 random bits: the same numbers from every standard library.
  double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  double rate_;
  std::optional<double> burst_;
  std::uint64_t seed_;
  double enter_ = 0, leave_ = 1;
  bool bad_ = false, first_ = true;
  std::mt19937_64 rng_;
};

double parse_number(std::string_view option, std::string_view text) {
  const std::string z(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(z.c_str(), &end);
  // strtod accepts more than an option should: it skips leading blanks, stops quietly at the "x"
  // of "5x", and reads "inf" and "nan". Each of these is turned away here, as is a number out of
  // range.
  if (z.empty() || end != z.c_str() + z.size() || errno != 0 || !std::isfinite(v) ||
      std::isspace(static_cast<unsigned char>(z[0]))) {
    throw UsageError(std::string(option) + " needs a number, not '" + z + "'");
  }
  return v;
}

std::optional<LossModel> loss_model(const Args& args) {
  const auto loss = args.get("--loss");
  if (!loss) {
    for (const char* o : {"--burst", "--seed"}) {
      if (args.has(o)) throw UsageError(std::string(o) + " needs --loss");
    }
    return std::nullopt;
  }
  std::string_view p = *loss;
  // "5%" and "5" both give 5 here and a rate of 0.05 below.
  if (p.ends_with('%')) p.remove_suffix(1);
  const double percent = parse_number("--loss", p);
  // 100 itself is excluded because LossModel divides by 1 - rate. NaN cannot arrive here, since
  // parse_number refuses it.
  if (percent < 0 || percent >= 100) {
    throw UsageError("--loss must be from 0 to below 100 percent, not '" + *loss + "'");
  }
  const double rate = percent / 100;
  std::optional<double> burst;
  if (auto b = args.get("--burst")) {
    burst = parse_number("--burst", *b);
    if (*burst < 1) throw UsageError("--burst must be at least 1, not '" + *b + "'");
    // The bad state must be entered at a rate of at most 1.
    if (rate > *burst / (1 + *burst)) {
      // The limit follows from enter_ being a probability. With B = 1 at most half can be lost: 60
      // % would need 0.6 / 0.4 = 1.5.
      throw UsageError("--burst " + *b + " is too short for --loss " + *loss +
                       ": bursts of mean length B allow at most B/(B+1) lost");
    }
  }
  const std::uint64_t seed = args.has("--seed") ? parse_u64("--seed", *args.get("--seed")) : 1;
  return LossModel(rate, burst, seed);
}

// Meant for numbers and short labels: snprintf cuts the result at 159 characters.
std::string fmt_text(const char* fmt, auto... values) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, values...);
  return buf;
}

// The %llu format needs exactly this type, while uint64_t is unsigned long on some platforms.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

struct Mismatch {
  std::uint64_t count = 0;
  std::string example;  // "FILE:LINE: difference"
};

// What a source's delivered packets gave under loss.
struct SourceTally {
  std::uint64_t delivered = 0, refused = 0;
};

// Holds the settings and all counters of one run. run is meant to be called once: it adds to the
// counters and prints them at its end.
class Stats {
 public:
  Stats(const Args& args) {
    if (auto v = args.get("--ctx")) send_.ctx = parse_u64("--ctx", *v);
    read_repeat_options(args, send_);
    loss_ = loss_model(args);
    if (auto path = args.get("--codes")) {
      codes_ = load_codes(*path);
      // compressor_ and reference_ are set exactly when codes_ is, so code that has tested codes_
      // may use them without a further test.
      compressor_.emplace(*codes_);
      reference_.emplace(*codes_);
    }
    // Taken after --ctx is known. The receiver needs a context of its own, or it could find
    // templates there that no delivered packet taught it.
    receiver_ = other_context(send_.ctx);
  }

  int run(const Args& args) {
    LineReader reader("stats", args.files);
    Progress progress(&reader);
    std::vector<Item> chunk;
    Item item;
    bool first_text = true;
    while (reader.next(item.line)) {
      ++lines_;
      progress.add();
      // Empty lines count as lines in, and their bytes as bytes in, but they give no packet and no
      // failure.
      if (item.line.text.empty()) continue;
      // Tested on the first line with text only, so the mistake is caught before anything is sent.
      if (first_text && !codes_ && item.line.text.starts_with('{')) {
        throw UsageError("the input looks like facts (JSON lines); give --codes FILE");
      }
      first_text = false;
      if (prepare(item)) chunk.push_back(std::move(item));
      // Starts the next line with a clean item, whether this one was moved into the chunk or left
      // half filled by a failed prepare.
      item = Item{};
      if (chunk.size() == CHUNK) {
        process(chunk);
        chunk.clear();
      }
    }
    // The last chunk is usually shorter than the others and may be empty, which process accepts.
    process(chunk);
    progress.finish();
    bytes_in_ = reader.bytes_read();
    report(args.has("--json"));
    // Under loss a refused packet is expected and does not fail the run; only a wrong reading
    // reported as success does. Without loss any difference counts.
    const std::uint64_t wrong = loss_ ? silently_wrong_ : differences_;
    return reporter().failures() > 0 || wrong > 0 || reader.open_failures() > 0 ? EXIT_LINES_FAILED
                                                                                : EXIT_OK;
  }

 private:
  static constexpr std::size_t CHUNK = 256;

  // Parses and compresses one fact; false when the line failed.
  bool prepare(Item& item) {
    // Readings are sent as written, prefix included.
    if (!codes_) {
      item.text = item.line.text;
      return true;
    }
    std::string error;
    item.fact = parse_fact(parser_, item.line.text, error);
    if (!item.fact) {
      reporter().line_error(item.line, error);
      return false;
    }
    const std::string record = fact_record(*item.fact);
    const auto text = compressor_->compress(record);
    if (!text) {
      reporter().line_error(item.line, compressor_->why_refused(*item.fact, record));
      return false;
    }
    item.text = *text;
    // Added only for facts that compressed, so failed lines do not enter the compact size.
    compact_bytes_ += text->size();
    return true;
  }

  void process(std::vector<Item>& items) {
    if (items.empty()) return;
    // The clock covers the sending of the chunk and stops before check, so neither receiving nor
    // the compression in prepare enters the throughput.
    const auto start = Clock::now();
    // The batch call sends with repetition 1 and no refresh only.
    if (codes_ && send_.repeat == 1 && send_.refresh == 0) {
      send_facts(items, *compressor_, send_.ctx, aids_);
    } else {
      for (auto& it : items) {
        // A fact gets its source as a prefix, for example "7;" and the compact text, because
        // send_reading takes the source from the text here. A reading brings its own.
        SendResult r =
            codes_ ? send_reading(send_, std::to_string(aids_.aid(*it.fact)) + ';' + it.text)
                   : send_reading(send_, it.text);
        it.packet.assign(r.packet);
        it.failure = std::move(r.reason);
      }
    }
    seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    // Input order matters: the receiver learns a template from the full packet and needs it for
    // what follows.
    for (auto& it : items) check(it);
  }

  // Counts the item's packet, loses it or receives it, and compares what
  // came back with the original.
  void check(const Item& it) {
    if (it.packet.empty()) {
      reporter().line_error(it.line, it.failure);
      return;
    }
    // Comes before the loss, so the wire totals include packets that never arrive.
    count_sent(it.packet);
    if (loss_ && loss_->lose()) {
      ++lost_;
      return;
    }
    ++delivered_;
    const ReceiveResult r =
        receive_packet(receiver_, std::nullopt, false, base64_encode(it.packet), std::nullopt);
    const std::vector<Difference> diffs = round_trip_differences(it, r);
    // Per-source tallies are kept only under loss, the one case in which they are reported.
    if (loss_) count_delivered(it.packet, r, diffs);
    // Each delivered packet ends up in either round_trip_ok_ or differences_, so the two add up to
    // delivered_.
    if (diffs.empty()) {
      ++round_trip_ok_;
      return;
    }
    ++differences_;
    record_mismatches(it.line, r.ok(), diffs);
  }

  void count_sent(const std::string& packet) {
    // Reads the first byte, which is there because check turned empty packets away. The command is
    // normalized before the comparison, and what is neither full nor heartbeat is counted as a
    // difference.
    const auto cmd = lx_cmd_normalize_data(static_cast<std::uint8_t>(packet[0]));
    Tally& kind = cmd == lx::CMD_FULL ? full_ : cmd == lx::CMD_HEARTBEAT ? heartbeat_ : difference_;
    ++kind.count;
    kind.bytes += packet.size();
    ++wire_.count;
    wire_.bytes += packet.size();
    ++items_sent_;
  }

  std::vector<Difference> round_trip_differences(const Item& it, const ReceiveResult& r) {
    // A refusal becomes a single difference with an empty key, so the caller can treat it like any
    // other mismatch.
    if (!r.ok()) return {{"", "receiving failed: " + r.error}};
    if (codes_) return compare_reply(expected_for_fact(*it.fact, *reference_), r.json, compare_);
    const std::string_view text = it.text;
    // The source prefix is not part of the reading that comes back, so it is cut off before the
    // text is decoded for comparison.
    const std::size_t semi = text.find(';');
    const auto fact_text = semi == std::string_view::npos ? text : text.substr(semi + 1);
    return compare_reply(decode_compact(fact_text), r.json, compare_);
  }

  // Under loss: per source, and whether the receiver refused the packet or
  // rebuilt a wrong reading as success.
  void count_delivered(const std::string& packet, const ReceiveResult& r,
                       const std::vector<Difference>& diffs) {
    const auto parts = packet_parts(packet);
    SourceTally& source = sources_[parts ? parts->aid : 0];
    ++source.delivered;
    // A refusal and a wrong reading exclude each other here: a refused packet has a difference
    // too, but the receiver said so and it is not silent.
    if (!r.ok()) {
      ++source.refused;
      ++error_replies_;
    } else if (!diffs.empty()) {
      ++silently_wrong_;
    }
  }

  // Counts the line once under each kind of difference it shows, or under
  // "receiving" when the receiver refused the packet; tells the first of
  // each kind (all with -v).
  void record_mismatches(const Line& line, bool received, const std::vector<Difference>& diffs) {
    const std::string where = line.file + ':' + std::to_string(line.number);
    std::set<std::string> kinds;
    for (const Difference& d : diffs) {
      const std::string kind = received ? difference_kind(d.key) : "receiving";
      Mismatch& m = mismatches_[kind];
      // A kind counts once per line: two wrong values in one reading add 1 to "value", and the
      // first of them supplies the text.
      if (!kinds.insert(kind).second) continue;
      if (m.count++ == 0) m.example = where + ": " + d.text;
      if (m.count == 1 || session().verbose) {
        tell("tessel stats: " + where + ": round trip: " + d.text + '\n');
      }
    }
  }

  std::uint64_t sources_lost() const {
    std::uint64_t n = 0;
    // An entry exists only once a packet was delivered, so equal counts mean at least one refusal.
    // A source whose packets were all dropped on the link has no entry and is not counted.
    for (const auto& [aid, t] : sources_) n += t.refused == t.delivered ? 1 : 0;
    return n;
  }

  static std::string share(std::uint64_t part, std::uint64_t whole) {
    // 3 of 200 gives "1.50 %"; a whole of 0 gives "n/a" and avoids the division.
    return whole > 0 ? fmt_text("%.2f %%", 100.0 * static_cast<double>(part) / whole) : "n/a";
  }

  // Guards the divisions by seconds_ in both reports.
  bool timed() const { return wire_.count > 0 && seconds_ > 0; }
  // Callers test wire_.bytes first, as bytes_per_reading's callers test wire_.count; neither
  // method guards itself.
  std::string ratio() const {
    return fmt_text("%.2f", static_cast<double>(bytes_in_) / wire_.bytes);
  }
  std::string bytes_per_reading() const {
    return fmt_text("%.2f", static_cast<double>(wire_.bytes) / wire_.count);
  }
  // Both reports take the names and their order from here, so the text and JSON forms stay in
  // step.
  std::array<std::pair<const char*, Tally>, 3> kinds() const {
    return {{{"full", full_}, {"heartbeat", heartbeat_}, {"difference", difference_}}};
  }

  void report(bool json) {
    if (json) {
      out() << json_report() << '\n';
    } else {
      text_report(out());
    }
  }

  std::string json_report() const {
    std::string j = "{\"input\":\"" + std::string(codes_ ? "facts" : "readings") + "\"";
    // Writes the comma before the name, which works because the "input" member is already in
    // place.
    const auto num = [&](const char* name, std::uint64_t v) {
      j += std::string(",\"") + name + "\":" + std::to_string(v);
    };
    num("lines_in", lines_);
    num("bytes_in", bytes_in_);
    if (codes_) num("compact_bytes", compact_bytes_);
    num("packets", wire_.count);
    for (const auto& [name, t] : kinds()) {
      j += std::string(",\"") + name + "\":{\"packets\":" + std::to_string(t.count) +
           ",\"bytes\":" + std::to_string(t.bytes) + "}";
    }
    num("failed_lines", static_cast<std::uint64_t>(reporter().failures()));
    num("bytes_on_wire", wire_.bytes);
    // Figures that cannot be computed become null here where the text report prints "n/a".
    j += ",\"ratio\":" + (wire_.bytes > 0 ? ratio() : "null");
    j += ",\"bytes_per_reading\":" + (wire_.count > 0 ? bytes_per_reading() : "null");
    num("repeat", send_.repeat);
    num("refresh", send_.refresh);
    j += ",\"send_seconds\":" + fmt_text("%.6f", seconds_);
    j += ",\"readings_per_second\":" +
         (timed() ? fmt_text("%.0f", static_cast<double>(items_sent_) / seconds_) : "null");
    num("round_trip_ok", round_trip_ok_);
    if (loss_) j += ",\"loss\":" + json_loss();
    return j + ",\"mismatches\":" + json_mismatches() + "}";
  }

  std::string json_loss() const {
    // The rate is a fraction here, 0.05 for a loss of 5 %, while the text report prints 5.00 %.
    // loss_ must be set, which the caller tests.
    return "{\"rate\":" + fmt_text("%.6g", loss_->rate()) +
           ",\"burst\":" + (loss_->burst() ? fmt_text("%.6g", *loss_->burst()) : "null") +
           ",\"seed\":" + std::to_string(loss_->seed()) + ",\"lost\":" + std::to_string(lost_) +
           ",\"delivered\":" + std::to_string(delivered_) +
           ",\"error_replies\":" + std::to_string(error_replies_) +
           ",\"silently_wrong\":" + std::to_string(silently_wrong_) +
           ",\"sources\":" + std::to_string(sources_.size()) +
           ",\"sources_lost\":" + std::to_string(sources_lost()) + "}";
  }

  std::string json_mismatches() const {
    std::string j = "{";
    for (const auto& [kind, m] : mismatches_) {
      // Longer than the opening brace means a member is already there, so a comma is due.
      if (j.size() > 1) j += ',';
      append_json_string(j, kind);
      j += ":{\"count\":" + std::to_string(m.count) + ",\"example\":";
      append_json_string(j, m.example);
      j += '}';
    }
    return j + "}";
  }

  void text_report(Output& o) const {
    o << "input:            " << (codes_ ? "facts" : "readings") << '\n'
      << "lines in:         " << lines_ << '\n'
      << "bytes in:         " << bytes_in_ << '\n';
    if (codes_) o << "compact bytes:    " << compact_bytes_ << '\n';
    o << "packets:          " << wire_.count << '\n';
    for (const auto& [name, t] : kinds()) {
      o << fmt_text("  %-15s %llu packets, %llu bytes\n", (std::string(name) + ':').c_str(),
                    ull(t.count), ull(t.bytes));
    }
    o << "failed lines:     " << reporter().failures() << '\n'
      << "bytes on wire:    " << wire_.bytes << '\n'
      << "ratio:            " << (wire_.bytes > 0 ? ratio() : "n/a") << '\n'
      << "bytes per reading: " << (wire_.count > 0 ? bytes_per_reading() : "n/a") << '\n'
      << "repeat:           " << send_.repeat << '\n'
      << "refresh:          " << send_.refresh << '\n'
      << "send time:        " << fmt_text("%.3f s", seconds_) << '\n'
      << "throughput:       "
      << (timed()
              ? fmt_text("%.0f readings/s, %.2f MB/s", static_cast<double>(items_sent_) / seconds_,
                         static_cast<double>(bytes_in_) / seconds_ / 1e6)
              : std::string("n/a"))
      << '\n'
      << "round trip:       " << round_trip_ok_ << '/' << (loss_ ? delivered_ : wire_.count)
      << " ok\n";
    // Dereferences loss_ inside, so the test must stay in front of the call.
    if (loss_) text_loss(o);
    for (const auto& [kind, m] : mismatches_) {
      const std::string label = "mismatch " + kind + ":";
      // Pads the label to 18 columns like the fixed ones: "mismatch value:" has 15 characters and
      // gets 3 spaces. A longer label still gets one, so the count never touches it.
      o << label << std::string(label.size() < 18 ? 18 - label.size() : 1, ' ') << m.count
        << ", e.g. " << m.example << '\n';
    }
  }

  void text_loss(Output& o) const {
    o << "loss:             " << fmt_text("%.2f %%", 100 * loss_->rate())
      << (loss_->burst() ? fmt_text(" in bursts of mean length %g", *loss_->burst())
                         : std::string(" independent"))
      << fmt_text(" (seed %llu)", ull(loss_->seed())) << '\n'
      << "packets lost:     " << lost_ << " (" << share(lost_, wire_.count) << ")\n"
      << "delivered:        " << delivered_ << '\n'
      << "error replies:    " << error_replies_ << " (" << share(error_replies_, delivered_)
      << ")\n"
      << "silently wrong:   " << silently_wrong_ << " (" << share(silently_wrong_, delivered_)
      << ")\n"
      << "sources lost:     " << sources_lost() << " of " << std::uint64_t{sources_.size()} << '\n';
  }

  SendOptions send_;
  std::optional<LossModel> loss_;
  std::uint64_t receiver_ = 0;
  std::uint64_t lost_ = 0, delivered_ = 0, error_replies_ = 0, silently_wrong_ = 0;
  std::map<std::uint32_t, SourceTally> sources_;
  std::optional<Codes> codes_;
  std::optional<Compressor> compressor_;
  std::optional<Reference> reference_;
  simdjson::dom::parser parser_;
  // Lives for the whole run and is asked once per fact in input order, whichever way the facts are
  // sent.
  AidAssigner aids_;
  CompareOptions compare_;
  // wire_ is the sum of the other three, as count_sent adds each packet to one of them and to it.
  Tally full_, heartbeat_, difference_, wire_;
  std::uint64_t lines_ = 0, bytes_in_ = 0, compact_bytes_ = 0, items_sent_ = 0;
  std::uint64_t round_trip_ok_ = 0, differences_ = 0;
  double seconds_ = 0;
  // Sorted by kind, so the report's order does not depend on which mismatch came first.
  std::map<std::string, Mismatch> mismatches_;
};

int stats_main(const Args& args) {
  // Bad option values and combinations throw from the constructor, before any input is opened.
  Stats stats(args);
  return stats.run(args);
}

}  // namespace

int cmd_stats(const std::vector<std::string>& args) {
  return run_command("stats", HELP,
                     {{"--codes", true},
                      {"--ctx", true},
                      {"--repeat", true},
                      {"--refresh", true},
                      {"--loss", true},
                      {"--burst", true},
                      {"--seed", true},
                      {"--json", false}},
                     args, stats_main);
}

}  // namespace tessel
