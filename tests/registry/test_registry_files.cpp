// registry_load and registry_save against a real directory tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fusion/fusion.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lx::FusionState;
using lx::SourceState;
using lx::ValueList;

const char kExampleSig[] = "D.S.{TS}|k1>\x01:\x01|L|";

using lx_test::read_file;
using lx_test::write_file;

// What a save that is not durable writes: the file's layout, marked with
// the running boot.
std::string plain_file(std::uint32_t aid, const SourceState& state) {
  std::string text = lx::registry_render(aid, state);
  // The member goes in before the last two characters of the rendered text, led by a comma, so
  // that it ends up last in the outer object. If registry_render ends its text differently, this
  // offset has to follow.
  text.insert(text.size() - 2, R"(,
  "unsynced_boot": ")" + std::string(lx::registry_detail::boot_id()) + "\"");
  return text;
}

// Every path below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // The recursive iterator throws on a missing directory, while callers want an empty set for it.
  // Directories are listed along with files, so a stray temporary file or an unwanted directory
  // breaks a comparison.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The caller picks the template numbers, so two states can hold the same source under different
// ones, and every template gets the same values.
SourceState make_source(std::vector<std::pair<std::uint32_t, std::string>> sigs,
                        ValueList values = {}) {
  SourceState s;
  for (auto& [tid, sig] : sigs) {
    s.bind(sig, tid);
    s.set_values(tid, values);
  }
  return s;
}

// The arguments are pasted in without escaping, so `sig` must already be in JSON form. The numbers
// are text so that a test can pass a bad name such as "x". The two stored values decode to "a.u"
// and "12".
std::string template_file(std::string_view aid, std::string_view tid, std::string_view sig) {
  return R"({"aid": ")" + std::string(aid) + R"(", "templates": {")" + std::string(tid) +
         R"(": {"sig": ")" + std::string(sig) + R"(", "last_vals_bin": ["YS51", "MTI="]}}})";
}

// Gives each test a new, empty directory as its registry root and removes it afterwards, so exact
// comparisons of the whole tree are possible.
class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lx-registry-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_.string();
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Takes the path from the registry's own function: 42 is at 00/00/42.json and 123456789 at
  // 01/23/123456789.json.
  fs::path file_of(std::uint32_t aid) const { return lx::registry_path(root_, aid); }

  fs::path dir_;
  std::string root_;
};

TEST_F(RegistryFiles, LoadFindsTheFileByPathWhateverItsAidSays) {
  // The file claims source 7 but lies at the path of 42. The path decides, and no source 7 may
  // appear.
  write_file(file_of(42), template_file("7", "24", R"(D.S.{TS}|k1>\u0001:\u0001|L|)"));
  for (std::string root : {root_, root_ + "/"}) {
    SCOPED_TRACE(root);
    FusionState reg;
    lx::registry_load(reg, 42, root);
    ASSERT_NE(reg.find_source(42), nullptr);
    EXPECT_EQ(reg.find_source(7), nullptr);
    const SourceState& s = *reg.find_source(42);
    EXPECT_EQ(s.tid_to_sig().at(24), kExampleSig);
    EXPECT_EQ(s.sig_to_tid().at(kExampleSig), 24u);
    EXPECT_EQ(s.tid_to_vals().at(24), (ValueList{"a.u", "12"}));
    // New numbers continue after the highest one loaded: 24 gives 25.
    EXPECT_EQ(s.next_tid(), 25u);
  }
}

TEST_F(RegistryFiles, LoadReadsTheFileOnlyWhileTheSourceHasNoState) {
  write_file(file_of(42), template_file("42", "24", "first"));
  FusionState reg;
  lx::registry_load(reg, 42, root_);
  ASSERT_NE(reg.find_source(42), nullptr);

  write_file(file_of(42), template_file("42", "30", "second"));
  // The source already has a state, so this load must not read the changed file. Otherwise a state
  // in use would be replaced by what is on disk.
  lx::registry_load(reg, 42, root_);
  const SourceState& s = *reg.find_source(42);
  EXPECT_EQ(s.tid_to_sig(), (std::unordered_map<std::uint32_t, std::string>{{24, "first"}}));
  EXPECT_EQ(s.next_tid(), 25u);

  // A state the encoder created is not replaced by the file either.
  FusionState other;
  // source_of creates an empty state, and even that counts as one: the load leaves it empty
  // although the file holds a template.
  other.source_of(42);
  lx::registry_load(other, 42, root_);
  EXPECT_TRUE(other.find_source(42)->tid_to_sig().empty());
}

