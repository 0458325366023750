/*
 * Sets up a registry directory for one role and reads or removes the file that a source id has
 * below it. registry_path makes the path absolute, creates what is absent and checks owner and
 * permissions; claim_registry needs the directory to exist, and records the role in a marker file
 * or compares it with the one recorded. read_source_file and remove_source_file share
 * open_source_folder, which goes down one folder at a time through descriptors. The first two
 * throw UsageError, while the file functions return a reason, empty on success or when the file is
 * absent.
 */
#include "tools/library/registry_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "abi/lx_limits.h"
#include "registry/registry.h"
#include "registry/regular_file.h"
#include "tools/cli/args.h"
#include "tools/cli/report.h"

namespace tessel {
namespace {

namespace rd = lx::registry_detail;

const char* const ROLE_MARKER = ".tessel-role";

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// As ssh's StrictModes: a root that another user owns, or that group or
// others may write, lets them plant templates or redirect its folders.
void check_root_owner(const std::string& dir, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw UsageError("--registry " + dir + ": " + last_error());
  if (!S_ISDIR(st.st_mode)) throw UsageError("--registry " + dir + ": Not a directory");
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    throw UsageError("--registry " + dir + ": owned by uid " + std::to_string(st.st_uid) +
                     ", not by this user (uid " + std::to_string(me) +
                     "); a registry directory must be its user's own, as whoever can write in "
                     "it decides what the receivers answer");
  }
  // 0775 & 022 leaves 020 and is refused; 0755 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw UsageError(
        "--registry " + dir + ": writable by group or others (mode " + octal_mode(st.st_mode) +
        "); a registry directory must be writable by its owner only (chmod go-w " + path + ")");
  }
}

}  // namespace

std::string make_private_dirs(const std::string& path) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". An existing entry
  // passes with EEXIST even if it is a plain file; check_root_owner catches that for the last
  // part, and the next mkdir fails for an earlier one.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
      return last_error();
    }
    if (at == std::string::npos) return "";
  }
}

std::string registry_path(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) throw UsageError("--registry needs a directory");
  std::error_code ec;
  const auto abs = fs::absolute(dir, ec);
  std::string path = ec ? dir : abs.lexically_normal().string();
  // Normalising keeps a trailing slash, so "/a/b/" loses it here, while "/" itself stays.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (const std::string why = make_private_dirs(path); !why.empty()) {
    throw UsageError("--registry " + dir + ": " + why);
  }
  // Comes after the folders are made, since it stats the path and would refuse one that does not
  // exist yet.
  check_root_owner(dir, path);
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    throw UsageError("--registry " + dir + ": " + last_error());
  }
  return path;
}

