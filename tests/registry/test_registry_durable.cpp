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
#include <optional>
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
// after it, the entry of every directory it made, and, the first time, the
// entries that lead to its directory (plain saves may have made them
// without a flush). A plain save flushes nothing, unless the file it
// replaces lacks the unsynced mark: a power cut could bring that one back.
TEST_F(RegistryDurable, DurableSavesFlushFileThenDirectory) {
  const std::string above = fs::canonical(root()).parent_path().string();
  const std::vector<std::string> flushed = {"sync file ./00/00/<tmp>", "rename ./00/00/7.json",
                                            "sync dir ./00/00"};
  std::vector<std::string> first_durable = flushed;
  first_durable.insert(first_durable.end(), {"sync dir ./00", "sync dir .", "sync dir " + above});
  struct Case {
    const char* name;
    bool durable;
    bool fresh;  // the source's directories do not exist yet, nor a record of them
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"plain, new", false, true, {"rename ./00/00/7.json"}},
      {"plain, again", false, false, {"rename ./00/00/7.json"}},
      {"durable, first", true, false, first_durable},
      {"durable, again", true, false, flushed},
      {"plain over a durable file", false, false, flushed},
      {"plain, again", false, false, {"rename ./00/00/7.json"}},
      {"durable, new", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fresh) {
      fs::remove_all(fs::path(root()) / "00");
      rd::forget_saved_files();
    }
    FusionState st = state_with(7, "1");
    g_calls.clear();
    EXPECT_EQ(lx::registry_save(st, 7, root(), {.durable = c.durable}), "");
    if (!c.calls.empty()) {
      EXPECT_EQ(g_calls, c.calls);
    } else {
      // Each directory made is flushed in its parent, before the file.
      EXPECT_EQ(std::vector<std::string>(g_calls.begin(), g_calls.begin() + 2),
                (std::vector<std::string>{"sync dir .", "sync dir ./00"}));
      EXPECT_EQ(std::vector<std::string>(g_calls.begin() + 2, g_calls.begin() + 5), flushed);
    }
    const std::string text = read_file(file_of(7));
    EXPECT_EQ(text.find(lx::UNSYNCED_MEMBER) == std::string::npos, c.durable) << text;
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
  EXPECT_EQ(std::vector<std::string>(g_calls.begin(), g_calls.begin() + 3),
            (std::vector<std::string>{"sync file ./00/00/<tmp>", "rename ./00/00/7.json",
                                      "sync dir ./00/00"}));
  g_fail_sync = EIO;
  EXPECT_EQ(lx::registry_settle(st, 7, root(), true, {}), "sync: Input/output error");
}

// A loaded state is trusted only when its file is byte for byte what its
// owner (a context) last saved at that path, and the owner sent nothing
// since from any other state.
TEST_F(RegistryDurable, LoadTrustsOnlyTheOwnersLastSave) {
  using Step = void (*)(const fs::path& file, const std::string& older, FusionState& st,
                        const std::string& root, const std::string& other_root);
  struct Case {
    const char* name;
    Step after_saves;
    std::uint64_t loader;  // the owner of the loading state; the saver is 1
    bool trusted;
  };
  const Step nothing = [](const fs::path&, const std::string&, FusionState&, const std::string&,
                          const std::string&) {};
  const std::vector<Case> cases = {
      {"as saved", nothing, 1, true},
      {"as saved, by another context", nothing, 2, false},
      {"an older copy put back",
       [](const fs::path& file, const std::string& older, FusionState&, const std::string&,
          const std::string&) { write_file(file, older); },
       1, false},
      {"another process",
       [](const fs::path&, const std::string&, FusionState&, const std::string&,
          const std::string&) { rd::forget_saved_files(); },
       1, false},
      {"the last save failed, the file rewritten",
       [](const fs::path& file, const std::string&, FusionState& st, const std::string& root,
          const std::string&) {
         st.find_source(7)->set_values(24, lx::ValueList{"3", "u"});
         fs::remove(file);
         fs::create_directories(file);
         lx::registry_save(st, 7, root);
         fs::remove(file);
         write_file(file, lx::registry_render(7, *st.find_source(7)));
       },
       1, false},
      // The file is the one last saved, but a later save failed: its packet
      // may have gone out.
      {"a later save failed, the file as saved",
       [](const fs::path&, const std::string&, FusionState& st, const std::string& root,
          const std::string&) {
         st.find_source(7)->set_values(24, lx::ValueList{"3", "u"});
         g_fail_sync = EIO;
         EXPECT_NE(lx::registry_save(st, 7, root, {.durable = true}), "");
         g_fail_sync = 0;
       },
       1, false},
      {"the owner saved another file since",
       [](const fs::path&, const std::string&, FusionState& st, const std::string&,
          const std::string& other_root) { lx::registry_save(st, 7, other_root); },
       1, false},
      {"the owner sent without a root since",
       [](const fs::path&, const std::string&, FusionState& st, const std::string&,
          const std::string&) { lx::registry_load(st, 7, ""); },
       1, false},
      {"the owner's state made anew without a file",
       [](const fs::path&, const std::string&, FusionState&, const std::string&,
          const std::string& other_root) {
         FusionState anew;
         anew.set_owner(1);
         lx::registry_load(anew, 7, other_root);
       },
       1, false},
      {"the owner's state made anew without a root",
       [](const fs::path&, const std::string&, FusionState&, const std::string&,
          const std::string&) {
         FusionState anew;
         anew.set_owner(1);
         lx::registry_load(anew, 7, "");
       },
       1, false},
  };
  const std::string other_root = root() + "/other";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState first = state_with(7, "1");
    first.set_owner(1);
    ASSERT_EQ(lx::registry_save(first, 7, root()), "");
    const std::string older = read_file(file_of(7));
    FusionState st = state_with(7, "2");
    st.set_owner(1);
    ASSERT_EQ(lx::registry_save(st, 7, root()), "");
    c.after_saves(file_of(7), older, st, root(), other_root);

    FusionState loaded;
    loaded.set_owner(c.loader);
    lx::registry_load(loaded, 7, root());
    ASSERT_NE(loaded.find_source(7), nullptr);
    EXPECT_EQ(loaded.find_source(7)->history_unknown(), !c.trusted);
    EXPECT_EQ(loaded.on_record(), c.trusted);
  }
}

