// Private to registry/: how a source's folder and file are opened, and the
// file writer's system calls, replaceable by tests that need a write to
// fail part-way, count directory calls or lose what was not flushed.
#ifndef LX_REGISTRY_INTERNAL_H
#define LX_REGISTRY_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "registry/regular_file.h"

namespace lx::registry_detail {

// Folders and files the registry makes are its owner's alone: a registry
// file holds each source's last values.
inline constexpr mode_t DIR_MODE = 0700;
inline constexpr mode_t FILE_MODE = 0600;

using WriteFn = ssize_t (*)(int fd, const void* buf, std::size_t len);
// ::write unless a test put something else here.
extern WriteFn write_fn;

// Makes the folder `name` in the folder `dir` (AT_FDCWD: `name` is a path).
using MkdirFn = int (*)(int dir, const char* name, mode_t mode);
// ::mkdirat unless a test put something else here.
extern MkdirFn mkdir_fn;

// Renames `from` to `to`, both in the folder `dir`.
using RenameFn = int (*)(int dir, const char* from, const char* to);
// ::renameat within one folder unless a test put something else here.
extern RenameFn rename_fn;

// Removes `name` in the folder `dir`.
using UnlinkFn = int (*)(int dir, const char* name);
// ::unlinkat unless a test put something else here; removes a file a failed
// receiving save left.
extern UnlinkFn unlink_fn;

using FsyncFn = int (*)(int fd);
// ::fsync unless a test put something else here; called for files and
// directories alike.
extern FsyncFn fsync_fn;

// Forgets which files this process saved, as a new process would not know.
void forget_saved_files();

// The kernel's id of the running boot, as saves mark files with it.
std::string_view boot_id();

// Stands for the kernel's boot id from now on, as after a restart of the
// system; empty: not known.
void set_boot_id(std::string_view id);

// The names below the root of a source's file: ROOT/shard1/shard2/file.
struct SourceNames {
  std::string shard1, shard2, file;
};
SourceNames source_names(std::uint32_t aid);

// The folder that holds a source's file: its two shard folders below the
// root opened one at a time, each refused when it is a link or no folder
// (links in the root's own path are followed: the root is the caller's).
// `make`: missing folders are made (DIR_MODE), the root's missing
// ancestors included; `durable`: the entry of each folder made is flushed.
// An invalid Fd and `reason` when any step fails.
Fd open_source_dir(std::string_view root, const SourceNames& names, bool make, bool durable,
                   std::string& reason);

// A source's registry file, read as read_regular_file reads, at most
// MAX_REGISTRY_FILE_LEN bytes. Empty, or the reason it was refused, which
// names the folder or file below the root.
std::string read_registry_file(std::string_view root, std::uint32_t aid, std::string& text);

}  // namespace lx::registry_detail

#endif