TEST_F(RegistryFiles, LoadThatYieldsNothingLeavesNoMark) {
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"no file", [] {}},
      {"empty file", [&] { write_file(file_of(42), ""); }},
      {"not JSON", [&] { write_file(file_of(42), "{\"templates\": {\"24\": "); }},
      {"templates absent", [&] { write_file(file_of(42), R"({"aid": "42"})"); }},
      {"templates empty", [&] { write_file(file_of(42), R"({"aid": "42", "templates": {}})"); }},
      {"only bad names", [&] { write_file(file_of(42), template_file("42", "x", "S")); }},
      {"path is a directory", [&] { fs::create_directories(file_of(42)); }},
  };
  // A failed load must not leave an empty source behind, because an existing state keeps later
  // loads from reading the file. Each case therefore ends with a good file and a second load that
  // has to succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "00");
    c.setup();
    FusionState reg;
    lx::registry_load(reg, 42, root_);
    EXPECT_EQ(reg.find_source(42), nullptr);
    EXPECT_TRUE(reg.sources().empty());

    // The source starts fresh, and a later load tries the file again.
    EXPECT_EQ(lx::encode_reading(reg, 43, {}, "S", {}).tid(), 24u);
    // One case leaves a directory at the file's path, which has to go before a file can be written
    // there.
    fs::remove_all(dir_ / "00");
    write_file(file_of(42), template_file("42", "31", "S"));
    lx::registry_load(reg, 42, root_);
    ASSERT_NE(reg.find_source(42), nullptr);
    EXPECT_EQ(reg.find_source(42)->next_tid(), 32u);
  }
}

TEST_F(RegistryFiles, NoRootTouchesNothing) {
  // The working directory belongs to the whole process, so the destructor puts it back however the
  // test body ends. The guard records the old path before the change below.
  struct CwdGuard {
    fs::path old = fs::current_path();
    ~CwdGuard() { fs::current_path(old); }
  } cwd;
  fs::current_path(dir_);
  // A file where a root of "" or "." would find one.
  write_file(dir_ / "00/00/42.json", template_file("42", "24", "S"));
  const auto before = tree(dir_);
  // An empty root joined to the shard path would name this absolute file. Its state is recorded
  // first, since the machine running the test might have one.
  const bool abs_before = fs::exists("/00/00/43.json");

  FusionState reg;
  reg.replace_source(43, make_source({{24, "S"}}, {"v"}));
  // Both views are empty, but the first has a null data pointer and the second does not.
  for (std::string_view root : {std::string_view(), std::string_view("", 0)}) {
    lx::registry_load(reg, 42, root);
    lx::registry_save(reg, 43, root);
  }
  EXPECT_EQ(reg.find_source(42), nullptr);
  EXPECT_EQ(tree(dir_), before);
  EXPECT_EQ(fs::exists("/00/00/43.json"), abs_before);
}

// The system would read such a path only up to the NUL byte.
TEST_F(RegistryFiles, RootWithNulByteIsRefused) {
  // The name "cut" is what remains of the root before the NUL. A load that passed the path on
  // would find this valid file and create the source.
  write_file(dir_ / "cut", template_file("42", "24", "S"));
  FusionState reg;
  lx::registry_load(reg, 42, (dir_ / "cut").string() + std::string("\0/x", 3));
  EXPECT_EQ(reg.find_source(42), nullptr);

  reg.replace_source(43, make_source({{24, "S"}}));
  // The explicit length 3 keeps the NUL in the root. A path cut short there would leave an entry
  // called "new" in the tree.
  lx::registry_save(reg, 43, (dir_ / "new").string() + std::string("\0/x", 3));
  EXPECT_EQ(tree(dir_), std::set<std::string>{"cut"});
}

