/*
 * Keeps each queue's generation and its sources' places, either in maps of this process or in
 * files that several processes share, and also a sender's numbering and a root's marker token.
 * take() raises the generation; the caller hands it back to under_lease(), which runs the work
 * only if the stored one still matches. place() and set_place() take no lock themselves. In the
 * file store the comparison and the work happen under one flock on the generation file. Place,
 * sender and marker files are first written whole under a temporary name.
 */
#include "tools/ingest/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "abi/lx_limits.h"
#include "registry/regular_file.h"
#include "tools/cli/report.h"

namespace tessel {
namespace {

// Needs no lock or file, as its maps belong to one process; it has no mutex either, so calls from
// several threads need one outside.
class MemoryStore final : public StateStore {
 public:
  std::uint64_t take(const std::string& queue) override {
    Queue& q = queues_[queue];
    q.places.clear();
    return ++q.generation;
  }
  bool under_lease(const std::string& queue, std::uint64_t generation,
                   const std::function<void()>& work) override {
    // A queue not seen before is created here with generation 0, while take() gives 1 first, so a
    // lease from take() never matches an untaken queue.
    if (queues_[queue].generation != generation) return false;
    work();
    return true;
  }
  std::optional<SourcePlace> place(const std::string& queue, std::uint32_t aid) override {
    const auto& places = queues_[queue].places;
    const auto it = places.find(aid);
    if (it == places.end()) return std::nullopt;
    return it->second;
  }
  void set_place(const std::string& queue, std::uint32_t aid, const SourcePlace& p) override {
    queues_[queue].places[aid] = p;
  }

 private:
  struct Queue {
    std::uint64_t generation = 0;
    std::map<std::uint32_t, SourcePlace> places;
  };
  std::map<std::string, Queue> queues_;
};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The longest file of a queue's state (a generation, a place, the
// marker); a longer one is not the tool's.
constexpr std::size_t MAX_STATE_FILE_LEN = 4096;

// What the tool makes below a registry root is its user's alone.
constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
// New files: never through a link planted at the name.
constexpr int CREATE = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

// Makes one level only, so parents come first. EEXIST counts as success because another member may
// have made the directory already.
void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
    throw StoreError("cannot make " + path + ": " + last_error());
  }
}

// Reads from offset 0 with pread, so a descriptor that stays open can be read again and again
// without seeking.
std::string read_all(int fd, const std::string& path) {
  std::string text;
  char buf[256];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StoreError("cannot read " + path + ": " + last_error());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (text.size() > MAX_STATE_FILE_LEN)
      throw StoreError(path + " is not a file of tessel ingest");
  }
}

// Overwrites from offset 0 and does not shorten the file: a caller must have truncated it or write
// a record of constant length. A short write continues where it stopped.
void write_all(int fd, std::string_view s, const std::string& path) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::pwrite(fd, s.data() + at, s.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw StoreError("cannot write " + path + ": " + last_error());
    at += static_cast<std::size_t>(n);
  }
}

// Reads the file `path` into `text`, when it is a regular file of at most
// `limit` bytes reached without following a link at its name (someone
// else may have planted one); false when there is none. Throws StoreError
// with the reason it was refused.
bool read_marker(const std::string& path, std::string& text,
                 std::size_t limit = MAX_STATE_FILE_LEN) {
  struct stat st {};
  // Only ENOENT means that there is no file; after another lstat failure the read below is still
  // tried and its reason reported.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  const std::string why = lx::registry_detail::read_regular_file(AT_FDCWD, path, limit, text);
  if (!why.empty()) throw StoreError("cannot read " + path + ": " + why);
  return true;
}

// Holds flock(2) on a descriptor until it goes out of scope.
class Flock {
 public:
  // flock belongs to the open descriptor, which the store reuses for a queue. A nested Flock on it
  // would succeed at once and its destructor would release the outer lock, so `work` must not call
  // take() or under_lease() for the same queue on the same store.
  Flock(int fd, const std::string& path) : fd_(fd) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) throw StoreError("cannot lock " + path + ": " + last_error());
    }
  }
  ~Flock() { ::flock(fd_, LOCK_UN); }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_;
};

// Takes the whole string or nothing: an empty one, a sign, trailing characters or a value past 64
// bits gives nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Opens a queue's generation file at first use and keeps the descriptor until the store is
// destroyed. Generations are read from the file each time, since another process may have raised
// them.
class FileStore final : public StateStore {
 public:
  explicit FileStore(std::string root) : root_(std::move(root)) {}
  ~FileStore() override {
    for (auto& [name, q] : queues_) ::close(q.fd);
  }