// A plain save marks the file with the running boot. After a restart of
// the system such a file may be older than its last save: it is not
// loaded, and the source says why. A durable save's file has no mark.
TEST_F(RegistryDurable, FilesSavedWithoutSyncUnderAnEarlierBootAreNotLoaded) {
  const std::string boot(rd::boot_id());
  struct Case {
    const char* name;
    bool durable;
    const char* boot_at_load;  // null: the boot of the save
    bool loaded;
  };
  const Case cases[] = {
      {"plain, same boot", false, nullptr, true},
      {"plain, after a restart", false, "restarted", false},
      {"plain, boot not known", false, "", false},
      {"durable, after a restart", true, "restarted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st = state_with(7, "1");
    ASSERT_EQ(lx::registry_save(st, 7, root(), {.durable = c.durable}), "");
    if (c.boot_at_load != nullptr) rd::set_boot_id(c.boot_at_load);
    FusionState loaded;
    lx::registry_load(loaded, 7, root());
    rd::set_boot_id(boot);
    ASSERT_NE(loaded.find_source(7), nullptr);
    const SourceState& s = *loaded.find_source(7);
    EXPECT_EQ(s.tid_to_sig().size(), c.loaded ? 1u : 0u);
    EXPECT_EQ(s.unverified_file(), !c.loaded);
  }
  // The mark is a member readers skip: the file is a registry file as before.
  FusionState st = state_with(7, "1");
  ASSERT_EQ(lx::registry_save(st, 7, root()), "");
  std::optional<std::string_view> mark;
  const auto parsed = lx::registry_parse(read_file(file_of(7)), &mark);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->tid_to_vals(), st.find_source(7)->tid_to_vals());
  EXPECT_EQ(mark, std::optional<std::string_view>(boot));
}

// Temporary files that a process ending in a save (or a power cut) left
// beside a source's file go at the source's next save in a new process:
// this process's own, and those of processes that no longer run. Those of
// other sources and of running processes stay.
TEST_F(RegistryDurable, StaleTemporaryFilesGoAtTheNextSave) {
  FusionState st = state_with(7, "1");
  ASSERT_EQ(lx::registry_save(st, 7, root()), "");
  const fs::path dir = file_of(7).parent_path();
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {".7.json.tmp." + self + ".99", ".7.json.tmp.999999999.1"};
  const std::vector<std::string> kept = {".8.json.tmp." + self + ".1", ".7.json.tmp.1.5",
                                         ".7.json.tmp.x"};
  for (const auto& name : stale) write_file(dir / name, "{\"aid\"");
  for (const auto& name : kept) write_file(dir / name, "{");
  rd::forget_saved_files();
  ASSERT_EQ(lx::registry_save(st, 7, root()), "");
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

int denied_unlink(int, const char*) {
  errno = EACCES;
  return -1;
}

// A failed receiving save leaves no file a next holder would trust: the
// file goes, and so does the source in memory. A removal that fails is
// reported whatever the mode; a directory where the file would be is not
// a file anybody loads.
TEST_F(RegistryDurable, FailedReceivingSaveRemovesTheFile) {
  struct Case {
    const char* name;
    SaveMode mode;
    bool block_removal;
    std::string reason;
  };
  const Case cases[] = {
      {"unchecked", {}, false, ""},
      {"checked", {.checked = true}, false, "sync: Input/output error"},
      {"durable", {.durable = true, .checked = true}, false, "sync: Input/output error"},
      {"unchecked, removal fails", {}, true, "unlink: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st = state_with(7, "1");
    ASSERT_EQ(lx::registry_save(st, 7, root(), {.durable = true}), "");
    st.find_source(7)->set_values(24, lx::ValueList{"2", "u"});
    g_fail_sync = EIO;  // the save flushes: it replaces a file without the mark
    const rd::UnlinkFn saved_unlink = rd::unlink_fn;
    if (c.block_removal) rd::unlink_fn = denied_unlink;
    g_calls.clear();
    EXPECT_EQ(lx::registry_settle_received(st, 7, root(), true, c.mode), c.reason);
    g_fail_sync = 0;
    rd::unlink_fn = saved_unlink;
    ASSERT_NE(st.find_source(7), nullptr);
    EXPECT_TRUE(st.find_source(7)->tid_to_sig().empty());
    if (c.block_removal) {
      EXPECT_TRUE(fs::is_regular_file(file_of(7)));
    } else {
      EXPECT_FALSE(fs::exists(file_of(7)));
      // The removal is flushed: the file it removed had no mark.
      EXPECT_EQ(g_calls.back(), "sync dir ./00/00");
    }
  }
  FusionState st = state_with(7, "1");
  fs::remove(file_of(7));
  fs::create_directories(file_of(7) / "x");
  EXPECT_EQ(lx::registry_settle_received(st, 7, root(), true, {}), "");
  EXPECT_TRUE(st.find_source(7)->tid_to_sig().empty());
}

}  // namespace
