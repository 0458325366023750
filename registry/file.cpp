// Loading and saving one source's registry file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "abi/text.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"

namespace lx {
namespace registry_detail {
WriteFn write_fn = ::write;
MkdirFn mkdir_fn = ::mkdir;
}  // namespace registry_detail

namespace {

constexpr mode_t DIR_MODE = 0777;   // reduced by the process's umask
constexpr mode_t FILE_MODE = 0666;  // likewise

// The system refuses paths with NUL bytes; so do we, before any call.
bool usable_root(std::string_view root) {
  return !root.empty() && root.find('\0') == std::string_view::npos;
}

bool read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Creates every missing directory of `dir`; failures show up at the write.
void make_dirs(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    registry_detail::mkdir_fn(dir.substr(0, at).c_str(), DIR_MODE);
  }
  registry_detail::mkdir_fn(dir.c_str(), DIR_MODE);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = registry_detail::write_fn(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a uniquely named file beside `path` and renames it over `path`, so
// readers and concurrent writers only ever see a whole file. The directories
// are made only when they are missing, so that later saves of a source make
// no directory call.
void replace_file(const std::string& dir, const std::string& path, std::string_view content) {
  static std::atomic<std::uint64_t> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/.tmp.%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  const std::string tmp = dir + suffix;
  const auto create = [&tmp] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  };
  int fd = create();
  if (fd < 0 && errno == ENOENT) {
    make_dirs(dir);
    fd = create();
  }
  if (fd < 0) return;
  const bool written = write_all(fd, content);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::string registry_path(std::string_view root, std::uint32_t aid) {
  std::string padded;
  append_decimal(padded, aid, 10);
  std::string path(root);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(padded, 0, 2);
  path.push_back('/');
  path.append(padded, 2, 2);
  path.push_back('/');
  append_decimal(path, aid);
  path += ".json";
  return path;
}

void registry_load(FusionState& state, std::uint32_t aid, std::string_view root) {
  if (!usable_root(root) || state.find_source(aid) != nullptr) return;
  std::string text;
  if (!read_whole_file(registry_path(root, aid), text)) return;
  if (auto loaded = registry_parse(text)) state.replace_source(aid, std::move(*loaded));
}

void registry_save(const FusionState& state, std::uint32_t aid, std::string_view root) {
  if (!usable_root(root)) return;
  const auto it = state.sources().find(aid);
  if (it == state.sources().end()) return;
  const std::string path = registry_path(root, aid);
  replace_file(path.substr(0, path.rfind('/')), path, registry_render(aid, it->second));
}

}  // namespace lx
