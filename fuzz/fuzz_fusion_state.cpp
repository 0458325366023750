// Runs a series of seed, apply, receive and free operations on fusion-state
// handles and checks every result against a model of the template state,
// the encoder and the decoder kept here.
//
// Three handles receive the same operations: the first with a null `out`,
// the second with a buffer of exactly the reply's length, the third with
// one byte less. All three must agree with the model: the first and third
// give the negated length and write nothing, the second gives the length and
// the model's bytes. Freed handles must answer every call with 0.
//
// Input: a series of operations, each one byte of operation code, then for
// the raw forms a 2-byte big-endian record length and that many record
// bytes (cut short at the end of the input). The compact forms build a well
// formed record from fewer bytes, so that the fuzzer reaches deep states
// quickly; the raw forms exercise the record readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

constexpr std::uint32_t FIRST_TID = 24;
constexpr std::uint32_t LAST_TID = 0xFFFFFFFF;
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;
constexpr std::size_t MAX_DIFF_POSITIONS = 128;
constexpr std::size_t MAX_DIFF_VALUE_LEN = 255;
constexpr unsigned char SENTINEL = 0xA5;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

using Values = std::vector<std::string>;

struct Source {
  std::map<std::string, std::uint32_t> sig_to_tid;
  std::map<std::uint32_t, std::string> tid_to_sig;
  std::map<std::uint32_t, Values> tid_to_vals;
  std::uint32_t next_tid = FIRST_TID;
};

// The id stands for this signature only: one it held before stops mapping
// to it.
void bind(Source& src, const std::string& sig, std::uint32_t tid) {
  if (auto held = src.tid_to_sig.find(tid); held != src.tid_to_sig.end()) {
    if (auto old = src.sig_to_tid.find(held->second);
        old != src.sig_to_tid.end() && old->second == tid) {
      src.sig_to_tid.erase(old);
    }
  }
  src.sig_to_tid[sig] = tid;
  src.tid_to_sig[tid] = sig;
}

class Model {
 public:
  // Expected reply of each call; nullopt for result 0.
  std::optional<std::string> seed(std::string_view rec);
  std::optional<std::string> apply(std::string_view rec);
  std::optional<std::string> receive(std::string_view rec);
  void clear() { sources_.clear(); }

 private:
  std::map<std::uint32_t, Source> sources_;
};

lx::ByteReader reader_of(std::string_view rec) {
  return lx::ByteReader(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size());
}

std::optional<std::string> Model::seed(std::string_view rec) {
  lx::ByteReader rd = reader_of(rec);
  const std::uint32_t aid = rd.u32();
  const std::uint32_t count = rd.u32();
  Source src;
  std::uint32_t max_tid = 0;
  for (std::uint32_t t = 0; t < count && rd.ok(); ++t) {
    const std::uint32_t tid = rd.u32();
    const std::string sig(rd.lv32());
    const std::uint32_t nvals = rd.u32();
    Values vals;
    for (std::uint32_t i = 0; i < nvals && rd.ok(); ++i) vals.emplace_back(rd.lv32());
    if (!rd.ok()) break;
    bind(src, sig, tid);
    src.tid_to_vals[tid] = std::move(vals);
    max_tid = std::max(max_tid, tid);
  }
  if (!rd.done()) return std::nullopt;
  src.next_tid = count == 0 ? 1 : (max_tid == LAST_TID ? LAST_TID : max_tid + 1);
  sources_[aid] = std::move(src);
  return std::string();  // a seed reply is its truth value, not bytes
}

std::string frame(std::uint8_t cmd, std::uint32_t tid, std::uint8_t flags,
                  std::string_view payload) {
  std::string f(1, static_cast<char>(cmd));
  lx::append_be32(f, tid);
  f.push_back(static_cast<char>(flags));
  lx::append_be32(f, static_cast<std::uint32_t>(payload.size()));
  f += payload;
  return f;
}

