// Power cuts through the registry's file seam. The sender and the receiver
// each have a disk of their own, modelled as a disk behaves: a file's data
// is on the disk once the file is flushed, a directory's entries (new
// files, renames, removals, new directories) once the directory is
// flushed, and the system writes either back at any time of its own. At a
// cut, what was not on the disk is lost: entries, directories with all
// below them, and data, which may come back whole, empty, cut short or as
// garbage. The cut comes at any write, directory made, rename or flush; a
// flush may also fail. The side that lost power restarts on what its disk
// kept: a new boot, a new process (new context, no memory of its saves).
//
// Whatever the saves, a receiver answers no wrong reading: it rebuilds the
// reading sent, or refuses it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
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

std::string parent_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// One machine's disk below `root`. The files below it are what its system
// shows (the page cache); `durable_` is what is on the disk.
class Disk {
 public:
  Disk(std::string root, std::mt19937_64& rng) : root_(std::move(root)), rng_(rng) {
    durable_[root_] = Node{true, {}, 0};
  }
  bool owns(const std::string& path) const {
    return path == root_ || path.starts_with(root_ + "/");
  }

  // False once the cut came: the process on this disk is dead.
  bool alive() const { return ops_left_ != 0; }
  void arm(std::uint64_t ops) { ops_left_ = static_cast<std::int64_t>(ops); }
  void disarm() { ops_left_ = -1; }
  // One operation of the process; false when the cut comes before it. The
  // system writes something back now and then.
  bool tick() {
    if (ops_left_ == 0) return false;
    if (ops_left_ > 0 && --ops_left_ == 0) {
      // The last write-backs before the power went; what the process does
      // after this moment reaches no disk.
      for (const std::string& dir : real_dirs()) {
        if (rng_() % 2) flushed_dir(dir);
      }
      return false;
    }
    if (rng_() % 8 == 0) write_back_some_directory();
    return true;
  }
  bool sync_fails() { return fail_one_in_ != 0 && rng_() % fail_one_in_ == 0; }
  void set_sync_failures(unsigned one_in) { fail_one_in_ = one_in; }

  void flushed_file(int fd, const std::string& path) {
    struct stat st {};
    ::fstat(fd, &st);
    flushed_data_[st.st_ino] = read_file(path);
  }
  // The directory's entries as they are now reach the disk.
  void flushed_dir(const std::string& dir) {
    if (!fs::is_directory(dir)) return;
    for (auto it = durable_.begin(); it != durable_.end();) {
      const bool below = it->first.size() > dir.size() && it->first.starts_with(dir + "/");
      if (below && parent_of(it->first) == dir && !fs::exists(it->first)) {
        const std::string gone = it->first;
        it = durable_.erase(it);
        // Its subtree is unreachable from now on.
        for (auto sub = durable_.begin(); sub != durable_.end();) {
          sub = sub->first.starts_with(gone + "/") ? durable_.erase(sub) : std::next(sub);
        }
      } else {
        ++it;
      }
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string p = entry.path().string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      durable_[p] = S_ISDIR(st.st_mode) ? Node{true, {}, 0} : Node{false, read_file(p), st.st_ino};
    }
  }

  // The disk after the cut, written out as the restarted side finds it.
  void cut() {
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
    for (const auto& [path, node] : durable_) {
      if (!reachable(path)) continue;
      if (node.dir) {
        dirs.push_back(path);
      } else {
        const auto flushed = flushed_data_.find(node.ino);
        files[path] = flushed != flushed_data_.end() && flushed->second == node.content
                          ? node.content
                          : unflushed(node.content);
      }
    }
    fs::remove_all(root_);
    for (const std::string& d : dirs) fs::create_directories(d);
    for (const auto& [path, content] : files) std::ofstream(path, std::ios::binary) << content;
    // What is on the disk now is all there is.
    durable_.clear();
    flushed_data_.clear();
    for (const std::string& d : dirs) durable_[d] = Node{true, {}, 0};
    for (const auto& [path, content] : files) flushed_dir(parent_of(path));
    for (const auto& [path, content] : files) flushed_data_[inode(path)] = content;
    ops_left_ = -1;
  }

  // Temporary files of saves below the root.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