  std::uint64_t take(const std::string& queue) override {
    // Reading, adding one and writing all happen under the lock, so two members taking the queue
    // at once get different generations. Unlike the memory store, the saved places stay.
    Queue& q = open(queue);
    const Flock lock(q.fd, q.path);
    const std::uint64_t g = generation(q) + 1;
    // Written in place: the lock belongs to the file, which a rename
    // would replace.
    char line[24];
    // The record is always 21 bytes, so a new one covers the old completely: 8 becomes the digit,
    // 19 spaces and a newline. Twenty digits are enough for the largest 64-bit value.
    const auto r = std::to_chars(line, line + 20, g);
    std::memset(r.ptr, ' ', static_cast<std::size_t>(line + 20 - r.ptr));
    line[20] = '\n';
    write_all(q.fd, std::string_view(line, 21), q.path);
    // Synced before the generation is handed out, so that a host crash does not bring back the old
    // number and give this one to a second holder.
    if (::fsync(q.fd) != 0) throw StoreError("cannot sync " + q.path + ": " + last_error());
    return g;
  }

  bool under_lease(const std::string& queue, std::uint64_t generation_held,
                   const std::function<void()>& work) override {
    Queue& q = open(queue);
    const Flock lock(q.fd, q.path);
    if (generation(q) != generation_held) return false;
    work();
    return true;
  }

  std::optional<SourcePlace> place(const std::string& queue, std::uint32_t aid) override {
    const std::string path = place_path(queue, aid);
    std::string text;
    if (!read_marker(path, text)) return std::nullopt;
    // "EPOCH SEQ GAP\n"
    const std::size_t a = text.find(' '), b = text.find(' ', a + 1);
    // For a 16-digit epoch, number 42 and gap 0, the spaces are at a = 16 and b = 19 and the size
    // is 22, which is b + 3. The size is tested before text[b + 1] is read.
    if (a == std::string::npos || b == std::string::npos || text.size() != b + 3 ||
        text.back() != '\n' || (text[b + 1] != '0' && text[b + 1] != '1')) {
      throw StoreError(path + " is not a place file of tessel ingest");
    }
    const auto p = parse_place(std::string_view(text).substr(0, a),
                               std::string_view(text).substr(a + 1, b - a - 1));
    if (!p) throw StoreError(path + " is not a place file of tessel ingest");
    return SourcePlace{*p, text[b + 1] == '1'};
  }

  void set_place(const std::string& queue, std::uint32_t aid, const SourcePlace& p) override {
    const std::string path = place_path(queue, aid);
    // The temporary name is the same for every writer, so it is the queue's lock that keeps two
    // members from writing it at once.
    const std::string tmp = path + ".new";
    const std::string text = epoch_text(p.last.epoch) + ' ' + std::to_string(p.last.seq) + ' ' +
                             (p.gap ? '1' : '0') + '\n';
    {
      const Fd fd(::open(tmp.c_str(), CREATE, FILE_MODE));
      if (fd.fd < 0) throw StoreError("cannot write " + tmp + ": " + last_error());
      write_all(fd.fd, text, tmp);
    }
    // A place that lags behind the templates after a crash of the host
    // only makes the next packet a gap; the rename keeps it whole.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      throw StoreError("cannot write " + path + ": " + last_error());
    }
  }

 private:
  struct Queue {
    int fd = -1;
    std::string path;
  };

  Queue& open(const std::string& queue) {
    // The returned reference stays valid when other queues are opened later, as a std::map does
    // not move its elements.
    const auto it = queues_.find(queue);
    if (it != queues_.end()) return it->second;
    const std::string dir = root_ + "/" + queue;
    make_dir(dir);
    make_dir(dir + "/.tessel-places");
    const std::string path = dir + "/.tessel-generation";
    // Opened without O_TRUNC, since the file may already hold a generation. O_NONBLOCK is there
    // for a special file at the name, which the fstat below then refuses.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, FILE_MODE);
    if (fd < 0) {
      throw StoreError("cannot open " + path + ": " +
                       (errno == ELOOP ? lx::registry_detail::entry_kind(S_IFLNK) : last_error()));
    }
    struct stat st {};
    const bool looked = ::fstat(fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode)) {
      // The reason is taken before close(), which may change errno.
      const std::string why = looked ? lx::registry_detail::entry_kind(st.st_mode) : last_error();
      ::close(fd);
      throw StoreError("cannot open " + path + ": " + why);
    }
    return queues_.emplace(queue, Queue{fd, path}).first->second;
  }

  static std::uint64_t generation(Queue& q) {
    std::string text = read_all(q.fd, q.path);
    // A file just created is empty and counts as generation 0, so the first take gives 1.
    if (text.empty()) return 0;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const auto g = parse_decimal(text);
    if (!g) throw StoreError(q.path + " is not a generation file of tessel ingest");
    return *g;
  }

  std::string place_path(const std::string& queue, std::uint32_t aid) const {
    return root_ + "/" + queue + "/.tessel-places/" + std::to_string(aid);
  }

  std::string root_;
  std::map<std::string, Queue> queues_;
};

