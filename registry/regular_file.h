// Reading a file that someone else may have planted in a folder: only a
// regular file of bounded size, never through a link, never opening a
// FIFO or device. Keeps no state (regular_file.cpp), so that the tool
// links it too, for the files it reads in a registry root.
#ifndef LX_REGISTRY_REGULAR_FILE_H
#define LX_REGISTRY_REGULAR_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lx::registry_detail {

// "step: the system's reason" for the error number `err`.
std::string failure(std::string_view step, int err);

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// What a directory entry of this mode is, in words: "a FIFO", "a symbolic
// link, not followed".
const char* entry_kind(mode_t mode);

// Reads `name` in the folder `dir` into `out` when it is a regular file of
// at most `limit` bytes; a link is not followed and a FIFO or device is
// never opened. Empty, or the reason it was refused ("a FIFO", "larger
// than 4096 bytes", "open: Permission denied").
std::string read_regular_file(int dir, const std::string& name, std::size_t limit,
                              std::string& out);

}  // namespace lx::registry_detail

#endif