 private:
  struct Node {
    bool dir;
    std::string content;  // as the entry was written back
    ino_t ino;
  };

  static ino_t inode(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }

  std::vector<std::string> real_dirs() const {
    std::vector<std::string> out{root_};
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }

  void write_back_some_directory() {
    const std::vector<std::string> dirs = real_dirs();
    flushed_dir(dirs[rng_() % dirs.size()]);
  }

  bool reachable(const std::string& path) const {
    for (std::string p = parent_of(path); p.size() >= root_.size(); p = parent_of(p)) {
      const auto it = durable_.find(p);
      if (it == durable_.end() || !it->second.dir) return false;
      if (p == root_) return true;
    }
    return path == root_;
  }

  // Data that was never flushed: any of what the system may have written.
  std::string unflushed(const std::string& content) {
    const std::size_t cut_at = content.empty() ? 0 : rng_() % content.size();
    std::string garbage(content.size() - cut_at, '\0');
    for (char& c : garbage) c = static_cast<char>(rng_());
    switch (rng_() % 5) {
      case 0:
        return content;
      case 1:
        return {};
      case 2:
        return content.substr(0, cut_at);
      case 3:
        return content.substr(0, cut_at) + garbage;
      default:
        return std::string(content.size(), '\0');
    }
  }

  std::string root_;
  std::mt19937_64& rng_;
  std::map<std::string, Node> durable_;
  std::map<ino_t, std::string> flushed_data_;
  std::int64_t ops_left_ = -1;  // -1: no cut armed
  unsigned fail_one_in_ = 0;
};

std::vector<Disk*> g_disks;

Disk* disk_of(const std::string& path) {
  for (Disk* d : g_disks) {
    if (d->owns(path)) return d;
  }
  return nullptr;
}

// A dead process changes nothing more: its calls fail.
int model_fsync(int fd) {
  const std::string path = fd_path(fd);
  Disk* d = disk_of(path);
  if (d == nullptr) return 0;
  if (!d->tick() || d->sync_fails()) {
    errno = EIO;
    return -1;
  }
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    d->flushed_dir(path);
  } else {
    d->flushed_file(fd, path);
  }
  return 0;
}

// The path of `name` in the folder `dir` (AT_FDCWD: `name` is a path).
std::string path_in(int dir, const char* name) {
  return dir == AT_FDCWD ? fs::absolute(name).string() : fd_path(dir) + "/" + name;
}

int model_rename(int dir, const char* from, const char* to) {
  Disk* d = disk_of(path_in(dir, to));
  if (d != nullptr && !d->tick()) {
    errno = EIO;
    return -1;
  }
  return ::renameat(dir, from, dir, to);
}

int model_mkdir(int dir, const char* name, mode_t mode) {
  Disk* d = disk_of(path_in(dir, name));
  if (d != nullptr && !d->tick()) {
    errno = EIO;
    return -1;
  }
  return ::mkdirat(dir, name, mode);
}

// A cut in the middle of a write leaves part of it.
ssize_t model_write(int fd, const void* buf, std::size_t len) {
  Disk* d = disk_of(fd_path(fd));
  if (d != nullptr && !d->tick()) {
    if (::write(fd, buf, len / 2) < 0) return -1;
    errno = EIO;
    return -1;
  }
  return ::write(fd, buf, len);
}

struct Seams {
  Seams()
      : boot(rd::boot_id()),
        saved_rename(rd::rename_fn),
        saved_mkdir(rd::mkdir_fn) {
    rd::fsync_fn = model_fsync;
    rd::rename_fn = model_rename;
    rd::mkdir_fn = model_mkdir;
    rd::write_fn = model_write;
  }
  ~Seams() {
    rd::fsync_fn = ::fsync;
    rd::rename_fn = saved_rename;
    rd::mkdir_fn = saved_mkdir;
    rd::write_fn = ::write;
    rd::set_boot_id(boot);
    g_disks.clear();
  }
  const std::string boot;
  const rd::RenameFn saved_rename;
  const rd::MkdirFn saved_mkdir;
};