void claim_registry(const std::string& root, std::string_view role, bool shared,
                    std::string_view override_option) {
  const std::string marker = root + "/" + ROLE_MARKER;
  const std::string mine = std::string(role) + "\n";
  const rd::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw UsageError("--registry " + root + ": " + last_error());
  const auto cannot_mark = [&](const std::string& reason) {
    return UsageError("--registry " + root + ": cannot mark it as used by " + std::string(role) +
                      ": " + reason);
  };
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link under the marker's name, even a dangling one, counts as
  // present and goes on to the read below.
  if (::fstatat(dir.get(), ROLE_MARKER, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Written whole under a name of this process's, then linked to the
    // marker's name, which fails when the marker exists: a process started
    // at the same time never reads a marker half written.
    const std::string mine_tmp = std::string(ROLE_MARKER) + "." + std::to_string(::getpid());
    const int fd =
        ::openat(dir.get(), mine_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE);
    if (fd < 0) throw cannot_mark(last_error());
    const bool written = ::write(fd, mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
    // Kept before close can change errno; a failed close replaces it if the write itself went
    // well.
    std::string reason = last_error();
    const bool closed = ::close(fd) == 0;
    if (written && !closed) reason = last_error();
    const bool linked =
        written && closed && ::linkat(dir.get(), mine_tmp.c_str(), dir.get(), ROLE_MARKER, 0) == 0;
    // Saved before unlinkat can overwrite it.
    const int link_error = errno;
    ::unlinkat(dir.get(), mine_tmp.c_str(), 0);
    if (!written || !closed) throw cannot_mark(reason);
    if (linked) return;
    // EEXIST means another process marked the root first; its marker is then read and judged like
    // an older one.
    if (link_error != EEXIST) {
      errno = link_error;
      throw cannot_mark(last_error());
    }
  }
  std::string held;
  if (const std::string why = rd::read_regular_file(dir.get(), ROLE_MARKER, MAX_MARKER_LEN, held);
      !why.empty()) {
    throw UsageError("--registry " + root + ": " + marker + " refused: " + why);
  }
  // shared lets another role's marker pass, though the marker must still have been readable.
  if (held == mine || shared) return;
  const std::string other = held == "send\n"      ? "tessel send or publish --readings"
                            : held == "receive\n" ? "tessel receive or ingest"
                                                  : "another command";
  throw UsageError("--registry " + root + " holds the templates of " + other + " (" + marker +
                   "); a " + (role == "send" ? "sender" : "receiver") +
                   " needs a directory of its own, as each side's files must say what that side "
                   "sent or received" +
                   (override_option.empty()
                        ? std::string()
                        : " (" + std::string(override_option) + " uses it anyway)"));
}

namespace {

// Opens the folder of source `aid`'s file below `root` into `dir` and
// names the file, without following links below the root; "" or the
// reason, with `missing` set when a folder is not there.
std::string open_source_folder(const std::string& root, std::uint32_t aid, rd::Fd& dir,
                               std::string& file, bool& missing) {
  missing = false;
  // "/D1/D2/N.json", as the library names it below a root.
  const std::string below = lx::registry_path("/", aid);
  // For "/ab/cd/N.json" the folders are characters 1-2 and 4-5 and the file name starts at 7, so
  // both folder names must be two characters long.
  const std::string folders[] = {below.substr(1, 2), below.substr(4, 2)};
  file = below.substr(7);
  dir.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return rd::failure("open root", errno);
  std::string shown;
  for (const std::string& name : folders) {
    shown += shown.empty() ? name : "/" + name;
    // Opening relative to the folder already held keeps the walk in that folder even if a path
    // above is renamed. dir moves on after success, so on failure it is still the parent that
    // fstatat below looks in.
    rd::Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      struct stat st {};
      if (err == ENOENT) {
        missing = true;
        return "";
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode)) {
        return "folder " + shown + ": " + rd::entry_kind(st.st_mode);
      }
      return rd::failure("folder " + shown, err);
    }
    dir = std::move(next);
  }
  return "";
}

}  // namespace

std::string read_source_file(const std::string& root, std::uint32_t aid, std::string& text,
                             bool& missing) {
  rd::Fd dir;
  std::string file;
  if (std::string why = open_source_folder(root, aid, dir, file, missing);
      !why.empty() || missing) {
    return why;
  }
  struct stat st {};
  // Tells an absent file from one that cannot be read; other failures are left to
  // read_regular_file to report.
  if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    missing = true;
    return "";
  }
  return rd::read_regular_file(dir.get(), file, lx::MAX_REGISTRY_FILE_LEN, text);
}

std::string remove_source_file(const std::string& root, std::uint32_t aid) {
  rd::Fd dir;
  std::string file;
  bool missing = false;
  if (std::string why = open_source_folder(root, aid, dir, file, missing);
      !why.empty() || missing) {
    return why;
  }
  // An absent file or folder counts as removed. Without AT_REMOVEDIR a link is removed itself, not
  // its target, and the emptied folders stay.
  if (::unlinkat(dir.get(), file.c_str(), 0) != 0 && errno != ENOENT) {
    return rd::failure("remove " + file, errno);
  }
  return "";
}

}  // namespace tessel
