// How a source's folder and file are opened below a registry root: what a
// local user who can write inside the root may plant there (links, FIFOs,
// devices, huge files, linked folders) is refused with its reason and
// counts as absent, and no save goes through a linked folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "abi/lx_limits.h"
#include "fusion/fusion.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace rd = lx::registry_detail;
using lx_test::read_file;
using lx_test::TempDir;
using lx_test::write_file;

const std::string kFile = R"({"aid": "7", "templates": {"24": {"sig": "D.{TS}|", "last_vals_bin": []}}})";

lx::FusionState one_template() {
  lx::FusionState st;
  lx::SourceState s;
  s.bind("D.{TS}|k>\x01:\x01|", 24);
  s.set_values(24, lx::ValueList{"a", "u"});
  st.replace_source(7, std::move(s));
  return st;
}

// Each planted entry at a source's file path: refused unread with what it
// is, counting as absent. A FIFO read would block for ever, a link to
// /dev/zero would read without end.
TEST(RegistryOpen, PlantedFilesAreRefusedWithTheirReason) {
  const TempDir dir;
  const fs::path file = lx::registry_path(dir.str(), 7);
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  write_file(elsewhere, kFile);
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: this system does not allow it
    std::string reason;
  };
  const std::string at = "file 00/00/7.json: ";
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { return ::symlink("/dev/zero", file.c_str()) == 0; },
       at + "a symbolic link, not followed"},
      {"link to a registry file", [&] { return ::symlink(elsewhere.c_str(), file.c_str()) == 0; },
       at + "a symbolic link, not followed"},
      {"FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, at + "a FIFO"},
      {"device", [&] { return ::mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       at + "a character device"},
      {"socket", [&] { return ::mknod(file.c_str(), S_IFSOCK | 0600, 0) == 0; }, at + "a socket"},
      {"folder", [&] { return fs::create_directory(file); }, at + "a folder"},
      {"too large",
       [&] {
         write_file(file, "");
         fs::resize_file(file, lx::MAX_REGISTRY_FILE_LEN + 1);
         return true;
       },
       at + "larger than " + std::to_string(lx::MAX_REGISTRY_FILE_LEN) + " bytes"},
      {"missing", [] { return true; }, at + "look: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "00");
    fs::create_directories(file.parent_path());
    if (!c.plant()) {
      ASSERT_EQ(errno, EPERM);  // a device needs privileges tests may lack
      continue;
    }
    std::string text = "before";
    EXPECT_EQ(rd::read_registry_file(dir.str(), 7, text), c.reason);
    // Only a regular file makes a heartbeat of an unknown source load.
    EXPECT_EQ(lx::registry_file_exists(dir.str(), 7), fs::is_regular_file(fs::symlink_status(file)));
    lx::FusionState st;
    lx::registry_load(st, 7, dir.str());
    EXPECT_EQ(st.find_source(7), nullptr);
  }
  // The same file in its place is read.
  fs::remove_all(dir.path() / "00");
  write_file(file, kFile);
  std::string text;
  EXPECT_EQ(rd::read_registry_file(dir.str(), 7, text), "");
  EXPECT_EQ(text, kFile);
  EXPECT_TRUE(lx::registry_file_exists(dir.str(), 7));
}

TEST(RegistryOpen, SizeLimitIsInclusive) {
  const TempDir dir;
  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {{"", ""}, {"abcd", ""}, {"abcde", "larger than 4 bytes"}};
  for (const auto& c : cases) {
    write_file(dir.path() / "f", c.content);
    std::string out = "stale";
    EXPECT_EQ(rd::read_regular_file(fd, "f", 4, out), c.reason) << c.content;
    if (c.reason.empty()) {
      EXPECT_EQ(out, c.content);
    }
  }
  ::close(fd);
}

// A folder below the root that is a link (or no folder) is refused by
// loads and saves alike: nothing is read from where it points, and nothing
// written there.
TEST(RegistryOpen, LinkedFoldersAreNotFollowed) {
  const TempDir dir, other;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"first level is a link",
       [&](const fs::path& root) {
         write_file(other.path() / "00/7.json", kFile);
         fs::create_directory_symlink(other.path(), root / "00");
       },
       "folder 00: a symbolic link, not followed"},
      {"second level is a link",
       [&](const fs::path& root) {
         write_file(other.path() / "7.json", kFile);
         fs::create_directories(root / "00");
         fs::create_directory_symlink(other.path(), root / "00/00");
       },
       "folder 00/00: a symbolic link, not followed"},
      {"second level is a file",
       [&](const fs::path& root) { write_file(root / "00/00", "x"); },
       "folder 00/00: a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    fs::create_directories(root);
    fs::remove_all(other.path());
    fs::create_directories(other.path());
    c.plant(root);
    const auto before = read_file(other.path() / "00/7.json") + read_file(other.path() / "7.json");

    std::string text;
    EXPECT_EQ(rd::read_registry_file(root.string(), 7, text), c.reason);
    lx::FusionState loaded;
    lx::registry_load(loaded, 7, root.string());
    EXPECT_EQ(loaded.find_source(7), nullptr);

    lx::FusionState st = one_template();
    EXPECT_EQ(lx::registry_save(st, 7, root.string()), c.reason);
    EXPECT_TRUE(st.find_source(7)->save_pending());
    EXPECT_EQ(read_file(other.path() / "00/7.json") + read_file(other.path() / "7.json"), before);
    for (const auto& e : fs::recursive_directory_iterator(other.path())) {
      EXPECT_EQ(e.path().filename().string().rfind(".tmp", 0), std::string::npos) << e.path();
    }
  }
}

// The root itself is the caller's: a root given as a link to a folder is
// used as that folder.
TEST(RegistryOpen, RootMayBeALink) {
  const TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "root");
  lx::FusionState st = one_template();
  EXPECT_EQ(lx::registry_save(st, 7, (dir.path() / "root").string()), "");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "real/00/00/7.json"));
  lx::FusionState loaded;
  lx::registry_load(loaded, 7, (dir.path() / "root").string());
  EXPECT_NE(loaded.find_source(7), nullptr);
}

// The sync marker counts only as a regular file of its own, not through a
// link: a link planted under that name asks for nothing.
TEST(RegistryOpen, SyncMarkerIsNotFollowed) {
  const TempDir dir;
  write_file(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / std::string(lx::SYNC_MARKER));
  static int syncs;
  syncs = 0;
  const rd::FsyncFn saved = rd::fsync_fn;
  rd::fsync_fn = [](int fd) {
    ++syncs;
    return ::fsync(fd);
  };
  lx::FusionState st = one_template();
  EXPECT_EQ(lx::registry_settle(st, 7, dir.str(), true, {}), "");
  EXPECT_EQ(syncs, 0);
  fs::remove(dir.path() / std::string(lx::SYNC_MARKER));
  write_file(dir.path() / std::string(lx::SYNC_MARKER), "");
  EXPECT_EQ(lx::registry_settle(st, 7, dir.str(), true, {}), "");
  EXPECT_GT(syncs, 0);
  rd::fsync_fn = saved;
}

}  // namespace