// A reading of source `aid`, template D (one sensor) or E (two), at the
// next second.
std::string reading_of(std::string_view aid, bool d, const std::string& v1, const std::string& v2,
                       std::uint64_t& clock) {
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  const std::uint64_t ms = 1'700'000'000'000 + 1000 * clock++;
  for (int i = 0; i < 6; ++i) ts[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  std::string token;
  lx::b64url_encode(ts, sizeof ts, token);
  if (d) return std::string(aid) + ";D.S." + token + "|k>a:" + v1 + "|";
  return std::string(aid) + ";E.S." + token + "|k>b:" + v1 + "|q>c:" + v2 + "|";
}

// Readings of two sources with two templates each, values from a small
// range so that heartbeats are common.
std::string next_reading(std::mt19937_64& rng, std::uint64_t& clock) {
  const char* aid = rng() % 2 ? "7" : "8";
  const bool d = rng() % 2;
  const std::string v1 = std::to_string(rng() % 3), v2 = std::to_string(rng() % 3);
  return reading_of(aid, d, v1, v2, clock);
}

enum class Side { Sender, Receiver, Both };

struct Setup {
  // Durable saves, up to `switch_at` when that is not 0; from then on the
  // other kind.
  bool durable = false;
  int switch_at = 0;
  std::vector<Side> sides{Side::Sender, Side::Receiver, Side::Both};
  unsigned sync_fails_one_in = 0;
};

struct Outcome {
  int answered = 0, wrong = 0, refused = 0, cuts = 0, not_sent = 0;
  // Refusals from the step on where every file is durable.
  int refused_durable = 0;
  std::size_t temporaries_left = 0;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.answered << " answered, " << o.wrong << " wrong, " << o.refused << " refused ("
            << o.refused_durable << " after every file was durable), " << o.not_sent
            << " not sent, " << o.cuts << " cuts";
}

constexpr int STEPS = 1000;

Outcome run_with_cuts(const Setup& setup, std::uint64_t seed) {
  // What reaches the disk is the model's business: memory is fast enough.
  const lx_test::TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                          : fs::temp_directory_path());
  const std::string tx = dir.str() + "/tx", rx = dir.str() + "/rx";
  fs::create_directories(tx);
  fs::create_directories(rx);
  std::mt19937_64 rng(seed);
  Disk sender_disk(tx, rng), receiver_disk(rx, rng);
  sender_disk.set_sync_failures(setup.sync_fails_one_in);
  receiver_disk.set_sync_failures(setup.sync_fails_one_in);
  const Seams seams;
  g_disks = {&sender_disk, &receiver_disk};
  // Every tenth packet of a template is full: a receiver that refuses a
  // template's heartbeats and differences learns it again.
  const auto extra = [&](const std::string& root, int step) {
    const bool durable = setup.durable != (setup.switch_at > 0 && step >= setup.switch_at);
    return R"(,"registry_root":")" + root + "\"" +
           (durable ? R"(,"registry_sync":true)" : "");
  };
  static std::uint64_t next_ctx = 72'000;
  static int next_boot = 0;
  const std::uint64_t oracle_send = next_ctx++, oracle_receive = next_ctx++;
  std::uint64_t sender = next_ctx++, receiver = next_ctx++;
  const auto restart = [&](Disk& disk, std::uint64_t& ctx, Outcome& out) {
    disk.cut();
    ctx = next_ctx++;
    rd::forget_saved_files();
    rd::set_boot_id("boot-" + std::to_string(++next_boot));
    ++out.cuts;
  };

  std::uint64_t clock = 0;
  Outcome out;
  std::size_t next_side = 0;
  // From this step on every file of the receiver was saved durably.
  const int durable_from = setup.switch_at == 0 ? 0 : setup.durable ? STEPS + 1 : setup.switch_at;
  const int all_durable_at = setup.durable && setup.switch_at == 0 ? 0
                             : durable_from > 0 && durable_from <= STEPS ? durable_from + 4
                                                                         : STEPS + 1;
  // Switched to durable saves: every template goes whole once, without a
  // cut, so that every file is saved anew.
  constexpr int RENEW_STEPS = 4;
  const auto renewing = [&](int step) {
    return durable_from > 0 && step >= durable_from && step < durable_from + RENEW_STEPS;
  };
  for (int step = 0; step < STEPS; ++step) {
    const bool renew = renewing(step);
    if (renew && step == durable_from) {
      sender_disk.disarm();
      receiver_disk.disarm();
    }
    if (!renew && sender_disk.alive() && receiver_disk.alive() && rng() % 25 == 0) {
      const Side side = setup.sides[next_side++ % setup.sides.size()];
      const std::uint64_t after = 1 + rng() % 12;
      if (side != Side::Receiver) sender_disk.arm(after);
      if (side != Side::Sender) receiver_disk.arm(after);
    }
    std::string reading = next_reading(rng, clock);
    std::string send_extra = extra(tx, step) + R"(,"refresh":10)";
    if (renew) {
      const int k = step - durable_from;
      reading = reading_of(k / 2 ? "8" : "7", k % 2, "1", "1", clock);
      send_extra += R"(,"strategy":"full")";
    }
    const std::string packet = send_reading(sender, reading, send_extra);
    const bool sent = sender_disk.alive() && is_packet(packet);
    if (sender_disk.alive() && !sent) {
      // A durable save failed: the call answered the failure, no packet.
      EXPECT_NE(packet.find("registry_save_failed"), std::string::npos) << packet;
      ++out.not_sent;
    }
    std::string reply;
    if (sent) {
      reply = receive_packet(receiver, packet, extra(rx, step));
      if (!receiver_disk.alive()) {
        // Delivered again to the restarted receiver, as a broker would.
        restart(receiver_disk, receiver, out);
        reply = receive_packet(receiver, packet, extra(rx, step));
      }
    }
    if (!sender_disk.alive()) restart(sender_disk, sender, out);
    if (!sent) continue;
    if (reply.find(R"("error")") != std::string::npos) {
      ++out.refused;
      if (step >= all_durable_at) ++out.refused_durable;
      continue;
    }
    ++out.answered;
    if (without_meta(reply) != exact_fact(reading, oracle_send, oracle_receive)) ++out.wrong;
  }

  // One more save of every source on each side removes what the saves cut
  // short left behind.
  for (const char* aid : {"7", "8"}) {
    const std::string reading = reading_of(aid, true, "9", "9", clock);
    const std::string packet = send_reading(sender, reading, extra(tx, STEPS) +
                                                                 R"(,"strategy":"full")");
    if (is_packet(packet)) receive_packet(receiver, packet, extra(rx, STEPS));
  }
  out.temporaries_left = sender_disk.temporaries().size() + receiver_disk.temporaries().size();
  return out;
}

