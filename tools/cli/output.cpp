#include "tools/cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "tools/cli/args.h"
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

void Output::create() {
  pending_ = false;
  const int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw UsageError("cannot create " + name_ + ": " + last_error());
  fd_ = fd;
}

void Output::write(std::string_view s) {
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
