// Opening a source's folder and file below a registry root. Whoever can
// write inside a root can plant links, FIFOs, devices and huge files there;
// none of them may redirect a save, hang a call or exhaust its memory. So
// the folders below the root are opened one at a time and never followed
// when they are links, and a file is read only when it is a regular file
// of bounded size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "abi/lx_limits.h"
#include "abi/text.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"

namespace lx::registry_detail {

namespace {

// The reason the folder `name` in `parent` (shown as `shown`) could not be
// opened: what it is, when the open failed for its being something else.
std::string folder_failure(int parent, const std::string& name, std::string_view shown, int err) {
  struct stat st {};
  if (err == ELOOP || err == ENOTDIR) {
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return "folder " + std::string(shown) + ": " + entry_kind(st.st_mode);
    } else if (parent == AT_FDCWD && errno == ENOTDIR) {
      // Not even the root is a folder.
      return failure("open root", ENOTDIR);
    }
  }
  return failure("folder " + std::string(shown), err);
}

// Flushes the entries of the folder `path` in `at`.
std::string sync_folder(int at, const char* path) {
  const Fd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure("open folder", errno);
  return fsync_fn(fd.get()) == 0 ? std::string() : failure("sync folder", errno);
}

// Makes the root and its missing ancestors, as given (links and all: the
// root and the folders above it are the caller's to choose).
std::string make_root(const std::string& root, bool durable) {
  std::string reason;
  const auto make = [&](const std::string& d) {
    if (mkdir_fn(AT_FDCWD, d.c_str(), DIR_MODE) != 0 || !durable || !reason.empty()) return;
    const std::size_t at = d.rfind('/');
    reason = sync_folder(AT_FDCWD, at == std::string::npos ? "."
                                   : at == 0                ? "/"
                                                            : d.substr(0, at).c_str());
  };
  for (std::size_t at = root.find('/', 1); at != std::string::npos; at = root.find('/', at + 1)) {
    make(root.substr(0, at));
  }
  make(root);
  return reason;
}

}  // namespace

SourceNames source_names(std::uint32_t aid) {
  std::string padded;
  append_decimal(padded, aid, 10);
  SourceNames n{padded.substr(0, 2), padded.substr(2, 2), {}};
  append_decimal(n.file, aid);
  n.file += ".json";
  return n;
}

// The first folder is opened by its path, which follows links in the root
// but not the folder itself, and the second from the first's descriptor:
// two opens, each of which a system call costs, where a walk from the
// root's own descriptor would take three.
Fd open_source_dir(std::string_view root, const SourceNames& names, bool make, bool durable,
                   std::string& reason) {
  std::string root_path(root);
  if (root_path.back() != '/') root_path.push_back('/');
  const std::string first = root_path + names.shard1;
  root_path.pop_back();
  if (root_path.empty()) root_path = "/";
  const std::string shown_second = names.shard1 + '/' + names.shard2;
  Fd dir;
  for (int step = 0; step < 2; ++step) {
    const int parent = step == 0 ? AT_FDCWD : dir.get();
    const std::string& name = step == 0 ? first : names.shard2;
    const std::string_view shown = step == 0 ? std::string_view(names.shard1) : shown_second;
    const auto open_folder = [&] {
      return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    Fd next(open_folder());
    if (!next && errno == ENOENT && make) {
      int made = mkdir_fn(parent, name.c_str(), DIR_MODE);
      if (made != 0 && errno == ENOENT && step == 0) {
        reason = make_root(root_path, durable);
        if (!reason.empty()) return Fd();
        made = mkdir_fn(parent, name.c_str(), DIR_MODE);
      }
      if (made == 0) {
        if (durable) reason = sync_folder(parent, step == 0 ? root_path.c_str() : ".");
      } else if (errno != EEXIST) {
        reason = failure("make folder " + std::string(shown), errno);
        return Fd();
      }
      if (!reason.empty()) return Fd();
      next.reset(open_folder());
    }
    if (!next) {
      reason = folder_failure(parent, name, shown, errno);
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

std::string read_registry_file(std::string_view root, std::uint32_t aid, std::string& text) {
  const SourceNames names = source_names(aid);
  std::string reason;
  const Fd dir = open_source_dir(root, names, false, false, reason);
  if (!dir) return reason;
  reason = read_regular_file(dir.get(), names.file, MAX_REGISTRY_FILE_LEN, text);
  if (reason.empty()) return reason;
  return "file " + names.shard1 + '/' + names.shard2 + '/' + names.file + ": " + reason;
}

}  // namespace lx::registry_detail

namespace lx {

bool registry_file_exists(std::string_view root, std::uint32_t aid) {
  if (root.empty() || root.find('\0') != std::string_view::npos) return false;
  const registry_detail::SourceNames names = registry_detail::source_names(aid);
  std::string reason;
  const registry_detail::Fd dir = registry_detail::open_source_dir(root, names, false, false, reason);
  struct stat st {};
  return dir && ::fstatat(dir.get(), names.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace lx
