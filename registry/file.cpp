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
}  // namespace

WriteFn write_fn = ::write;
MkdirFn mkdir_fn = ::mkdirat;
RenameFn rename_fn = rename_within;
FsyncFn fsync_fn = ::fsync;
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

// Writes a uniquely named file beside the source's file and renames it over
// that, so readers and concurrent writers only ever see a whole file. The
// folders are reached from the root without following links
// (open_source_dir) and made only when they are missing, so that later
// saves of a source make no directory call; the temporary file is made new
// (never through a link), and the rename replaces whatever entry had the
// file's name. Durable: the file's data is flushed before the rename and
// the folder after it, so that after a power cut the path holds either the
// old file or the new one, and the new one once this returns. Empty or the
// reason of the failure.
std::string replace_file(std::string_view root, std::uint32_t aid, std::string_view content,
                         bool durable) {
  static std::atomic<std::uint64_t> counter{0};
  const registry_detail::SourceNames names = registry_detail::source_names(aid);
  std::string error;
  const Fd dir = registry_detail::open_source_dir(root, names, true, durable, error);
  if (!dir) return error;
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, ".tmp.%ld.%llu", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  const int fd = ::openat(dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          registry_detail::FILE_MODE);
  if (fd < 0) return failure("create", errno);
  if (!write_all(fd, content)) {
    error = failure("write", errno);
  } else if (durable && registry_detail::fsync_fn(fd) != 0) {
    error = failure("sync", errno);
  }
  if (::close(fd) != 0 && error.empty()) error = failure("close", errno);
  if (error.empty() && registry_detail::rename_fn(dir.get(), tmp, names.file.c_str()) != 0) {
    error = failure("rename", errno);
  }
  if (!error.empty()) {
    ::unlinkat(dir.get(), tmp, 0);
    return error;
  }
  if (durable && registry_detail::fsync_fn(dir.get()) != 0) return failure("sync directory", errno);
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
  // A file refused for what it is (a link, a FIFO, a device, too large)
  // counts as absent, as a damaged one does.
  std::string text;
  if (!read_registry_file(root, aid, text).empty()) return;
  const std::string path = registry_path(root, aid);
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
  std::string error = replace_file(root, aid, text, mode.durable);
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
