// Durable and checked saves, the memory of a failed save, and which loaded
// files the sender may trust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fusion/fusion.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lx::FusionState;
using lx::SaveMode;
using lx::SourceState;
namespace rd = lx::registry_detail;

using lx_test::read_file;
using lx_test::write_file;

std::string fd_path(int fd) {
  char link[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The file system calls of the save, in order, as "sync <path>" and
// "rename <to>", with paths relative to the test's directory.
std::vector<std::string> g_calls;
fs::path g_base;
int g_fail_sync = 0;  // errno the next file sync fails with; 0: none

std::string rel(const std::string& p) {
  const std::string base = fs::canonical(g_base).string();
  return p.starts_with(base) ? "." + p.substr(base.size()) : p;
}

int recording_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  const bool dir = S_ISDIR(st.st_mode);
  const std::string p = fd_path(fd);
  g_calls.push_back((dir ? "sync dir " : "sync file ") +
                    (dir ? rel(p) : rel(p.substr(0, p.rfind('/'))) + "/<tmp>"));
  if (!dir && g_fail_sync != 0) {
    errno = g_fail_sync;
    return -1;
  }
  return ::fsync(fd);
}

int recording_rename(int dir, const char* from, const char* to) {
  g_calls.push_back("rename " + rel(fd_path(dir) + "/" + to));
  return ::renameat(dir, from, dir, to);
}

class RegistryDurable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_base = dir_.path();
    g_calls.clear();
    g_fail_sync = 0;
    saved_rename_ = rd::rename_fn;
    rd::fsync_fn = recording_fsync;
    rd::rename_fn = recording_rename;
  }
  void TearDown() override {
    rd::fsync_fn = ::fsync;
    rd::rename_fn = saved_rename_;
  }

  std::string root() const { return dir_.str(); }

  rd::RenameFn saved_rename_ = nullptr;
  fs::path file_of(std::uint32_t aid) const { return lx::registry_path(root(), aid); }

  FusionState state_with(std::uint32_t aid, std::string_view value) {
    FusionState st;
    SourceState s;
    s.bind("D.{TS}|k>\x01:\x01|", 24);
    s.set_values(24, lx::ValueList{std::string(value), "u"});
    st.replace_source(aid, std::move(s));
    return st;
  }

  lx_test::TempDir dir_;
};

// A durable save flushes the new file before the rename and its directory
// after it, and the entry of every directory it made; a plain save flushes
// nothing.
TEST_F(RegistryDurable, DurableSavesFlushFileThenDirectory) {
  struct Case {
    const char* name;
    bool durable;
    bool first;  // the source's directories do not exist yet
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"plain, new", false, true, {"rename ./00/00/7.json"}},
      {"durable, new",
       true,
       true,
       {"sync dir .", "sync dir ./00", "sync file ./00/00/<tmp>", "rename ./00/00/7.json",
        "sync dir ./00/00"}},
      {"durable, again",
       true,
       false,
       {"sync file ./00/00/<tmp>", "rename ./00/00/7.json", "sync dir ./00/00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first) fs::remove_all(fs::path(root()) / "00");
    FusionState st = state_with(7, "1");
    g_calls.clear();
    EXPECT_EQ(lx::registry_save(st, 7, root(), {.durable = c.durable}), "");
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(read_file(file_of(7)), lx::registry_render(7, *st.find_source(7)));
  }
}

TEST_F(RegistryDurable, FailedFlushKeepsTheOldFileAndIsPending) {
  FusionState old_state = state_with(7, "1");
  ASSERT_EQ(lx::registry_save(old_state, 7, root()), "");
  const std::string old_file = read_file(file_of(7));

  FusionState st = state_with(7, "2");
  g_fail_sync = EIO;
  EXPECT_EQ(lx::registry_save(st, 7, root(), {.durable = true}), "sync: Input/output error");
  EXPECT_TRUE(st.find_source(7)->save_pending());
  EXPECT_EQ(read_file(file_of(7)), old_file);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_of(7).parent_path()), {}), 1);

  g_fail_sync = 0;
  EXPECT_EQ(lx::registry_save(st, 7, root(), {.durable = true}), "");
  EXPECT_FALSE(st.find_source(7)->save_pending());
  EXPECT_NE(read_file(file_of(7)), old_file);
}

