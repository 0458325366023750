// Opening a source's folder and file below a registry root. Whoever can
// write inside a root can plant links, FIFOs, devices and huge files there;
// none of them may redirect a save, hang a call or exhaust its memory. So
// the folders below the root are walked from the root's descriptor one at
// a time and never followed when they are links, and a file is read only
// when it is a regular file of bounded size.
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

// The reason an entry that should have been a folder could not be opened
// as one: what it is, when the open failed for being something else.
std::string folder_failure(int parent, const std::string& name, std::string_view shown, int err) {
  struct stat st {};
  std::string reason = "folder ";
  reason += shown;
  reason += ": ";
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    reason += entry_kind(st.st_mode);
    return reason;
  }
  reason += std::error_code(err, std::generic_category()).message();
  return reason;
}

// Flushes the entries of the directory `dir` (opened with O_PATH or not).
std::string sync_entries(int dir) {
  const Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return failure("open folder", errno);
  return fsync_fn(readable.get()) == 0 ? std::string() : failure("sync folder", errno);
}

// The root opened as given, links and all: the root and the folders above
// it are the caller's to choose. `make`: a missing root is made, with its
// missing ancestors.
Fd open_root(std::string_view root, bool make, bool durable, std::string& reason) {
  const std::string path(root);
  constexpr int FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
  Fd fd(::open(path.c_str(), FLAGS));
  if (!fd && errno == ENOENT && make) {
    const auto made = [&](const std::string& d) {
      if (mkdir_fn(AT_FDCWD, d.c_str(), DIR_MODE) != 0 || !durable || !reason.empty()) return;
      const std::size_t at = d.rfind('/');
      const std::string parent = at == std::string::npos ? "." : at == 0 ? "/" : d.substr(0, at);
      const Fd p(::open(parent.c_str(), FLAGS));
      reason = p ? sync_entries(p.get()) : failure("open folder", errno);
    };
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      made(path.substr(0, at));
    }
    made(path);
    if (!reason.empty()) return Fd();
    fd.reset(::open(path.c_str(), FLAGS));
  }
  if (!fd) reason = failure("open root", errno);
  return fd;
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

Fd open_source_dir(std::string_view root, const SourceNames& names, bool make, bool durable,
                   std::string& reason) {
  Fd dir = open_root(root, make, durable, reason);
  std::string shown;
  for (const std::string* name : {&names.shard1, &names.shard2}) {
    if (!dir) return dir;
    if (!shown.empty()) shown += '/';
    shown += *name;
    const int parent = dir.get();
    const auto open_folder = [&] {
      return ::openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    Fd next(open_folder());
    if (!next && errno == ENOENT && make) {
      if (mkdir_fn(parent, name->c_str(), DIR_MODE) == 0) {
        if (durable) reason = sync_entries(parent);
      } else if (errno != EEXIST) {
        reason = failure("make folder " + shown, errno);
        return Fd();
      }
      if (!reason.empty()) return Fd();
      next.reset(open_folder());
    }
    if (!next) {
      reason = folder_failure(parent, *name, shown, errno);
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