std::optional<std::string> Model::apply(std::string_view rec) {
  if (rec.size() < 9) return std::nullopt;
  lx::ByteReader rd = reader_of(rec);
  const std::uint32_t aid = rd.u32();
  const bool force_full = rd.u8() != 0;
  const std::string sig(rd.lv32());
  const std::uint32_t n = rd.u32();
  Values vals;
  for (std::uint32_t i = 0; i < n && rd.ok(); ++i) vals.emplace_back(rd.lv32());
  if (!rd.done()) return std::nullopt;

  // A slot byte beyond the values is reading text no receiver could place.
  if (static_cast<std::size_t>(std::count(sig.begin(), sig.end(), '\x01')) > vals.size()) {
    return std::nullopt;
  }

  auto [it, created] = sources_.try_emplace(aid);
  Source& src = it->second;
  std::uint32_t tid;
  std::uint8_t is_new = 0;
  if (auto found = src.sig_to_tid.find(sig); found != src.sig_to_tid.end()) {
    tid = found->second;
  } else {
    tid = src.next_tid;
    if (src.next_tid != LAST_TID) ++src.next_tid;
    bind(src, sig, tid);
    is_new = 1;
  }
  const bool had_values = src.tid_to_vals.count(tid) != 0;
  Values& stored = src.tid_to_vals[tid];

  // New templates and forced frames travel whole; so do values the state
  // lacks and changes a difference cannot carry.
  if (force_full || is_new) {
    const bool same = stored == vals;
    stored = vals;
    return frame(CMD_FULL, tid, (same ? 4 : 6) | is_new, {});
  }
  if (!had_values || stored.size() != vals.size()) {
    stored = vals;
    return frame(CMD_FULL, tid, 6, {});
  }

  std::vector<std::size_t> changed;
  bool too_long = false;
  for (std::size_t k = 0; k < vals.size(); ++k) {
    if (stored[k] == vals[k]) continue;
    changed.push_back(k);
    too_long = too_long || vals[k].size() > MAX_DIFF_VALUE_LEN;
  }
  if (changed.empty()) return frame(CMD_HEARTBEAT, tid, 0, {});
  if (vals.size() > MAX_DIFF_POSITIONS || too_long) {
    stored = vals;
    return frame(CMD_FULL, tid, 6, {});
  }

  const std::size_t mask_len = (vals.size() + 7) / 8;
  std::string payload(mask_len, '\0');
  for (std::size_t k : changed) {
    payload[mask_len - 1 - k / 8] |= static_cast<char>(1u << (k % 8));
  }
  for (std::size_t k : changed) {
    payload.push_back(static_cast<char>(vals[k].size()));
    payload += vals[k];
    stored[k] = vals[k];
  }
  return frame(CMD_DIFF, tid, 2, payload);
}

std::optional<std::string> Model::receive(std::string_view rec) {
  if (rec.size() < 9) return std::nullopt;
  lx::ByteReader rd = reader_of(rec);
  const std::uint32_t aid = rd.u32();
  const std::uint8_t cmd = rd.u8();
  const std::uint32_t tid = rd.u32();
  const std::string_view ts = rd.lv32();
  const std::string_view payload = rd.lv32();
  if (!rd.done()) return std::nullopt;

  auto src = sources_.find(aid);
  if (src == sources_.end()) return std::nullopt;
  auto sig = src->second.tid_to_sig.find(tid);
  if (sig == src->second.tid_to_sig.end()) return std::nullopt;
  auto vals_it = src->second.tid_to_vals.find(tid);
  if (vals_it == src->second.tid_to_vals.end()) return std::nullopt;
  Values& vals = vals_it->second;

  if (cmd == CMD_DIFF) {
    // Templates of more than 128 values take a 16-byte mask for positions
    // 0 to 127.
    const std::size_t c = std::min(vals.size(), MAX_DIFF_POSITIONS);
    const std::size_t m = (c + 7) / 8;
    if (payload.size() < m) return std::nullopt;
    std::map<std::size_t, std::string> updates;
    std::size_t cur = m;
    for (std::size_t k = 0; k < c; ++k) {
      const auto mask_byte = static_cast<unsigned char>(payload[m - 1 - k / 8]);
      if (!(mask_byte >> (k % 8) & 1)) continue;
      if (cur >= payload.size()) return std::nullopt;
      const std::size_t len = static_cast<unsigned char>(payload[cur]);
      if (cur + 1 + len > payload.size()) return std::nullopt;
      updates[k] = std::string(payload.substr(cur + 1, len));
      cur += 1 + len;
    }
    for (auto& [k, v] : updates) vals[k] = std::move(v);
  } else if (cmd != CMD_HEARTBEAT) {
    return std::nullopt;
  }

  // Each slot of the signature takes the value of its position; the
  // signature must hold exactly one slot per value.
  const std::string& pattern = sig->second;
  const std::size_t at = pattern.find("{TS}");
  if (at == std::string::npos) return std::nullopt;
  if (static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '\x01')) != vals.size()) {
    return std::nullopt;
  }
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i == at) {
      text += ts;
      i += 3;
    } else if (pattern[i] == '\x01') {
      text += vals[next++];
    } else {
      text += pattern[i];
    }
  }
  return text;
}

