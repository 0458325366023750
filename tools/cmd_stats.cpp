/*
 * Measures a complete send and receive run over one input. stats_main loads all lines, turns the
 * usable ones into Items, sends them under a timer, then receives the packets on a second context
 * and compares the results with what was sent. Facts go through send_facts in batches, readings
 * through send_reading one by one; both leave a packet or a failure text in the Item, which the
 * checking loop reads. Items must stay in input order throughout, because later packets can depend
 * on templates from earlier ones.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include "cli.h"
#include "codec.h"
#include "compact.h"
#include "facts.h"
#include "lib.h"
#include "lumbravexion_tessel.h"

namespace tessel {
namespace {

constexpr std::string_view HELP =
    R"(Usage: tessel stats [--codes FILE] [--ctx N] [--progress] [FILE...]

Sends a whole input through a fresh sending context and reports what went
over the wire. The input is facts (JSON lines as "tessel compress" reads
them) when --codes is given, else readings (compact text lines as "tessel
send" reads them). Input comes from the FILEs in order, or standard input
when there are none ("-" names standard input).

Facts are compressed and sent in batches, each as the source that
"tessel compress --aid" would name. Readings are sent one by one.
Afterwards every packet is received on a second context and compared with
what was sent: for readings, the receiver's members against the reading's
own text; for facts, device id, state code, timestamp, sensor ids, state
codes, values (within the fact's precision), geohash, url and msg.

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
  send time         seconds spent sending
  throughput        readings/s and MB/s (bytes in per second)
  round trip        packets that came back as sent, of all packets

Options:
  --codes FILE   the input is facts; the codes file as for "tessel compress"
  --ctx N        sending context (default 0); the check uses another one
  --progress     draw a progress bar on standard error even when it is not
                 a terminal (by default only on a terminal, and only for
                 inputs that take more than a second)
  -h, --help     show this help

Lines that fail and round-trip differences are reported on standard error
with the file and line number (the first 10 differences).

Exit status: 0 every line sent and received back as sent, 1 otherwise,
2 usage error or an unusable codes file.
)";

using Clock = std::chrono::steady_clock;

// Draws a bar of 40 cells on standard error, held back so that short runs show nothing and long
// runs lose little time to it. Call finish once at the end; it does nothing if no bar was drawn.
class Progress {
 public:
  Progress(bool enabled, std::size_t total) : enabled_(enabled), total_(total) {}
  void update(std::size_t done) {
    // The cheap count test comes first, so the clock is read for one item in 64 and for the last
    // one.
    if (!enabled_ || (done % 64 != 0 && done != total_)) return;
    const auto now = Clock::now();
    // Nothing is drawn in the first second, and after that at most ten times a second.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    draw(done);
  }
  // On a terminal the bar disappears; in a log it stays, at 100%.
  void finish() {
    if (!drawn_) return;
    if (::isatty(STDERR_FILENO) == 1) {
      // The bar takes 47 columns: two brackets, 40 cells, a space, three digits and the percent
      // sign. Overwriting 48 with spaces clears it.
      std::fprintf(stderr, "\r%*s\r", 48, "");
    } else {
      // Drawn again because the time limit in update may have dropped the last step, which would
      // leave the log below 100%.
      draw(total_);
      std::fprintf(stderr, "\n");
    }
    drawn_ = false;
  }

 private:
  void draw(std::size_t done) {
    drawn_ = true;
    const std::size_t width = 40;
    // With 50 of 200 done, 10 of the 40 cells are filled and 25% is shown. A total of zero counts
    // as complete, which avoids dividing by it. done must not exceed total_, or width - filled
    // would wrap around.
    const std::size_t filled = total_ == 0 ? width : done * width / total_;
    std::fprintf(stderr, "\r[%s%s] %3zu%%", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), total_ == 0 ? 100 : done * 100 / total_);
    std::fflush(stderr);
  }

  bool enabled_;
  std::size_t total_;
  // The one-second delay counts from construction, so the object is created just before sending
  // starts.
  Clock::time_point start_ = Clock::now(), last_{};
  bool drawn_ = false;
};

// One input line on its way through the run. line points into the lines vector of stats_main,
// which must not change while Items exist. fact is set only when the input is facts.
struct Item {
  const Line* line = nullptr;
  std::string text;  // the reading, or the fact's compact text
  std::optional<Fact> fact;
  std::string packet;   // empty when none was produced
  std::string failure;  // why, then
};

struct Tally {
  std::uint64_t count = 0, bytes = 0;
};

// Gives the timestamp as the 48-bit number a receiver reports. With seconds_to_ms, 1700000000 is
// below 1e11 and becomes 1700000000000, while a value already in milliseconds stays as it is.
std::uint64_t timestamp_raw(double t, bool seconds_to_ms) {
  if (seconds_to_ms && t < 1e11) t *= 1000;
  std::uint64_t v;
  // Written as a negation so that NaN gives 0 as well, along with zero and negative times.
  if (!(t > 0)) {
    v = 0;
  } else if (t >= 18446744073709551616.0) {
    // The limit is 2^64. Casting a double that large to uint64_t is undefined, so it is clamped
    // first.
    v = UINT64_MAX;
  } else {
    v = static_cast<std::uint64_t>(t);
  }
  // Keeps the low 48 bits, so 2^48 itself wraps to 0 and the clamped maximum becomes 2^48-1.
  return v & 0xFFFFFFFFFFFFull;
}

// Builds the object that receiving the fact should give, using the receiver's member names, for
// compare_reply. Units are left out, which is why stats_main sets ignore_units for facts.
ReplyObject expected_for_fact(const Fact& f, const Codes& codes) {
  ReplyObject obj;
  obj["id"] = f.id;
  obj["s"] = state_code(codes, f.state);
  obj["t_raw"] = timestamp_raw(f.timestamp, codes.ts_seconds_to_ms);
  // Receivers read every value with 4 decimal places.
  const double scale = std::pow(10.0, static_cast<double>(codes.precision)) / 10000.0;
  // Sensors are numbered from 1, so the first one gives s1_id, s1_s and s1_v. At precision 4 the
  // scale is 1; at precision 2 it is 0.01, so 21.5 travels as 2150 and is expected back as 0.215.
  for (std::size_t i = 0; i < f.sensors.size(); ++i) {
    const std::string p = "s" + std::to_string(i + 1);
    obj[p + "_id"] = f.sensors[i].id;
    obj[p + "_s"] = state_code(codes, f.sensors[i].state);
    obj[p + "_v"] = f.sensors[i].value * scale;
  }
  if (f.geohash) obj["geohash"] = *f.geohash;
  if (f.url) obj["url"] = f.url->starts_with("https://") ? *f.url : "https://" + *f.url;
  if (f.msg) obj["msg"] = *f.msg;
  return obj;
}

// Sends the facts of `items` in batches; fills each item's packet.
void send_facts(std::vector<Item*>& items, Compressor& compressor, std::uint64_t ctx,
                Progress& progress, std::size_t& done) {
  // A multiple of 64, so a full batch passes the count test in Progress::update.
  constexpr std::size_t BATCH = 256;
  // Shared by all batches; a new one per batch would start numbering device ids from 1 again.
  AidAssigner aids;
  std::string req, out;
  for (std::size_t start = 0; start < items.size(); start += BATCH) {
    const std::size_t n = std::min(BATCH, items.size() - start);
    req.clear();
    // The request head takes 24 bytes: compressor handle, context, item count and a zero word,
    // written most significant byte first.
    put_u64(req, compressor.handle());
    put_u64(req, ctx);
    put_u32(req, static_cast<std::uint32_t>(n));
    put_u32(req, 0);
    // The batch advances the context before it sizes its reply, so the
    // buffer must fit at once: per item its length, a 16-byte packet head,
    // "AID;" and the compact text, or a difference body (at most 16 bytes
    // of mask and 2 bytes per text byte).
    std::size_t cap = 4;
    for (std::size_t i = start; i < start + n; ++i) {
      const Item& it = *items[i];
      const std::string record = fact_record(*it.fact);
      // An item is its source id, a zero byte, the record length and the record. The record goes
      // in, not the compact text, which here serves to size the buffer.
      put_u32(req, aids.aid(*it.fact));
      put_u8(req, 0);
      put_u32(req, static_cast<std::uint32_t>(record.size()));
      req += record;
      // The 11 covers the ten digits of 4294967295 and the semicolon. A compact text of 30 bytes
      // thus reserves 4 + 16 + 11 + 16 + 60 = 107 bytes.
      cap += 4 + 16 + 11 + 16 + 2 * it.text.size();
    }
    out.assign(cap, '\0');
    const std::int32_t got = lx_pipeline_batch_v1(bytes_of(req), req.size(),
                                                  reinterpret_cast<std::uint8_t*>(out.data()), cap);
    // A zero or negative result gives an empty view, so the loop below reads nothing from the
    // buffer and marks the whole batch as failed.
    const std::string_view reply(out.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    // Entries start after the first 4 bytes of the reply, which cap also allowed for.
    std::size_t at = 4;
    for (std::size_t i = start; i < start + n; ++i) {
      Item& it = *items[i];
      const std::uint32_t len = at + 4 <= reply.size() ? get_u32(reply, at) : 0;
      // The length is checked before the packet is copied. On a mismatch at does not move, so the
      // remaining items of the batch fail in the same way.
      if (got <= 0 || at + 4 + len > reply.size()) {
        it.failure = got < 0 ? "the batch reply exceeds its buffer" : "the batch call failed";
        continue;
      }
      it.packet.assign(reply.substr(at + 4, len));
      at += 4 + len;
      // Here the entry itself is intact and its zero length says that this item got no packet;
      // later items are still read.
      if (len == 0) it.failure = "no packet (the source has run out of template ids)";
    }
    done += n;
    progress.update(done);
  }
}

// Results longer than 159 characters are cut. The values must match the conversions in fmt, since
// snprintf cannot check them.
std::string fmt_text(const char* fmt, auto... values) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, values...);
  return buf;
}

// The %llu conversion needs exactly this type, and uint64_t is unsigned long on some platforms.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

int stats_main(const Args& args) {
  std::uint64_t ctx = 0;
  if (auto v = args.get("--ctx")) ctx = parse_u64("--ctx", *v);
  std::optional<Codes> codes;
  std::optional<Compressor> compressor;
  if (auto path = args.get("--codes")) {
    codes = load_codes(*path);
    compressor.emplace(*codes);
  }
  // The presence of a codes file alone decides between facts and readings for the rest of the run.
  const bool facts = codes.has_value();

  LineReader reader("stats", args.files);
  Reporter report("stats");
  std::vector<Line> lines;
  // Everything is read before sending, so reading and parsing stay out of the send time, and
  // bytes_read below covers the whole input.
  for (Line line; reader.next(line);) lines.push_back(std::move(line));
  const std::uint64_t bytes_in = reader.bytes_read();
  if (!facts) {
    for (const Line& l : lines) {
      // The first non-empty line settles the question; later lines are not examined.
      if (l.text.empty()) continue;
      if (l.text.starts_with('{')) {
        throw UsageError("the input looks like facts (JSON lines); give --codes FILE");
      }
      break;
    }
  }

  std::vector<Item> items;
  std::uint64_t compact_bytes = 0;
  simdjson::dom::parser parser;
  std::string error;
  for (const Line& l : lines) {
    if (l.text.empty()) continue;
    Item item;
    item.line = &l;
    if (!facts) {
      item.text = l.text;
    } else {
      item.fact = parse_fact(parser, l.text, error);
      if (!item.fact) {
        report.line_error(l, error);
        // A rejected line gets no Item, so it is missing from the packet and throughput figures
        // but counts as a failed line.
        continue;
      }
      const auto text = compressor->compress(fact_record(*item.fact));
      if (!text) {
        report.line_error(l, "the compressor rejected the fact");
        continue;
      }
      item.text = *text;
      compact_bytes += text->size();
    }
    items.push_back(std::move(item));
  }

  // The total is twice the item count because an item advances the bar once when sent and once
  // when checked.
  Progress progress(args.has("--progress") || ::isatty(STDERR_FILENO) == 1, 2 * items.size());
  std::size_t done = 0;
  const auto start = Clock::now();
  if (facts) {
    std::vector<Item*> all;
    // These pointers stay valid because items no longer grows after this point.
    for (auto& it : items) all.push_back(&it);
    send_facts(all, *compressor, ctx, progress, done);
  } else {
    const SendOptions opt{ctx, false, std::nullopt, std::nullopt};
    for (auto& it : items) {
      SendResult r = send_reading(opt, it.text);
      it.packet = std::move(r.packet);
      it.failure = std::move(r.reason);
      progress.update(++done);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Tally full, heartbeat, difference, wire;
  // A separate context makes the receiver learn templates from the packets, not from what the
  // sender already holds.
  const std::uint64_t receiver = other_context(ctx);
  std::uint64_t round_trip_ok = 0, differences = 0;
  CompareOptions compare;
  if (facts) {
    compare.ignore_units = true;
    // Half a unit of the fourth decimal place, 0.00005, is the largest rounding error to expect;
    // the tiny factor keeps exact halves from failing through floating-point noise.
    compare.absolute_tolerance = 0.5 / 10000 * (1 + 1e-9);
    compare.relative_tolerance = 1e-12;
  }
  for (auto& it : items) {
    progress.update(++done);
    // Items without a packet are reported here and stay out of the tallies, so the round trip
    // figure is out of the packets sent.
    if (it.packet.empty()) {
      report.line_error(*it.line, it.failure);
      continue;
    }
    // packet[0] exists because empty packets were skipped above. The command byte is normalized
    // before the comparison, and whatever is neither full nor heartbeat counts as a difference
    // packet.
    const auto cmd = lx_cmd_normalize_data(static_cast<std::uint8_t>(it.packet[0]));
    Tally& kind = cmd == CMD_FULL ? full : cmd == CMD_HEARTBEAT ? heartbeat : difference;
    ++kind.count;
    kind.bytes += it.packet.size();
    ++wire.count;
    wire.bytes += it.packet.size();

    const ReceiveResult r = receive_packet(receiver, std::nullopt, base64_encode(it.packet));
    std::string diff;
    if (!r.ok()) {
      diff = "receiving failed: " + r.error;
    } else if (facts) {
      diff = compare_reply(expected_for_fact(*it.fact, *codes), r.json, compare);
    } else {
      const std::string_view text = it.text;
      const std::size_t semi = text.find(';');
      // Drops the source prefix before decoding: "7;D1.1" becomes "D1.1", and a text without a
      // semicolon is used whole.
      const auto fact_text = semi == std::string_view::npos ? text : text.substr(semi + 1);
      diff = compare_reply(decode_compact(fact_text), r.json, compare);
    }
    if (diff.empty()) {
      // The counter in the other branch goes on after ten, so the summary below can tell how many
      // were not printed.
      ++round_trip_ok;
    } else if (++differences <= 10) {
      std::cerr << "tessel stats: " << it.line->file << ':' << it.line->number
                << ": round trip: " << diff << '\n';
    }
  }
  // Must come before the summary and the report, which would otherwise land on the same terminal
  // line as the bar.
  progress.finish();
  if (differences > 10) {
    std::cerr << "tessel stats: " << differences - 10 << " more round-trip differences\n";
  }

  std::cout << "input:            " << (facts ? "facts" : "readings") << '\n'
            << "lines in:         " << lines.size() << '\n'
            << "bytes in:         " << bytes_in << '\n';
  if (facts) std::cout << "compact bytes:    " << compact_bytes << '\n';
  std::cout << "packets:          " << wire.count << '\n';
  for (const auto& [name, t] : {std::pair{"full:", full}, std::pair{"heartbeat:", heartbeat},
                                std::pair{"difference:", difference}}) {
    std::cout << fmt_text("  %-15s %llu packets, %llu bytes\n", name, ull(t.count), ull(t.bytes));
  }
  // Ratio and throughput print n/a rather than divide by zero. With 3000 bytes in and 1000 on the
  // wire the ratio is 3.00.
  std::cout << "failed lines:     " << report.failures() << '\n'
            << "bytes on wire:    " << wire.bytes << '\n'
            << "ratio:            "
            << (wire.bytes > 0 ? fmt_text("%.2f", static_cast<double>(bytes_in) / wire.bytes)
                               : "n/a")
            << '\n'
            << "send time:        " << fmt_text("%.3f s", seconds) << '\n'
            << "throughput:       "
            << (seconds > 0 ? fmt_text("%.0f readings/s, %.2f MB/s", items.size() / seconds,
                                       bytes_in / seconds / 1e6)
                            : "n/a")
            << '\n'
            << "round trip:       " << round_trip_ok << '/' << wire.count << " ok\n";
  return report.failures() > 0 || differences > 0 || reader.open_failures() > 0 ? EXIT_LINES_FAILED
                                                                                : EXIT_OK;
}

}  // namespace

int cmd_stats(const std::vector<std::string>& args) {
  return run_command("stats", HELP, {{"--codes", true}, {"--ctx", true}, {"--progress", false}},
                     args, stats_main);
}

}  // namespace tessel