TEST_F(RegistryFiles, SaveCreatesMissingDirectories) {
  // Neither "a" nor "b" exists, so the save has to make the root and its parent as well as the two
  // shard directories.
  const std::string root = (dir_ / "a" / "b").string();
  FusionState reg;
  reg.replace_source(123456789, make_source({{24, kExampleSig}}, {"a.u", "12"}));
  lx::registry_save(reg, 123456789, root);

  const fs::path file = dir_ / "a/b/01/23/123456789.json";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(read_file(file), plain_file(123456789, *reg.find_source(123456789)));
  EXPECT_EQ(tree(dir_ / "a/b"),
            (std::set<std::string>{"01", "01/23", "01/23/123456789.json"}));
}

TEST_F(RegistryFiles, SaveWithoutAStateForTheSourceWritesNothing) {
  FusionState reg;
  // The state holds no source at all here, and only a different one in the second save. Neither
  // call may even make a directory.
  lx::registry_save(reg, 42, root_);
  reg.replace_source(7, make_source({{24, "S"}}));
  lx::registry_save(reg, 42, root_);
  EXPECT_TRUE(tree(dir_).empty());
}

TEST_F(RegistryFiles, SaveReplacesTheWholeFile) {
  // The old content is longer than the new file, so writing over it without truncation would leave
  // a tail of x's.
  write_file(file_of(42), std::string(5000, 'x'));
  FusionState reg;
  // A source without templates still counts as a state, so its save writes a file.
  reg.source_of(42);
  lx::registry_save(reg, 42, root_);
  EXPECT_EQ(read_file(file_of(42)), plain_file(42, SourceState{}));

  reg.replace_source(42, make_source({{24, kExampleSig}, {25, "T"}}, {"a.u", "12"}));
  lx::registry_save(reg, 42, root_);
  FusionState back;
  lx::registry_load(back, 42, root_);
  ASSERT_NE(back.find_source(42), nullptr);
  EXPECT_EQ(back.find_source(42)->tid_to_sig(), reg.find_source(42)->tid_to_sig());
  EXPECT_EQ(back.find_source(42)->tid_to_vals(), reg.find_source(42)->tid_to_vals());
  EXPECT_EQ(tree(dir_), (std::set<std::string>{"00", "00/00", "00/00/42.json"}));
}

TEST_F(RegistryFiles, TwoStatesSharingARootBothSave) {
  FusionState a, b;
  a.replace_source(1, make_source({{24, "A1"}}));
  a.replace_source(5, make_source({{24, "A5"}}));
  b.replace_source(2, make_source({{24, "B2"}}));
  // Both states hold source 5, under different template numbers. The last save wins as a whole:
  // only 30 remains, with no merge of 24.
  b.replace_source(5, make_source({{30, "B5"}}, {"x"}));
  lx::registry_save(a, 1, root_);
  lx::registry_save(a, 5, root_);
  lx::registry_save(b, 2, root_);
  lx::registry_save(b, 5, root_);

  FusionState fresh;
  for (std::uint32_t aid : {1u, 2u, 5u}) lx::registry_load(fresh, aid, root_);
  ASSERT_EQ(fresh.sources().size(), 3u);
  EXPECT_EQ(fresh.find_source(1)->tid_to_sig().at(24), "A1");
  EXPECT_EQ(fresh.find_source(2)->tid_to_sig().at(24), "B2");
  EXPECT_EQ(fresh.find_source(5)->tid_to_sig(),
            (std::unordered_map<std::uint32_t, std::string>{{30, "B5"}}));
  EXPECT_EQ(tree(dir_), (std::set<std::string>{"00", "00/00", "00/00/1.json", "00/00/2.json",
                                                "00/00/5.json"}));
}

