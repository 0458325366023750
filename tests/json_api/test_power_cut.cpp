// Power cuts through the registry's file seam: every write, rename and
// directory change not yet flushed may be lost at a random point. The
// sender and the receiver each have a disk of their own; a cut on one
// restarts that side from what its disk kept (a new process: new context,
// no memory of its own saves). Readings a receiver answers must be exact:
// always on the sending side, and on the receiving side too when saves are
// durable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "registry/registry_internal.h"
#include "tests/support/fusion_calls.h"
#include "tests/support/temp_dir.h"
#include "wire/base64.h"

namespace {

namespace fs = std::filesystem;
namespace rd = lx::registry_detail;
using lx_test::exact_fact;
using lx_test::is_packet;
using lx_test::receive_packet;
using lx_test::send_reading;
using lx_test::without_meta;

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fd_path(int fd) {
  char link[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// One machine's disk below `root`: what survives a cut, and what is only in
// the page cache. Data reaches the disk when its file is flushed; a rename
// when its directory is. At a cut, a random prefix of the unflushed
// renames survives too (the system writes back in order, at any time),
// those of unflushed files with their data or empty.
class Disk {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}
  bool owns(const std::string& path) const { return path.starts_with(root_ + "/"); }

  // False once the cut came: the caller's process is dead.
  bool alive() const { return ops_left_ != 0; }
  void arm(std::uint64_t ops) { ops_left_ = ops; }
  bool tick() {
    if (ops_left_ > 0) --ops_left_;
    return alive();
  }

  void flushed_file(const std::string& path) { flushed_.insert(path); }
  void renamed(const std::string& from, const std::string& to) {
    pending_.push_back({to, read_file(to), flushed_.count(from) > 0});
  }
  void flushed_dir(const std::string& dir) {
    std::vector<Op> rest;
    for (Op& op : pending_) {
      if (op.path.substr(0, op.path.rfind('/')) == dir) {
        durable_[op.path] = op.data_flushed ? op.content : std::string();
      } else {
        rest.push_back(std::move(op));
      }
    }
    pending_ = std::move(rest);
  }

  // The disk after the cut, written out as the restarted side finds it.
  void cut(std::mt19937_64& rng) {
    const std::size_t survive = rng() % (pending_.size() + 1);
    for (std::size_t i = 0; i < survive; ++i) {
      const Op& op = pending_[i];
      durable_[op.path] = op.data_flushed || rng() % 2 ? op.content : std::string();
    }
    pending_.clear();
    flushed_.clear();
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : durable_) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    ops_left_ = -1;
  }

 private:
  struct Op {
    std::string path, content;
    bool data_flushed;
  };
  std::string root_;
  std::map<std::string, std::string> durable_;
  std::vector<Op> pending_;
  std::set<std::string> flushed_;
  std::int64_t ops_left_ = -1;  // -1: no cut armed
};

std::vector<Disk*> g_disks;

Disk* disk_of(const std::string& path) {
  for (Disk* d : g_disks) {
    if (d->owns(path)) return d;
  }
  return nullptr;
}

int model_fsync(int fd) {
  const std::string path = fd_path(fd);
  Disk* d = disk_of(path);
  if (d == nullptr || !d->tick()) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    d->flushed_dir(path);
  } else {
    d->flushed_file(path);
  }
  return 0;
}

int model_rename(int dir, const char* from, const char* to) {
  if (::renameat(dir, from, dir, to) != 0) return -1;
  const std::string at = fd_path(dir) + "/";
  Disk* d = disk_of(at + to);
  if (d != nullptr && d->tick()) d->renamed(at + from, at + to);
  return 0;
}

struct Seams {
  Seams() : saved_rename(rd::rename_fn) {
    rd::fsync_fn = model_fsync;
    rd::rename_fn = model_rename;
  }
  ~Seams() {
    rd::fsync_fn = ::fsync;
    rd::rename_fn = saved_rename;
    g_disks.clear();
  }
  const rd::RenameFn saved_rename;
};

