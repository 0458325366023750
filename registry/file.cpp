// Loading and saving one source's registry file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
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
namespace {
int rename_within(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to);
}
int unlink_within(int dir, const char* name) { return ::unlinkat(dir, name, 0); }
}  // namespace

WriteFn write_fn = ::write;
MkdirFn mkdir_fn = ::mkdirat;
RenameFn rename_fn = rename_within;
FsyncFn fsync_fn = ::fsync;
UnlinkFn unlink_fn = unlink_within;
}  // namespace registry_detail

namespace {

using registry_detail::failure;
using registry_detail::Fd;

using Digest = std::array<std::uint8_t, SHA256_LEN>;

Digest digest_of(std::string_view text) {
  Sha256 s;
  sha256_init(s);
  sha256_update(s, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Digest d;
  sha256_final(s, d.data());
  return d;
}

// What this process knows of registry files, under one lock that is taken
// under a source's lock (and a path's save lock) with nothing locked while
// it is held.
//
// `saved`, per owner (a context) and source: the path and digest of the
// owner's last save, while the owner's receivers hold exactly that state.
// A file is trusted by its owner only when it matches: not a file another
// context or process wrote, not an older one a failed save or power cut
// left, not the owner's own copy after it sent from another state.
//
// `paths`, per path: whether this process has swept it (removed temporary
// files that earlier processes left beside it), and whether the file there
// may be one without the unsynced mark, which a power cut could bring back
// in place of a later plain save.
struct SavedFiles {
  struct OwnerSource {
    std::uint64_t owner;
    std::uint32_t aid;
    bool operator==(const OwnerSource&) const = default;
  };
  struct OwnerSourceHash {
    std::size_t operator()(const OwnerSource& k) const {
      return std::hash<std::uint64_t>{}(k.owner * 0x9E3779B97F4A7C15u ^ k.aid);
    }
  };
  struct Saved {
    std::string path;
    Digest digest;
  };
  struct PathNote {
    bool swept = false;
    bool unmarked = false;
    bool ancestors_synced = false;  // by a durable save
  };
  std::mutex mu;
  std::unordered_map<OwnerSource, Saved, OwnerSourceHash> saved;
  std::unordered_map<std::string, PathNote> paths;
};

SavedFiles& saved_files() {
  static SavedFiles files;
  return files;
}

void withdraw_record(FusionState& state, std::uint32_t aid) {
  state.set_on_record(false);
  SavedFiles& f = saved_files();
  std::lock_guard lock(f.mu);
  f.saved.erase({state.owner(), aid});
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

std::string read_boot_id() {
  std::string id;
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') id.push_back(c);
  }
  return id;
}

std::string& boot_id_store() {
  static std::string id = read_boot_id();
  return id;
}

// The system refuses paths with NUL bytes; so do we, before any call.
bool usable_root(std::string_view root) {
  return !root.empty() && root.find('\0') == std::string_view::npos;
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

// The temporary files of a source's saves: ".N.json.tmp.PID.COUNTER" beside
// its file, the prefix without PID and COUNTER.
std::string temporary_prefix(const std::string& file) { return "." + file + ".tmp."; }

// Removes what earlier saves of the source's file left behind in its folder
// `dir`: temporary files of this process (none of its saves of the file is
// under way, as the caller holds the path's save lock) and of processes
// that no longer run. A process that ends in a save, or a power cut, leaves
// one.
void sweep_temporaries(int dir, const std::string& file) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const std::string prefix = temporary_prefix(file);
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (pid == self || (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Writes a uniquely named file beside the source's file and renames it over
// that, so readers and concurrent writers only ever see a whole file. The
// folders are reached from the root without following links
// (open_source_dir) and made only when they are missing, so that later
// saves of a source make no directory call; the temporary file is made new
// (never through a link), and the rename replaces whatever entry had the
// file's name. Flushed: the file's data is flushed before the rename and
// the folder after it, so that after a power cut the path holds either the
// old file or the new one, and the new one once this returns. `sweep`:
// temporary files earlier saves left are removed first. Empty or the
// reason of the failure.
std::string replace_file(std::string_view root, std::uint32_t aid, std::string_view content,
                         bool flushed, bool sweep) {
  static std::atomic<std::uint64_t> counter{0};
  const registry_detail::SourceNames names = registry_detail::source_names(aid);
  std::string error;
  const Fd dir = registry_detail::open_source_dir(root, names, true, flushed, error);
  if (!dir) return error;
  if (sweep) sweep_temporaries(dir.get(), names.file);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  const std::string tmp = temporary_prefix(names.file) + suffix;
  const int fd = ::openat(dir.get(), tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          registry_detail::FILE_MODE);
  if (fd < 0) return failure("create", errno);
  if (!write_all(fd, content)) {
    error = failure("write", errno);
  } else if (flushed && registry_detail::fsync_fn(fd) != 0) {
    error = failure("sync", errno);
  }
  if (::close(fd) != 0 && error.empty()) error = failure("close", errno);
  if (error.empty() &&
      registry_detail::rename_fn(dir.get(), tmp.c_str(), names.file.c_str()) != 0) {
    error = failure("rename", errno);
  }
  if (!error.empty()) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return error;
  }
  if (flushed && registry_detail::fsync_fn(dir.get()) != 0) return failure("sync directory", errno);
  return {};
}

// Flushes the entries that lead to the directory of `path`: the source's
// two directory levels in the root, the root in its parent. Saves that were
// not durable may have made them without flushing.
std::string sync_ancestors(const std::string& path) {
  std::string dir = parent_of(parent_of(path));
  for (int level = 0; level < 3; ++level) {
    if (std::string error = sync_dir(dir); !error.empty()) return error;
    dir = parent_of(dir);
  }
  return {};
}

// The marker counts when it is a regular file, not through a link.
bool root_wants_sync(std::string_view root) {
  std::string marker(root);
  if (marker.back() != '/') marker.push_back('/');
  marker += SYNC_MARKER;
  struct stat st {};
  return ::fstatat(AT_FDCWD, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// The running boot's mark of a file saved without a flush, as its last
// member (before the final "\n}" of registry_render's layout).
void mark_unsynced(std::string& text) {
  std::string member = ",\n  \"";
  member += UNSYNCED_MEMBER;
  member += "\": \"";
  member += boot_id_store();
  member += '"';
  text.insert(text.size() - 2, member);
}

// Whether a file with this unsynced mark may have lost saves to a power
// cut: it was saved under another boot, or the running one is not known.
bool lost_to_power_cut(std::string_view mark) {
  const std::string& boot = boot_id_store();
  return boot.empty() || mark != boot;
}

}  // namespace

namespace registry_detail {
void forget_saved_files() {
  SavedFiles& f = saved_files();
  std::lock_guard lock(f.mu);
  f.saved.clear();
  f.paths.clear();
}

std::string_view boot_id() { return boot_id_store(); }

void set_boot_id(std::string_view id) { boot_id_store().assign(id); }

void withdraw(FusionState& state, std::uint32_t aid) { withdraw_record(state, aid); }
}  // namespace registry_detail

std::optional<SourceState> registry_parse(std::string_view text,
                                          std::optional<std::string_view>* unsynced) {
  auto templates = registry_read(file_json_reader(), text, unsynced);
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
  // No file can be saved under such a root: the call may change the state
  // without saving it.
  if (!usable_root(root)) {
    if (state.on_record()) withdraw_record(state, aid);
    return;
  }
  if (state.find_source(aid) != nullptr) return;
  std::string text;
  const std::string path = registry_path(root, aid);
  std::optional<std::string_view> mark;
  std::optional<SourceState> loaded;
  // A file refused for what it is (a link, a FIFO, a device, too large)
  // counts as absent, as a damaged one does.
  if (registry_detail::read_registry_file(root, aid, text).empty()) {
    loaded = registry_parse(text, &mark);
  }
  if (!loaded) {
    if (state.on_record()) withdraw_record(state, aid);
    return;
  }
  if (mark && lost_to_power_cut(*mark)) {
    SourceState unverified;
    unverified.set_unverified_file();
    state.replace_source(aid, std::move(unverified));
    withdraw_record(state, aid);
    return;
  }
  const Digest d = digest_of(text);
  bool trusted;
  {
    SavedFiles& f = saved_files();
    std::lock_guard lock(f.mu);
    const auto it = f.saved.find({state.owner(), aid});
    trusted = it != f.saved.end() && it->second.path == path && it->second.digest == d;
    if (!trusted && it != f.saved.end()) f.saved.erase(it);
    f.paths[path].unmarked = !mark;
  }
  if (!trusted) loaded->distrust_history();
  state.set_on_record(trusted);
  state.replace_source(aid, std::move(*loaded));
}

}  // namespace registry_detail

std::string registry_save(FusionState& state, std::uint32_t aid, std::string_view root,
                          SaveMode mode) {
  if (!usable_root(root)) return {};
  SourceState* source = state.find_source(aid);
  if (source == nullptr) return {};
  const std::string path = registry_path(root, aid);
  std::string text = registry_render(aid, *source);
  if (!mode.durable) mark_unsynced(text);
  SavedFiles& f = saved_files();
  std::lock_guard lock(save_lock(path));
  SavedFiles::PathNote note;
  {
    std::lock_guard files(f.mu);
    note = f.paths[path];
  }
  // A plain save over a file without the mark is flushed, once: a power cut
  // could otherwise bring that file back, and nothing would tell it from
  // the current one.
  std::string error = replace_file(root, aid, text, mode.durable || note.unmarked, !note.swept);
  if (error.empty() && mode.durable && !note.ancestors_synced) error = sync_ancestors(path);
  {
    std::lock_guard files(f.mu);
    SavedFiles::PathNote& now = f.paths[path];
    now.swept = true;
    if (error.empty()) {
      now.unmarked = mode.durable;
      now.ancestors_synced = now.ancestors_synced || mode.durable;
      f.saved.insert_or_assign({state.owner(), aid}, SavedFiles::Saved{path, digest_of(text)});
    } else {
      // The file now holds an older state, or the new one not flushed:
      // either way not one a later load may trust.
      now.unmarked = now.unmarked || mode.durable;
      f.saved.erase({state.owner(), aid});
    }
  }
  state.set_on_record(error.empty());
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

std::string settle_received(FusionState& state, std::uint32_t aid, std::string_view root,
                            bool changed, SaveMode mode) {
  if (!usable_root(root)) return {};
  const SourceState* source = state.find_source(aid);
  if (source == nullptr || !changed) return {};
  if (root_wants_sync(root)) mode = {.durable = true, .checked = true};
  const std::string error = registry_save(state, aid, root, mode);
  if (error.empty()) return {};
  // The file may now be older than the readings this receiver answered: a
  // next holder must not find it, nor this one hold what is not on disk.
  state.replace_source(aid, SourceState{});
  const std::string path = registry_path(root, aid);
  const registry_detail::SourceNames names = registry_detail::source_names(aid);
  std::string removal;
  const Fd dir = registry_detail::open_source_dir(root, names, false, false, removal);
  if (!dir) {
    // No folder reached without a link holds no file a load would read.
    removal.clear();
  } else if (registry_detail::unlink_fn(dir.get(), names.file.c_str()) != 0 && errno != ENOENT) {
    // Only a regular file can be loaded: anything else in its place is no
    // worse than nothing.
    const int err = errno;
    struct stat st {};
    if (::fstatat(dir.get(), names.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      removal = failure("unlink", err);
    }
  } else {
    bool flush;
    {
      SavedFiles& f = saved_files();
      std::lock_guard lock(f.mu);
      flush = mode.durable || f.paths[path].unmarked;
    }
    // A file without the mark that a power cut brings back would be trusted.
    if (flush && registry_detail::fsync_fn(dir.get()) != 0) removal = failure("sync directory", errno);
  }
  if (!removal.empty()) return removal;
  return mode.checked ? error : std::string();
}

}  // namespace registry_detail
}  // namespace lx