// Two states keep saving the same source while a reader watches the file:
// the reader must only ever see one whole file or the other.
TEST_F(RegistryFiles, ConcurrentSavesOfOneSourceNeverShowAPartialFile) {
  FusionState a, b;
  a.replace_source(9, make_source({{24, std::string(20000, 'a')}}, {"1", "2"}));
  b.replace_source(9, make_source({{25, std::string(30000, 'b')}}, {"3"}));
  // The expected texts are rendered before the threads start. They differ in length and content,
  // so a cut or mixed file matches neither.
  const std::string file_a = plain_file(9, *a.find_source(9));
  const std::string file_b = plain_file(9, *b.find_source(9));
  // Puts a whole file in place first, so that the reader's first look can't find it missing.
  lx::registry_save(a, 9, root_);

  std::atomic<int> writers_left{2};
  // Each writer uses a state of its own, so the threads share only the file and the counter. The
  // counter drops after a writer's last save, which ends the reader's loop.
  auto writer = [&](FusionState& st) {
    for (int i = 0; i < 300; ++i) lx::registry_save(st, 9, root_);
    --writers_left;
  };
  std::thread ta(writer, std::ref(a)), tb(writer, std::ref(b));
  int bad_reads = 0;
  while (writers_left > 0) {
    const std::string seen = read_file(file_of(9));
    // Bad reads are counted and checked after the joins, because leaving the test early with a
    // thread still joinable would end the process.
    if (seen != file_a && seen != file_b) ++bad_reads;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(tree(dir_ / "00/00"), std::set<std::string>{"9.json"});
}

// Many states save different sources of one shard directory at once: every
// save must arrive, each file with its own content.
TEST_F(RegistryFiles, ConcurrentSavesIntoOneDirectoryAllArrive) {
  // 8 * 150 gives the sources 0 to 1199, which all fall into the directory 00/00.
  constexpr std::uint32_t kThreads = 8, kPerThread = 150;
  std::vector<FusionState> states(kThreads);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    for (std::uint32_t i = 0; i < kPerThread; ++i) {
      const std::uint32_t aid = t * kPerThread + i;
      states[t].replace_source(aid, make_source({{24, std::to_string(aid) + std::string(4000, 's')}}));
    }
  }
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread
    // touches only states[t].
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        lx::registry_save(states[t], t * kPerThread + i, root_);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> want{"00", "00/00"};
  for (std::uint32_t aid = 0; aid < kThreads * kPerThread; ++aid) {
    want.insert("00/00/" + std::to_string(aid) + ".json");
    // Undoes the numbering above: source 301 is 2 * 150 + 1, so it belongs to states[2].
    const FusionState& owner = states[aid / kPerThread];
    EXPECT_EQ(read_file(file_of(aid)), plain_file(aid, owner.sources().at(aid)))
        << aid;
  }
  EXPECT_EQ(tree(dir_), want);
}

int g_mkdir_calls = 0;

// Counts the call and then makes the directory, so saves work as usual while they are watched.
int counting_mkdir(int dir, const char* name, mode_t mode) {
  ++g_mkdir_calls;
  return ::mkdirat(dir, name, mode);
}

// After a source's first save its directories exist: later saves are one
// file write and one rename each, without directory calls.
TEST_F(RegistryFiles, LaterSavesMakeNoDirectories) {
  const lx::registry_detail::MkdirFn saved = lx::registry_detail::mkdir_fn;
  lx::registry_detail::mkdir_fn = counting_mkdir;
  g_mkdir_calls = 0;
  FusionState reg;
  const std::vector<std::string_view> a{"a"}, b{"b"};
  lx::encode_reading(reg, 42, {}, "S", a);
  lx::registry_save(reg, 42, root_);
  // Shows that the hook is really in use, as the zero expected below would otherwise prove
  // nothing.
  EXPECT_GT(g_mkdir_calls, 0);
  g_mkdir_calls = 0;
  for (int i = 0; i < 3; ++i) {
    // The values go b, a, b, so each save has a change to write and the last file holds "b", which
    // is Yg== in base64.
    lx::encode_reading(reg, 42, {}, "S", i % 2 ? a : b);
    lx::registry_save(reg, 42, root_);
  }
  lx::registry_detail::mkdir_fn = saved;
  EXPECT_EQ(g_mkdir_calls, 0);
  EXPECT_NE(read_file(file_of(42)).find("\"Yg==\""), std::string::npos);
}