// Readings of two sources with two templates each, values from a small
// range so that heartbeats are common.
std::string next_reading(std::mt19937_64& rng, std::uint64_t& clock) {
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  const std::uint64_t ms = 1'700'000'000'000 + 1000 * clock++;
  for (int i = 0; i < 6; ++i) ts[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  std::string token;
  lx::b64url_encode(ts, sizeof ts, token);
  const std::string aid = rng() % 2 ? "7" : "8";
  const auto v = [&] { return std::to_string(rng() % 3); };
  if (rng() % 2) return aid + ";D.S." + token + "|k>a:" + v() + "|";
  return aid + ";E.S." + token + "|k>b:" + v() + "|q>c:" + v() + "|";
}

struct Outcome {
  int answered = 0, wrong = 0, refused = 0, cuts = 0;
};

enum class Side { Sender, Receiver, Both };

Outcome run_with_cuts(bool durable, const std::vector<Side>& sides, std::uint64_t seed) {
  // What reaches the disk is the model's business: memory is fast enough.
  const lx_test::TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                          : fs::temp_directory_path());
  const std::string tx = dir.str() + "/tx", rx = dir.str() + "/rx";
  Disk sender_disk(tx), receiver_disk(rx);
  const Seams seams;
  g_disks = {&sender_disk, &receiver_disk};
  const std::string sync = durable ? R"(,"registry_sync":true)" : "";
  const std::string send_extra = R"(,"registry_root":")" + tx + "\"" + sync;
  const std::string receive_extra = R"(,"registry_root":")" + rx + "\"" + sync;
  static std::uint64_t next_ctx = 72'000;
  const std::uint64_t oracle_send = next_ctx++, oracle_receive = next_ctx++;
  std::uint64_t sender = next_ctx++, receiver = next_ctx++;

  std::mt19937_64 rng(seed);
  std::uint64_t clock = 0;
  Outcome out;
  std::size_t next_side = 0;
  for (int step = 0; step < 1000; ++step) {
    if (sender_disk.alive() && receiver_disk.alive() && rng() % 25 == 0) {
      const Side side = sides[next_side++ % sides.size()];
      const std::uint64_t after = 1 + rng() % 6;
      if (side != Side::Receiver) sender_disk.arm(after);
      if (side != Side::Sender) receiver_disk.arm(after);
    }
    const std::string reading = next_reading(rng, clock);
    const std::string packet = send_reading(sender, reading, send_extra);
    EXPECT_TRUE(is_packet(packet)) << packet;
    const bool sent = sender_disk.alive();  // else the process died in the call
    std::string reply;
    if (sent) {
      reply = receive_packet(receiver, packet, receive_extra);
      if (!receiver_disk.alive()) {
        // Delivered again to the restarted receiver, as a broker would.
        receiver_disk.cut(rng);
        receiver = next_ctx++;
        rd::forget_saved_files();
        ++out.cuts;
        reply = receive_packet(receiver, packet, receive_extra);
      }
    }
    if (!sender_disk.alive()) {
      sender_disk.cut(rng);
      sender = next_ctx++;
      rd::forget_saved_files();
      ++out.cuts;
    }
    if (!sent) continue;
    if (reply.find(R"("error")") != std::string::npos) {
      ++out.refused;
      continue;
    }
    ++out.answered;
    if (without_meta(reply) != exact_fact(reading, oracle_send, oracle_receive)) ++out.wrong;
  }
  return out;
}

TEST(PowerCut, DurableSavesKeepBothSidesExact) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Outcome o = run_with_cuts(true, {Side::Sender, Side::Receiver, Side::Both}, seed);
    EXPECT_GT(o.cuts, 20);
    EXPECT_EQ(o.wrong, 0);
    EXPECT_EQ(o.refused, 0);
  }
}

// Without durable saves a restarted sender still never makes a receiver
// rebuild a wrong reading: the files it loads are not its own saves, so it
// sends each template whole first.
TEST(PowerCut, PlainSavesKeepTheSenderSideExact) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Outcome o = run_with_cuts(false, {Side::Sender}, seed);
    EXPECT_GT(o.cuts, 20);
    EXPECT_EQ(o.wrong, 0);
    EXPECT_EQ(o.refused, 0);
  }
}

// What the durable saves are for: a receiver restarted from a file that
// lost its latest saves rebuilds the next heartbeats with old values.
TEST(PowerCut, PlainSavesLeaveARestartedReceiverWrong) {
  int wrong = 0;
  for (const std::uint64_t seed : {1u, 2u, 3u})
    wrong += run_with_cuts(false, {Side::Receiver}, seed).wrong;
  EXPECT_GT(wrong, 0);
}

}  // namespace