struct Variant {
  const char* name;
  Setup setup;
  bool refusals_expected;  // plain saves: a restarted receiver refuses
};

// No wrong reading on either side, with durable saves or without, through
// failing flushes and a switch to durable saves. Durable saves without
// failures refuse nothing; plain saves refuse what a restarted receiver
// cannot vouch for, until the template's next full packet.
TEST(PowerCut, ReceiversAnswerNoWrongReading) {
  const Variant variants[] = {
      {"durable", {.durable = true}, false},
      {"plain", {.durable = false}, true},
      {"plain, only the sender restarts", {.sides = {Side::Sender}}, false},
      {"durable, flushes failing", {.durable = true, .sync_fails_one_in = 15}, true},
      {"plain, then durable", {.switch_at = STEPS / 2}, true},
      {"durable, then plain", {.durable = true, .switch_at = STEPS / 2}, true},
  };
  for (const Variant& v : variants) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(v.name) + ", seed " + std::to_string(seed));
      const Outcome o = run_with_cuts(v.setup, seed);
      std::printf("[ power cut ] %s, seed %llu: %s\n", v.name,
                  static_cast<unsigned long long>(seed),
                  (std::ostringstream() << o).str().c_str());
      EXPECT_GT(o.cuts, 20);
      EXPECT_EQ(o.wrong, 0);
      EXPECT_GT(o.answered, STEPS / 4);
      if (v.setup.sync_fails_one_in == 0) {
        EXPECT_EQ(o.refused_durable, 0);
      }
      if (!v.refusals_expected) {
        EXPECT_EQ(o.refused, 0);
      }
      EXPECT_EQ(o.temporaries_left, 0u);
    }
  }
}

}  // namespace