// Replaces the file writer for one test.
class WriteFnGuard {
 public:
  // The old writer is stored before the body replaces it, and the destructor restores it even when
  // an assertion leaves the scope early.
  explicit WriteFnGuard(lx::registry_detail::WriteFn fn) : saved_(lx::registry_detail::write_fn) {
    lx::registry_detail::write_fn = fn;
  }
  ~WriteFnGuard() { lx::registry_detail::write_fn = saved_; }

 private:
  lx::registry_detail::WriteFn saved_;
};

// Shared by the replacement writers below that count their calls. A test sets it to zero before
// installing one of them.
int g_write_calls = 0;

ssize_t fail_at_once(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

ssize_t part_then_no_space(int fd, const void* buf, std::size_t len) {
  // The first call writes at most 40 bytes and later ones fail. The count runs on across saves, so
  // a second save under the same guard fails at its first write.
  if (g_write_calls++ == 0) return ::write(fd, buf, len < 40 ? len : 40);
  errno = ENOSPC;
  return -1;
}

ssize_t part_then_io_error(int fd, const void* buf, std::size_t len) {
  // Three calls write up to 7 bytes each, so the error comes with at most 21 bytes in the file.
  if (g_write_calls++ < 3) return ::write(fd, buf, len < 7 ? len : 7);
  errno = EIO;
  return -1;
}

// Gives up after many calls so that a writer that keeps retrying ends.
ssize_t no_progress(int, const void*, std::size_t) {
  // Returns 0, neither progress nor an error, until the 10000th call fails. The test requires the
  // count to stay below that, so the save itself has to give up.
  if (++g_write_calls < 10000) return 0;
  errno = EIO;
  return -1;
}

TEST_F(RegistryFiles, FailedWriteKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  const struct {
    const char* what;
    lx::registry_detail::WriteFn fn;
  } writers[] = {
      {"fails at once", fail_at_once},
      {"part, then no space", part_then_no_space},
      {"parts, then I/O error", part_then_io_error},
      {"no progress", no_progress},
  };
  FusionState old_reg;
  old_reg.replace_source(42, make_source({{24, kExampleSig}}, {"a.u", "12"}));
  FusionState new_reg;
  new_reg.replace_source(42, make_source({{24, kExampleSig}, {25, "new"}}, {"b", "c"}));

  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    // Every writer starts from the same tree, with only the old state's file in it.
    fs::remove_all(dir_ / "00");
    lx::registry_save(old_reg, 42, root_);
    const std::string old_text = read_file(file_of(42));
    ASSERT_FALSE(old_text.empty());
    {
      g_write_calls = 0;
      // The guard lives only in this inner block, so the save at the end of the loop uses the real
      // writer again.
      WriteFnGuard guard(w.fn);
      lx::registry_save(new_reg, 42, root_);
      lx::registry_save(new_reg, 77, root_);  // no state: nothing to do
      FusionState first;
      // Source 43 has no earlier file, so its failed save must leave nothing behind. The tree
      // check below covers this too.
      first.replace_source(43, make_source({{24, "S"}}));
      lx::registry_save(first, 43, root_);    // no old file either
    }
    EXPECT_LT(g_write_calls, 10000) << "a write that makes no progress is retried forever";
    EXPECT_EQ(read_file(file_of(42)), old_text);
    EXPECT_EQ(tree(dir_ / "00/00"), std::set<std::string>{"42.json"});

    // The next save writes the whole state.
    lx::registry_save(new_reg, 42, root_);
    EXPECT_EQ(read_file(file_of(42)), plain_file(42, *new_reg.find_source(42)));
  }
}

int g_interrupts = 0;

// A few bytes per call, and every other call interrupted by a signal.
ssize_t short_and_interrupted(int fd, const void* buf, std::size_t len) {
  // Even counts fail with EINTR and odd ones write up to 3 bytes, so the very first call is
  // interrupted. The save must repeat after the signal and go on from the bytes already written.
  if (g_write_calls++ % 2 == 0) {
    ++g_interrupts;
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, len < 3 ? len : 3);
}