const char* const MARKER = "/.tessel-shared";
const char* const SENDER_PLACES = "/.tessel-sender-places";

}  // namespace

SenderPlaces::SenderPlaces(std::optional<std::string> root)
    : root_(std::move(root)), epoch_(new_epoch()) {
  if (!root_) return;
  const std::string path = *root_ + SENDER_PLACES;
  std::string text;
  // One file holds all the sources, hence the larger limit than for a queue's files.
  if (!read_marker(path, text, lx::MAX_REGISTRY_FILE_LEN)) return;
  // "AID EPOCH SEQ\n" per source; a line that does not read so starts
  // its source afresh.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // The number is everything after the second space, so a line with a fourth field fails in
    // parse_place() and is skipped.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) continue;
    const auto aid = parse_decimal(line.substr(0, a));
    const auto p = parse_place(line.substr(a + 1, b - a - 1), line.substr(b + 1));
    if (aid && *aid <= UINT32_MAX && p) places_[static_cast<std::uint32_t>(*aid)] = *p;
  }
  // A failure here must stop the sender: if the file stayed and this process died before save(),
  // the next one would give the same numbers again.
  if (::unlink(path.c_str()) != 0) throw StoreError("cannot remove " + path + ": " + last_error());
}

Place SenderPlaces::next(std::uint32_t aid) {
  // A new source starts at 0 under this process's epoch, so its first packet is 1. A source loaded
  // with number 41 keeps its old epoch and goes on with 42.
  const auto [it, fresh] = places_.try_emplace(aid, Place{epoch_, 0});
  ++it->second.seq;
  return it->second;
}

void SenderPlaces::save() const {
  if (!root_) return;
  std::string text;
  for (const auto& [aid, p] : places_) {
    text += std::to_string(aid) + ' ' + epoch_text(p.epoch) + ' ' + std::to_string(p.seq) + '\n';
  }
  const std::string path = *root_ + SENDER_PLACES;
  const std::string tmp = path + ".new";
  {
    const Fd fd(::open(tmp.c_str(), CREATE, FILE_MODE));
    if (fd.fd < 0) throw StoreError("cannot write " + tmp + ": " + last_error());
    write_all(fd.fd, text, tmp);
    // Synced before the rename, so that the final name does not come to stand for contents that
    // never reached the disk.
    if (::fsync(fd.fd) != 0) throw StoreError("cannot sync " + tmp + ": " + last_error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw StoreError("cannot write " + path + ": " + last_error());
  }
}

std::unique_ptr<StateStore> memory_store() { return std::make_unique<MemoryStore>(); }

std::unique_ptr<StateStore> file_store(const std::string& root) {
  return std::make_unique<FileStore>(root);
}

std::string read_shared_marker(const std::string& root) {
  const std::string path = root + MARKER;
  std::string text;
  if (!read_marker(path, text)) return "";
  // Strips the newline that write_shared_marker() adds. An empty file gives "" just as an absent
  // one does.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string write_shared_marker(const std::string& root, const std::string& token) {
  assert(!token.empty() && token.find('\n') == std::string::npos);
  const std::string path = root + MARKER;
  // The process id keeps writers on one host from sharing a temporary file.
  const std::string tmp = path + "." + std::to_string(::getpid());
  {
    const Fd fd(::open(tmp.c_str(), CREATE, FILE_MODE));
    if (fd.fd < 0) throw StoreError("cannot write " + tmp + ": " + last_error());
    write_all(fd.fd, token + "\n", tmp);
    if (::fsync(fd.fd) != 0) throw StoreError("cannot sync " + tmp + ": " + last_error());
  }
  // link(2) fails when the marker exists: the first writer's stays.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Kept because the unlink() that follows may change errno.
  const int why = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && why != EEXIST) {
    errno = why;
    throw StoreError("cannot write " + path + ": " + last_error());
  }
  // Read back rather than returning `token`: when another member's marker was there first, the
  // caller gets that one and can compare.
  return read_shared_marker(root);
}

}  // namespace tessel