// ---- Input reading ---------------------------------------------------------

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::string_view take(std::size_t len) {
    len = std::min(len, n_);
    std::string_view s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::string_view record() {
    const std::size_t hi = u8();
    return take(hi << 8 | u8());
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Signatures of the compact forms: with and without slots and placeholder,
// and a slot-less signature with more slots than most value lists.
constexpr std::string_view SIGS[] = {
    "D.{TS}|k>\x01:\x01|",
    "D.{TS}|a>\x01:\x01|b>\x01:\x01|c>\x01:\x01|d>\x01:\x01|e>\x01:\x01|",
    "",
    "X.{TS}|L|",
    "no placeholder \x01\x01",
    "{TS}\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01",
};
constexpr std::size_t NSIGS = sizeof SIGS / sizeof SIGS[0];

void put_lv(std::string& r, std::string_view s) {
  lx::append_be32(r, static_cast<std::uint32_t>(s.size()));
  r += s;
}

// aid (1 byte), force_full (1), signature choice (1), value count (1), then
// per value a length byte and its bytes; a length byte above 250 stands for
// a long value of 'v's around the 255-byte limit of a difference entry.
std::string compact_apply(Input& in) {
  std::string r;
  lx::append_be32(r, in.u8() % 4);
  r.push_back(static_cast<char>(in.u8() % 2));
  put_lv(r, SIGS[in.u8() % NSIGS]);
  std::size_t count = in.u8();
  count = count < 200 ? count % 24 : 120 + count % 20;
  lx::append_be32(r, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    static constexpr std::size_t LONG[] = {254, 255, 256, 257, 300};
    const std::size_t b = in.u8();
    if (b > 250)
      put_lv(r, std::string(LONG[b - 251], 'v'));
    else
      put_lv(r, in.take(b % 8));
  }
  return r;
}

// aid (1 byte), cmd choice (1), tid (1), timestamp length (1) and bytes,
// payload length (1) and bytes.
std::string compact_receive(Input& in) {
  static constexpr std::uint8_t CMDS[] = {CMD_HEARTBEAT, CMD_DIFF, CMD_HEARTBEAT + 1, CMD_DIFF + 1,
                                          CMD_FULL};
  std::string r;
  lx::append_be32(r, in.u8() % 4);
  r.push_back(static_cast<char>(CMDS[in.u8() % sizeof CMDS]));
  lx::append_be32(r, in.u8());
  put_lv(r, in.take(in.u8() % 12));
  put_lv(r, in.take(in.u8()));
  return r;
}

// aid (1 byte), template count (1), then per template: tid (1), signature
// choice (1), value count (1) and per value a length byte and bytes.
std::string compact_seed(Input& in) {
  std::string r;
  lx::append_be32(r, in.u8() % 4);
  const std::size_t templates = in.u8() % 4;
  lx::append_be32(r, static_cast<std::uint32_t>(templates));
  for (std::size_t t = 0; t < templates; ++t) {
    const std::uint8_t tid = in.u8();
    lx::append_be32(r, tid == 255 ? LAST_TID : tid);
    put_lv(r, SIGS[in.u8() % NSIGS]);
    const std::size_t count = in.u8() % 24;
    lx::append_be32(r, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) put_lv(r, in.take(in.u8() % 8));
  }
  return r;
}

// ---- Handles ---------------------------------------------------------------

std::uint64_t last_handle = 0;

std::uint64_t create() {
  const std::uint64_t h = lx_fusion_state_create_v1();
  check(h >= 1000000);
  check(h > last_handle);
  last_handle = h;
  return h;
}

using ByteCall = int32_t (*)(std::uint64_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                             std::size_t);

struct Trio {
  std::uint64_t probe, exact, short_by_one;
};

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A record copied to the heap at its exact size, so that any read past it is
// reported; an empty record is passed as a null pointer.
class HeapCopy {
 public:
  explicit HeapCopy(std::string_view rec) {
    if (rec.empty()) return;
    buf_.reset(new std::uint8_t[rec.size()]);
    std::memcpy(buf_.get(), rec.data(), rec.size());
  }
  const std::uint8_t* data() const { return buf_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
};

// A heap buffer of exactly `n` bytes (one when `n` is 0, so that the
// pointer is not null), filled with SENTINEL: writes past it are reported.
std::unique_ptr<std::uint8_t[]> sentinel_buffer(std::size_t n) {
  std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[n ? n : 1]);
  std::memset(b.get(), SENTINEL, n ? n : 1);
  return b;
}

bool untouched(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < (n ? n : 1); ++i)
    if (b[i] != SENTINEL) return false;
  return true;
}

// One byte-reply call on each of the three handles, checked against the
// model's reply.
void call_all(const Trio& h, ByteCall call, std::string_view rec,
              const std::optional<std::string>& want) {
  const HeapCopy in(rec);
  const std::uint8_t* p = in.data();
  const std::size_t n = want ? want->size() : 0;
  const auto neg = -static_cast<int32_t>(n);
  // A sending call whose frame did not reach the caller makes the source's
  // next frames full, so the handles asked with a null or short buffer may
  // announce a full frame where the model sends another: without a buffer
  // they still deliver nothing.
  const bool sending = call == lx_fusion_state_apply_v1;
  const auto announced = [&](int32_t rc) { return sending && n ? rc < 0 : rc == neg; };

  check(announced(call(h.probe, p, rec.size(), nullptr, 0)));

  const auto exact = sentinel_buffer(n);
  check(call(h.exact, p, rec.size(), exact.get(), n) == static_cast<int32_t>(n));
  check(n == 0 ? untouched(exact.get(), 0) : std::memcmp(exact.get(), want->data(), n) == 0);

  // With no reply there is no shorter buffer; a roomy one must stay as it was.
  const std::size_t short_cap = n ? n - 1 : 4;
  const auto shorter = sentinel_buffer(short_cap);
  const int32_t short_rc = call(h.short_by_one, p, rec.size(), shorter.get(), short_cap);
  if (sending && n && short_rc > 0) {
    // Such a full frame may be shorter than the model's and fit.
    check(static_cast<std::size_t>(short_rc) <= short_cap && shorter[0] == CMD_FULL);
  } else {
    check(announced(short_rc));
    check(untouched(shorter.get(), short_cap));
  }
}

void seed_all(const Trio& h, std::string_view rec, Model& model) {
  const HeapCopy in(rec);
  const std::uint8_t* p = in.data();
  const int32_t want = rec.empty() ? 0 : model.seed(rec).has_value();
  for (std::uint64_t handle : {h.probe, h.exact, h.short_by_one})
    check(lx_fusion_state_seed_v1(handle, p, rec.size()) == want);
}

void check_dead(std::uint64_t h, std::string_view any_rec) {
  std::uint8_t out[64];
  const std::uint8_t* p = bytes_of(any_rec);
  const std::size_t n = any_rec.size();
  check(lx_fusion_state_apply_v1(h, p, n, out, sizeof out) == 0);
  check(lx_fusion_state_receive_apply_v1(h, p, n, out, sizeof out) == 0);
  check(lx_fusion_state_seed_v1(h, p, n) == 0);
  check(lx_fusion_state_free_v1(h) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Model model;
  Trio h{create(), create(), create()};
  std::string last_apply;

  while (!in.empty()) {
    switch (in.u8() % 8) {
      case 0:
        seed_all(h, in.record(), model);
        break;
      case 1: {
        const std::string_view rec = in.record();
        call_all(h, lx_fusion_state_apply_v1, rec, model.apply(rec));
        break;
      }
      case 2: {
        const std::string_view rec = in.record();
        call_all(h, lx_fusion_state_receive_apply_v1, rec, model.receive(rec));
        break;
      }
      case 3: {
        const Trio old = h;
        for (std::uint64_t x : {old.probe, old.exact, old.short_by_one})
          check(lx_fusion_state_free_v1(x) == 1);
        for (std::uint64_t x : {old.probe, old.exact, old.short_by_one}) check_dead(x, last_apply);
        h = Trio{create(), create(), create()};
        model.clear();
        break;
      }
      case 4:
        seed_all(h, compact_seed(in), model);
        break;
      case 5:
      case 6: {
        last_apply = compact_apply(in);
        call_all(h, lx_fusion_state_apply_v1, last_apply, model.apply(last_apply));
        break;
      }
      case 7: {
        const std::string rec = compact_receive(in);
        call_all(h, lx_fusion_state_receive_apply_v1, rec, model.receive(rec));
        break;
      }
    }
  }

  check_dead(0, last_apply);
  for (std::uint64_t x : {h.probe, h.exact, h.short_by_one}) check(lx_fusion_state_free_v1(x) == 1);
  return 0;
}
