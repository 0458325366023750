#include "tools/cli/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>

#include "tools/cli/args.h"
#include "tools/cli/escape.h"
#include "tools/cli/report.h"

namespace tessel {

void Output::open(const std::string& path) {
  // An existing file must open for writing; a new one needs a writable
  // directory. Neither check changes the file system.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (errno != ENOENT || ::access(dir.c_str(), W_OK | X_OK) != 0) {
      throw UsageError("cannot create " + path + ": " + last_error());
    }
  }
  name_ = path;
  pending_ = true;
}

namespace {

// Cuts what follows the last newline of the file open as `fd` (for
// reading too): the part of a line whose writer died.
bool cut_torn_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  off_t end = st.st_size;
  char buf[4096];
  while (end > 0) {
    const off_t from =
        end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const auto want = static_cast<std::size_t>(end - from);
    const ssize_t n = ::pread(fd, buf, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(want)) return false;
    for (std::size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        const off_t keep = from + static_cast<off_t>(i);
        return keep == st.st_size || ::ftruncate(fd, keep) == 0;
      }
    }
    end = from;
  }
  return st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

}  // namespace

void Output::create() {
  pending_ = false;
  const int flags = append_ ? O_RDWR | O_CREAT | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
  const int fd = ::open(name_.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw UsageError("cannot create " + name_ + ": " + last_error());
  if (append_ && !cut_torn_tail(fd)) {
    const std::string why = last_error();
    ::close(fd);
    throw WriteError("cannot cut the unfinished last line of " + name_ + ": " + why);
  }
  fd_ = fd;
}

void Output::append() {
  assert(buf_.empty() && fd_ <= 2);
  append_ = true;
}

void Output::reopen() {
  if (!pending_ && fd_ <= 2) return;
  flush();
  if (fd_ > 2) {
    const int fd = fd_;
    fd_ = 1;
    if (::close(fd) != 0) throw WriteError("cannot write to " + name_ + ": " + last_error());
  }
  try {
    create();
  } catch (const UsageError& e) {
    throw WriteError(e.what());
  }
}

void Output::write(std::string_view s) {
  if (!pending_ && fd_ == 1 && on_terminal()) {
    // Readings and values are outside text; in a JSON line the escapes of
    // C1 and bidi characters are JSON's own, so the line keeps its value.
    const std::string safe = terminal_text(s);
    buffer(safe);
  } else {
    buffer(s);
  }
}

bool Output::on_terminal() {
  if (!terminal_) terminal_ = ::isatty(1) == 1;
  return *terminal_;
}

void Output::buffer(std::string_view s) {
  constexpr std::size_t BUFFERED = 1 << 16;
  // A long text goes out as it is rather than through a copy.
  if (s.size() >= BUFFERED) {
    flush();
    write_all(s);
    return;
  }
  buf_.append(s);
  if (buf_.size() >= BUFFERED) flush();
}

void Output::flush() {
  try {
    write_all(buf_);
  } catch (const WriteError&) {
    buf_.clear();
    throw;
  }
  buf_.clear();
}

void Output::write_all(std::string_view s) {
  if (pending_) create();
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::write(fd_, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? last_error() : "nothing written";
      throw WriteError("cannot write to " + name_ + ": " + reason);
    }
    at += static_cast<std::size_t>(n);
  }
}

void Output::close() {
  flush();
  if (fd_ > 2) {
    const int fd = fd_;
    fd_ = 1;
    if (::close(fd) != 0) throw WriteError("cannot write to " + name_ + ": " + last_error());
  }
}

Output& out() {
  static Output o;
  return o;
}

Output& operator<<(Output& o, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return o;
}

int print_and_close(std::string_view who, std::string_view text) {
  try {
    out().write(text);
    out().close();
    return EXIT_OK;
  } catch (const WriteError& e) {
    tell("tessel" + std::string(who.empty() ? "" : " ") + std::string(who) + ": " + e.what() +
         '\n');
    return EXIT_LINES_FAILED;
  }
}

}  // namespace tessel
