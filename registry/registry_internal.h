// Private to registry/: the file writer's system calls, replaceable by
// tests that need a write to fail part-way, count directory calls or lose
// what was not flushed.
#ifndef LX_REGISTRY_INTERNAL_H
#define LX_REGISTRY_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace lx::registry_detail {

using WriteFn = ssize_t (*)(int fd, const void* buf, std::size_t len);
// ::write unless a test put something else here.
extern WriteFn write_fn;

using MkdirFn = int (*)(const char* path, mode_t mode);
// ::mkdir unless a test put something else here.
extern MkdirFn mkdir_fn;

using RenameFn = int (*)(const char* from, const char* to);
// ::rename unless a test put something else here.
extern RenameFn rename_fn;

using UnlinkFn = int (*)(const char* path);
// ::unlink unless a test put something else here; removes a file a failed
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

}  // namespace lx::registry_detail

#endif
