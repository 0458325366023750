// Loading and saving one source's registry file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "abi/json_reader.h"
#include "abi/text.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "wire/wire.h"

namespace lx {
namespace registry_detail {
WriteFn write_fn = ::write;
MkdirFn mkdir_fn = ::mkdir;
RenameFn rename_fn = ::rename;
FsyncFn fsync_fn = ::fsync;
}  // namespace registry_detail

namespace {

constexpr mode_t DIR_MODE = 0777;   // reduced by the process's umask
constexpr mode_t FILE_MODE = 0666;  // likewise

using Digest = std::array<std::uint8_t, SHA256_LEN>;

Digest digest_of(std::string_view text) {
  Sha256 s;
  sha256_init(s);
  sha256_update(s, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Digest d;
  sha256_final(s, d.data());
  return d;
}

// What this process last saved at each registry path, by digest. A file
// that is something else (older, restored, another process's) may hold
// values that the receivers of this process's packets do not. Its lock is
// taken under a state's lock and nothing is locked while it is held.
struct SavedFiles {
  std::mutex mu;
  std::unordered_map<std::string, Digest> last;
};

SavedFiles& saved_files() {
  static SavedFiles files;
  return files;
}

void note_saved(const std::string& path, const Digest* digest) {
  SavedFiles& f = saved_files();
  std::lock_guard lock(f.mu);
  if (digest) {
    f.last.insert_or_assign(path, *digest);
  } else {
    f.last.erase(path);
  }
}

// Saves of one path, from different contexts or handles, take turns: the
// file's last rename and the digest noted for it then belong to the same
// save. Paths share a lock by their hash; the lock is taken under a
// source's lock and before the saved-files lock.
std::mutex& save_lock(const std::string& path) {
  static constexpr std::size_t LOCKS = 64;
  static std::mutex locks[LOCKS];
  return locks[std::hash<std::string>{}(path) % LOCKS];
}

bool saved_here(const std::string& path, std::string_view text) {
  SavedFiles& f = saved_files();
  const Digest d = digest_of(text);
  std::lock_guard lock(f.mu);
  const auto it = f.last.find(path);
  return it != f.last.end() && it->second == d;
}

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

// "step: the system's reason" for the current errno.
std::string failure(std::string_view step, int err) {
  std::string reason(step);
  reason += ": ";
  reason += std::error_code(err, std::generic_category()).message();
  return reason;
}

// Flushes a directory's entries; empty or the reason.
std::string sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("open directory", errno);
  const bool synced = registry_detail::fsync_fn(fd) == 0;
  const int err = errno;
  ::close(fd);
  return synced ? std::string() : failure("sync directory", err);
}

std::string parent_of(const std::string& path) {
  const std::size_t at = path.rfind('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

// Creates every missing directory of `dir`; failures show up at the write.
// Durable: the entries of the directories it made are flushed too.
std::string make_dirs(const std::string& dir, bool durable) {
  std::string error;
  const auto make = [&](const std::string& d) {
    if (registry_detail::mkdir_fn(d.c_str(), DIR_MODE) == 0 && durable && error.empty()) {
      error = sync_dir(parent_of(d));
    }
  };
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    make(dir.substr(0, at));
  }
  make(dir);
  return error;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = registry_detail::write_fn(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a uniquely named file beside `path` and renames it over `path`, so
// readers and concurrent writers only ever see a whole file. The directories
// are made only when they are missing, so that later saves of a source make
// no directory call. Durable: the file's data is flushed before the rename
// and the directory after it, so that after a power cut the path holds
// either the old file or the new one, and the new one once this returns.
// Empty or the reason of the failure.
std::string replace_file(const std::string& dir, const std::string& path,
                         std::string_view content, bool durable) {
  static std::atomic<std::uint64_t> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/.tmp.%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  const std::string tmp = dir + suffix;
  const auto create = [&tmp] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  };
  std::string error;
  int fd = create();
  if (fd < 0 && errno == ENOENT) {
    error = make_dirs(dir, durable);
    fd = create();
  }
  if (fd < 0) return failure("create", errno);
  if (!write_all(fd, content)) {
    error = failure("write", errno);
  } else if (durable && registry_detail::fsync_fn(fd) != 0) {
    error = failure("sync", errno);
  }
  if (::close(fd) != 0 && error.empty()) error = failure("close", errno);
  if (error.empty() && registry_detail::rename_fn(tmp.c_str(), path.c_str()) != 0) {
    error = failure("rename", errno);
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  return durable ? sync_dir(dir) : std::string();
}

bool root_wants_sync(std::string_view root) {
  std::string marker(root);
  if (marker.back() != '/') marker.push_back('/');
  marker += SYNC_MARKER;
  return ::access(marker.c_str(), F_OK) == 0;
}

}  // namespace

namespace registry_detail {
void forget_saved_files() {
  SavedFiles& f = saved_files();
  std::lock_guard lock(f.mu);
  f.last.clear();
}
}  // namespace registry_detail

std::optional<SourceState> registry_parse(std::string_view text) {
  auto templates = registry_read(file_json_reader(), text);
  if (!templates) return std::nullopt;
  SourceState state;
  for (RegistryTemplate& t : *templates) {
    state.bind(t.sig, t.tid);
    if (t.values) state.set_values(t.tid, std::move(*t.values));
    state.raise_next_tid(t.tid);
  }
  return state;
}

namespace registry_detail {

void load(FusionState& state, std::uint32_t aid, std::string_view root) {
  if (!usable_root(root) || state.find_source(aid) != nullptr) return;
  std::string text;
  const std::string path = registry_path(root, aid);
  if (!read_whole_file(path, text)) return;
  auto loaded = registry_parse(text);
  if (!loaded) return;
  if (!saved_here(path, text)) loaded->distrust_history();
  state.replace_source(aid, std::move(*loaded));
}

}  // namespace registry_detail

std::string registry_save(FusionState& state, std::uint32_t aid, std::string_view root,
                          SaveMode mode) {
  if (!usable_root(root)) return {};
  SourceState* source = state.find_source(aid);
  if (source == nullptr) return {};
  const std::string path = registry_path(root, aid);
  const std::string text = registry_render(aid, *source);
  std::lock_guard lock(save_lock(path));
  std::string error = replace_file(parent_of(path), path, text, mode.durable);
  if (error.empty()) {
    const Digest d = digest_of(text);
    note_saved(path, &d);
  } else {
    // The file now holds an older state, or the new one not flushed: either
    // way not one a later load may trust.
    note_saved(path, nullptr);
  }
  source->set_save_pending(!error.empty());
  return error;
}

namespace registry_detail {

std::string settle(FusionState& state, std::uint32_t aid, std::string_view root, bool changed,
                   SaveMode mode) {
  if (!usable_root(root)) return {};
  const SourceState* source = state.find_source(aid);
  if (source == nullptr || !(changed || source->save_pending())) return {};
  if (root_wants_sync(root)) mode = {.durable = true, .checked = true};
  std::string error = registry_save(state, aid, root, mode);
  if (!error.empty() && mode.checked) state.find_source(aid)->distrust_history();
  return mode.checked ? error : std::string();
}

}  // namespace registry_detail
}  // namespace lx
