#include "registry/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace lx::registry_detail {

// What a directory entry is, for a reason that names it.
const char* entry_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link, not followed";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown kind";
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string failure(std::string_view step, int err) {
  std::string reason(step);
  reason += ": ";
  reason += std::error_code(err, std::generic_category()).message();
  return reason;
}

std::string read_regular_file(int dir, const std::string& name, std::size_t limit,
                              std::string& out) {
  // Looked at before it is opened, so that no FIFO or device is ever
  // opened; checked again once open, as the entry may change meanwhile.
  assert(limit < SIZE_MAX);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure("look", errno);
  if (!S_ISREG(st.st_mode)) return entry_kind(st.st_mode);
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large;
  const Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return errno == ELOOP ? std::string(entry_kind(S_IFLNK)) : failure("open", errno);
  }
  if (::fstat(fd.get(), &st) != 0) return failure("look", errno);
  if (!S_ISREG(st.st_mode)) return entry_kind(st.st_mode);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large;
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  // The file may grow while it is read: at most one byte past the limit is
  // asked for, which tells that it did.
  char buf[8192];
  for (;;) {
    const std::size_t room = limit + 1 - out.size();
    const ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room : sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return too_large;
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return failure("read", errno);
    }
  }
}

}  // namespace lx::registry_detail