TEST_F(RegistryFiles, ShortAndInterruptedWritesAreContinued) {
  FusionState reg;
  reg.replace_source(42, make_source({{24, kExampleSig}}, {"a.u", "12"}));
  g_write_calls = 0;
  g_interrupts = 0;
  {
    WriteFnGuard guard(short_and_interrupted);
    lx::registry_save(reg, 42, root_);
  }
  // More than one interruption shows that the save went on after the first.
  EXPECT_GT(g_interrupts, 1);
  EXPECT_EQ(read_file(file_of(42)), plain_file(42, *reg.find_source(42)));
  EXPECT_EQ(tree(dir_ / "00/00"), std::set<std::string>{"42.json"});
}

// A failed save says which step failed and why, leaves the old file, and
// stays pending in the source until a save succeeds.
TEST_F(RegistryFiles, SaveFailuresSayWhyAndStayPending) {
  FusionState reg;
  reg.replace_source(42, make_source({{24, "S"}}));

  // The file's place is taken by a directory.
  fs::create_directories(file_of(42));
  // The new file is complete by then, but a file can't be renamed over a directory. The tree check
  // shows that the temporary file is gone as well.
  EXPECT_EQ(lx::registry_save(reg, 42, root_), "rename: Is a directory");
  EXPECT_TRUE(reg.find_source(42)->save_pending());
  EXPECT_TRUE(fs::is_directory(file_of(42)));
  EXPECT_EQ(tree(dir_ / "00/00"), std::set<std::string>{"42.json"});

  // The root is a regular file: no directory can be made below it.
  write_file(dir_ / "plain", "keep");
  // This save fails at an earlier step, and the text before the colon names that step.
  EXPECT_EQ(lx::registry_save(reg, 42, (dir_ / "plain").string()), "open root: Not a directory");
  EXPECT_EQ(read_file(dir_ / "plain"), "keep");
  EXPECT_EQ(reg.find_source(42)->tid_to_sig().at(24), "S");

  // Once the empty directory is out of the way, the same state saves without any change to it, and
  // the success clears the pending mark.
  fs::remove(file_of(42));
  EXPECT_EQ(lx::registry_save(reg, 42, root_), "");
  EXPECT_FALSE(reg.find_source(42)->save_pending());
}

// Adds a known umask to the fixture. The umask belongs to the whole process, so the earlier one is
// put back after each test.
class RegistryFileModes : public RegistryFiles {
 protected:
  void SetUp() override {
    RegistryFiles::SetUp();
    saved_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_mask_);
    RegistryFiles::TearDown();
  }
  mode_t saved_mask_ = 0;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// A registry file holds a source's last values: what the registry makes
// is its owner's alone, whatever the umask lets through; a stricter umask
// could only take away from that.
TEST_F(RegistryFileModes, NewFilesAndDirectoriesAreTheOwnersAlone) {
  // With the mask 000 nothing is taken away, so 0600 and 0700 must come from the modes that the
  // registry itself sets.
  const struct {
    mode_t mask;
    mode_t file;
    mode_t dir;
  } cases[] = {
      {022, 0600, 0700},
      {077, 0600, 0700},
      {002, 0600, 0700},
      {000, 0600, 0700},
  };
  FusionState reg;
  reg.replace_source(123456789, make_source({{24, "S"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Existing directories would keep the modes of the case before, so each case makes the whole
    // path anew, root included.
    fs::remove_all(dir_ / "r");
    const std::string root = (dir_ / "r").string();
    ::umask(c.mask);
    lx::registry_save(reg, 123456789, root);
    ::umask(022);
    EXPECT_EQ(mode_of(dir_ / "r/01/23/123456789.json"), c.file);
    EXPECT_EQ(mode_of(dir_ / "r/01/23"), c.dir);
    EXPECT_EQ(mode_of(dir_ / "r/01"), c.dir);
    EXPECT_EQ(mode_of(dir_ / "r"), c.dir);
  }
}

}  // namespace