// registry_settle saves after a change or a failed save, and only then;
// under a root with the sync marker every save is durable and checked.
TEST_F(RegistryDurable, SettleSavesChangesAndPendingFailures) {
  FusionState st = state_with(7, "1");
  EXPECT_EQ(lx::registry_settle(st, 7, root(), false, {}), "");
  EXPECT_FALSE(fs::exists(file_of(7)));

  // Unchecked: the failure is only remembered.
  fs::create_directories(file_of(7));
  EXPECT_EQ(lx::registry_settle(st, 7, root(), true, {}), "");
  EXPECT_TRUE(st.find_source(7)->save_pending());
  EXPECT_FALSE(st.find_source(7)->history_unknown());
  // Checked: the reason comes back, and the templates are to be sent whole.
  EXPECT_EQ(lx::registry_settle(st, 7, root(), false, {.checked = true}), "rename: Is a directory");
  EXPECT_TRUE(st.find_source(7)->history_unknown());

  // Nothing changed, but the failed save is written now.
  fs::remove(file_of(7));
  g_calls.clear();
  EXPECT_EQ(lx::registry_settle(st, 7, root(), false, {}), "");
  EXPECT_EQ(g_calls, std::vector<std::string>{"rename ./00/00/7.json"});
  EXPECT_FALSE(st.find_source(7)->save_pending());
  g_calls.clear();
  EXPECT_EQ(lx::registry_settle(st, 7, root(), false, {}), "");
  EXPECT_TRUE(g_calls.empty());

  // The marker asks for durable, checked saves.
  write_file(fs::path(root()) / std::string(lx::SYNC_MARKER), "");
  EXPECT_EQ(lx::registry_settle(st, 7, root(), true, {}), "");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"sync file ./00/00/<tmp>", "rename ./00/00/7.json",
                                               "sync dir ./00/00"}));
  g_fail_sync = EIO;
  EXPECT_EQ(lx::registry_settle(st, 7, root(), true, {}), "sync: Input/output error");
}

// A loaded state is trusted only when its file is byte for byte what this
// process last saved at that path.
TEST_F(RegistryDurable, LoadTrustsOnlyTheFileThisProcessLastSaved) {
  struct Case {
    const char* name;
    void (*after_saves)(const fs::path& file, const std::string& older, FusionState& st,
                        const std::string& root);
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"as saved", [](const fs::path&, const std::string&, FusionState&, const std::string&) {},
       true},
      {"an older copy put back",
       [](const fs::path& file, const std::string& older, FusionState&, const std::string&) {
         write_file(file, older);
       },
       false},
      {"another process",
       [](const fs::path&, const std::string&, FusionState&, const std::string&) {
         rd::forget_saved_files();
       },
       false},
      {"the last save failed",
       [](const fs::path& file, const std::string&, FusionState& st, const std::string& root) {
         st.find_source(7)->set_values(24, lx::ValueList{"3", "u"});
         fs::remove(file);
         fs::create_directories(file);
         lx::registry_save(st, 7, root);
         fs::remove(file);
         write_file(file, lx::registry_render(7, *st.find_source(7)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState first = state_with(7, "1");
    ASSERT_EQ(lx::registry_save(first, 7, root()), "");
    const std::string older = read_file(file_of(7));
    FusionState st = state_with(7, "2");
    ASSERT_EQ(lx::registry_save(st, 7, root()), "");
    c.after_saves(file_of(7), older, st, root());

    FusionState loaded;
    lx::registry_load(loaded, 7, root());
    ASSERT_NE(loaded.find_source(7), nullptr);
    EXPECT_EQ(loaded.find_source(7)->history_unknown(), !c.trusted);
  }
}

}  // namespace
