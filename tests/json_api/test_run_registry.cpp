// The sending call with a registry_root: when source files are written,
// where, and how a new context picks the state up again.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "lumbravexion_tessel.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

const std::string READING = "7;D.S.AAECAwQF|k>a:1|";

std::uint64_t fresh_ctx() {
  static std::uint64_t next = 20'000;
  return next++;
}

using lx_test::TempDir;

struct Reply {
  std::int32_t rc;
  std::string bytes;
};

Reply run(const std::string& req) {
  std::string out(4096, '\0');
  const std::int32_t rc =
      lx_fusion_run_json_v1(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return {rc, out};
}

std::string request(std::uint64_t ctx, std::string_view raw, const std::string& root,
                    std::string_view extra = "") {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + std::string(raw) +
         R"(","registry_root":")" + root + "\"" + std::string(extra) + "}";
}

struct Sent {
  std::uint8_t cmd = 0;
  std::uint64_t tid = 0;
  std::string body;
};

// The packet a successful call returned.
Sent sent(const Reply& r) {
  Sent s;
  std::array<std::uint64_t, 9> meta{};
  EXPECT_GE(r.rc, 16);
  if (r.rc < 16) return s;
  EXPECT_EQ(lx_parse_header_min(reinterpret_cast<const std::uint8_t*>(r.bytes.data()),
                                r.bytes.size(), meta.data(), meta.size()),
            1);
  EXPECT_EQ(meta[8], 1u);
  s.cmd = static_cast<std::uint8_t>(meta[0]);
  s.tid = meta[6];
  s.body = r.bytes.substr(13, r.bytes.size() - 16);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool empty_tree(const fs::path& root) {
  return fs::recursive_directory_iterator(root) == fs::recursive_directory_iterator();
}

const std::string FILE_A1 = R"({
  "aid": "7",
  "templates": {
    "24": {
      "sig": "D.S.{TS}|k>\u0001:\u0001|",
      "last_vals_bin": [
        "YQ==",
        "MQ=="
      ]
    }
  }
})";

// What a plain save writes: the file's layout with the running boot's
// unsynced mark as its last member.
std::string plain(const std::string& file) {
  const std::string boot = slurp("/proc/sys/kernel/random/boot_id");
  std::string text = file;
  text.insert(text.size() - 2, ",\n  \"unsynced_boot\": \"" + boot.substr(0, boot.find('\n')) + "\"");
  return text;
}

// Makes every context anew, as after an eviction: 2,048 newer contexts
// push the older ones out of the cache.
void evict_contexts() {
  static std::uint64_t next = 9'000'000;
  for (int i = 0; i < 2048; ++i) {
    ASSERT_GT(run(R"({"ctx_id":)" + std::to_string(next++) + R"(,"raw_input":"1;D.AAECAwQF|L|"})").rc,
              0);
  }
}

TEST(FusionRunRegistry, FileIsWrittenExactlyWhenTemplatesOrValuesChange) {
  const TempDir dir;
  const std::string root = dir.str();
  const fs::path file = dir.path() / "00" / "00" / "7.json";
  const std::uint64_t ctx = fresh_ctx();
  const std::string full = R"(,"strategy":"full")";

  EXPECT_EQ(sent(run(request(ctx, READING, root))).cmd, CMD_FULL);
  EXPECT_EQ(slurp(file), plain(FILE_A1));

  // Nothing changed: a heartbeat, and a forced full packet of the same
  // values, leave the files alone.
  fs::remove(file);
  EXPECT_EQ(sent(run(request(ctx, READING, root))).cmd, CMD_HEARTBEAT);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(sent(run(request(ctx, READING, root, full))).cmd, CMD_FULL);
  EXPECT_FALSE(fs::exists(file));

  // Changed values are written, whether sent as a difference or forced full.
  EXPECT_EQ(sent(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|", root))).cmd, CMD_DIFF);
  EXPECT_NE(slurp(file).find("\"Mg==\""), std::string::npos) << slurp(file);
  fs::remove(file);
  EXPECT_EQ(sent(run(request(ctx, "7;D.S.AAECAwQF|k>b:2|", root, full))).cmd, CMD_FULL);
  EXPECT_NE(slurp(file).find("\"Yg==\""), std::string::npos) << slurp(file);

  // A new template without values travels whole and saves.
  fs::remove(file);
  const Sent beacon = sent(run(request(ctx, "7;B.AAECAwQF|L|", root)));
  EXPECT_EQ(beacon.cmd, CMD_FULL);
  EXPECT_EQ(beacon.tid, 25u);
  const std::string both = slurp(file);
  EXPECT_NE(both.find("\"24\": {"), std::string::npos) << both;
  EXPECT_NE(both.find("\"25\": {"), std::string::npos) << both;
  EXPECT_NE(both.find("\"last_vals_bin\": []"), std::string::npos) << both;

  // Only the source that changed is written.
  EXPECT_EQ(sent(run(request(ctx, "8;D.S.AAECAwQF|k>a:1|", root))).cmd, CMD_FULL);
  EXPECT_TRUE(fs::exists(dir.path() / "00" / "00" / "8.json"));
  EXPECT_EQ(slurp(file), both);
}

TEST(FusionRunRegistry, ContextMadeAnewContinuesFromItsFile) {
  const TempDir dir;
  const std::string root = dir.str();
  const std::uint64_t first = fresh_ctx();

  EXPECT_EQ(sent(run(request(first, READING, root))).cmd, CMD_FULL);
  EXPECT_EQ(sent(run(request(first, "7;D.S.AAECAwQF|k>a:2|", root))).cmd, CMD_DIFF);

  // Evicted, the context has forgotten source 7: it loads its own file and
  // sends as before.
  evict_contexts();
  const Sent same = sent(run(request(first, "7;D.S.AAECAwQF|k>a:2|", root)));
  EXPECT_EQ(same.cmd, CMD_HEARTBEAT);
  EXPECT_EQ(same.tid, 24u);
  const Sent diff = sent(run(request(first, "7;D.S.AAECAwQF|k>a:3|", root)));
  EXPECT_EQ(diff.cmd, CMD_DIFF);
  EXPECT_EQ(diff.body, "\x02\x01\x33"s);
  // New ids continue after the loaded ones.
  const Sent next = sent(run(request(first, "7;E.AAECAwQF|k>a:3|", root)));
  EXPECT_EQ(next.cmd, CMD_FULL);
  EXPECT_EQ(next.tid, 25u);

  // Another context reads the file too, but its receivers may hold
  // anything: the template goes whole, under the id the file gives.
  const Sent other = sent(run(request(fresh_ctx(), "7;E.AAECAwQF|k>a:3|", root)));
  EXPECT_EQ(other.cmd, CMD_FULL);
  EXPECT_EQ(other.tid, 25u);

  // Without the root the same context id still has its memory, and a
  // context without root starts empty.
  EXPECT_EQ(sent(run(R"({"ctx_id":)" + std::to_string(first) +
                     R"(,"raw_input":"7;D.S.AAECAwQF|k>a:3|"})"))
                .cmd,
            CMD_HEARTBEAT);
  EXPECT_EQ(sent(run(R"({"ctx_id":)" + std::to_string(fresh_ctx()) +
                     R"(,"raw_input":"7;D.S.AAECAwQF|k>a:3|"})"))
                .cmd,
            CMD_FULL);
}

TEST(FusionRunRegistry, FileLiesUnderTheSourceIdsShards) {
  const TempDir dir;
  const std::uint64_t ctx = fresh_ctx();
  struct Row {
    std::string raw;
    std::string extra;
    fs::path file;
  };
  const Row rows[] = {
      {READING, R"(,"src_aid":123456789)", "01/23/123456789.json"},
      {READING, R"(,"src_aid":4294967295)", "42/94/4294967295.json"},
      {"D.S.AAECAwQF|k>a:1|", "", "00/00/0.json"},
      {"42;D.S.AAECAwQF|k>a:1|", "", "00/00/42.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.string());
    EXPECT_EQ(sent(run(request(ctx, row.raw, dir.str(), row.extra))).cmd, CMD_FULL);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / row.file));
  }
  // A root given with a trailing '/' names the same files.
  fs::remove(dir.path() / "00/00/42.json");
  EXPECT_EQ(sent(run(request(ctx, "42;D.S.AAECAwQF|k>a:2|", dir.str() + "/"))).cmd, CMD_DIFF);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "00/00/42.json"));
}

TEST(FusionRunRegistry, UnusableTimestampTokenWritesNothing) {
  for (const char* token : {"AAECAwQ", "AAECAwQFB", "AAECAw==", "AAECAwQ+", ""}) {
    SCOPED_TRACE(token);
    const TempDir dir;
    const std::uint64_t ctx = fresh_ctx();
    EXPECT_EQ(run(request(ctx, "7;D.S." + std::string(token) + "|k>a:1|", dir.str())).rc, 0);
    EXPECT_TRUE(empty_tree(dir.path()));
    // The context did not record the reading either.
    EXPECT_EQ(sent(run(request(ctx, READING, dir.str()))).cmd, CMD_FULL);
    EXPECT_EQ(slurp(dir.path() / "00/00/7.json"), plain(FILE_A1));
  }

  // Changed values under an unusable token are neither recorded nor saved.
  const TempDir dir;
  const std::uint64_t ctx = fresh_ctx();
  const fs::path file = dir.path() / "00/00/7.json";
  EXPECT_EQ(sent(run(request(ctx, READING, dir.str()))).cmd, CMD_FULL);
  fs::remove(file);
  EXPECT_EQ(run(request(ctx, "7;D.S.AAECAwQ|k>a:2|", dir.str())).rc, 0);
  EXPECT_EQ(run(request(ctx, "7;D.S.AAECAwQ|k>z:1|", dir.str(), R"(,"strategy":"full")")).rc, 0);
  EXPECT_EQ(run(request(ctx, "7;X.AAECAwQ|k>a:2|", dir.str())).rc, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(sent(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|", dir.str()))).cmd, CMD_DIFF);
  EXPECT_NE(slurp(file).find("\"Mg==\""), std::string::npos);
  // The new signature of the refused call got no id.
  EXPECT_EQ(sent(run(request(ctx, "7;X.AAECAwQF|k>a:2|", dir.str()))).tid, 25u);
}

TEST(FusionRunRegistry, ReusedTemplateIdReplacesTheOldTemplateInTheFile) {
  const TempDir dir;
  const std::uint64_t ctx = fresh_ctx();
  const auto reading = [](int i) { return "7;D" + std::to_string(i) + ".AAECAwQF|k>a:1|"; };
  for (int i = 0; i < 232; ++i)
    ASSERT_EQ(sent(run(request(ctx, reading(i), dir.str()))).tid, 24u + i);
  const Sent reused = sent(run(request(ctx, reading(232), dir.str())));
  EXPECT_EQ(reused.cmd, CMD_FULL);
  EXPECT_EQ(reused.tid, 24u);
  const std::string text = slurp(dir.path() / "00/00/7.json");
  EXPECT_EQ(text.find("\"sig\": \"D0.{TS}|"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sig\": \"D232.{TS}|"), std::string::npos);

  // Made anew, the context loads the file and knows the reused id.
  evict_contexts();
  EXPECT_EQ(sent(run(request(ctx, reading(232), dir.str()))).cmd, CMD_HEARTBEAT);
}

// Files written before ids were reused may hold templates whose ids no packet
// can carry; such a template starts again under an 8-bit id.
TEST(FusionRunRegistry, LoadedTemplateWithAnIdAbove255IsSentUnderANewOne) {
  const TempDir dir;
  const auto reading = [](int i) { return "7;D" + std::to_string(i) + ".AAECAwQF|k>a:1|"; };
  const std::uint64_t ctx = fresh_ctx();
  for (int i = 0; i < 232; ++i) run(request(ctx, reading(i), dir.str()));
  const fs::path file = dir.path() / "00/00/7.json";
  std::string text = slurp(file);
  // Template 255 of D231 becomes 256, as an older build saved it.
  const std::size_t at = text.find("\"255\": {");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 5, "\"256\"");
  std::ofstream(file, std::ios::trunc) << text;

  const Sent moved = sent(run(request(fresh_ctx(), reading(231), dir.str())));
  EXPECT_EQ(moved.cmd, CMD_FULL);
  EXPECT_LE(moved.tid, 255u);
  EXPECT_EQ(slurp(file).find("\"256\": {"), std::string::npos);
}

TEST(FusionRunRegistry, UnusableRootOrFileIsIgnored) {
  const TempDir dir;
  // The root is a regular file: nothing can be written below it.
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  const std::uint64_t ctx = fresh_ctx();
  EXPECT_EQ(sent(run(request(ctx, READING, blocker.string()))).cmd, CMD_FULL);
  EXPECT_EQ(sent(run(request(ctx, READING, blocker.string()))).cmd, CMD_HEARTBEAT);
  EXPECT_EQ(sent(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|", blocker.string()))).cmd, CMD_DIFF);

  // A file that does not parse loads nothing; the next save replaces it.
  const fs::path file = dir.path() / "00/00/7.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"aid\": \"7\", \"templates\": {";
  const std::uint64_t other = fresh_ctx();
  EXPECT_EQ(sent(run(request(other, READING, dir.str()))).cmd, CMD_FULL);
  EXPECT_EQ(slurp(file), plain(FILE_A1));
}

// A file that is not the context's own last save may hold older values
// than its receivers have (a lost rename, a restore): each template's next
// packet is then whole, whatever the repeat. A file as the context saved
// it is trusted, so the context made anew sends as before.
TEST(FusionRunRegistry, StaleFileGivesAWholePacket) {
  struct Case {
    const char* name;
    const char* extra;
    bool put_back_older;
    std::uint8_t cmd;
  };
  const Case cases[] = {
      {"older file, repeat 1", "", true, CMD_FULL},
      {"older file, repeat 3", R"(,"repeat":3)", true, CMD_FULL},
      {"file as saved, repeat 1", "", false, CMD_HEARTBEAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string root = dir.str();
    const fs::path file = dir.path() / "00" / "00" / "7.json";
    const std::uint64_t first = fresh_ctx();
    EXPECT_EQ(sent(run(request(first, READING, root, c.extra))).cmd, CMD_FULL);
    const std::string older = slurp(file);
    run(request(first, "7;D.S.AAECAwQF|k>a:2|", root, c.extra));
    if (c.put_back_older) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << older;
    } else {
      run(request(first, READING, root, c.extra));
    }
    evict_contexts();
    const Sent next = sent(run(request(first, READING, root, c.extra)));
    EXPECT_EQ(next.cmd, c.cmd);
    if (c.cmd == CMD_FULL) {
      EXPECT_EQ(next.body, READING);
    }
  }
}

TEST(FusionRunRegistry, RegistrySyncMember) {
  const TempDir dir;
  const std::string root = dir.str();
  const fs::path file = dir.path() / "00" / "00" / "7.json";
  for (const char* bad : {R"(,"registry_sync":"yes")", R"(,"registry_sync":1)",
                          R"(,"registry_sync":null)"}) {
    EXPECT_EQ(run(request(fresh_ctx(), READING, root, bad)).bytes, R"({"error":"invalid_json"})")
        << bad;
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(sent(run(request(fresh_ctx(), READING, root, R"(,"registry_sync":true)"))).cmd,
            CMD_FULL);
  EXPECT_EQ(slurp(file), FILE_A1);
}

// A save that fails is written again by the next call on the source, even
// one that changes nothing. With registry_sync the failure is the call's
// answer, and as no packet went out the template's next packet is whole.
TEST(FusionRunRegistry, FailedSaveIsWrittenAgainByTheNextCall) {
  struct Case {
    const char* name;
    const char* extra;
    bool answered;         // the failed call still gave its packet
    std::uint8_t next_cmd;  // the same reading again, once the file can be written
  };
  const Case cases[] = {
      {"unchecked", "", true, CMD_HEARTBEAT},
      {"registry_sync false", R"(,"registry_sync":false)", false, CMD_FULL},
      {"registry_sync true", R"(,"registry_sync":true)", false, CMD_FULL},
  };
  const std::string changed = "7;D.S.AAECAwQF|k>a:2|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string root = dir.str();
    const fs::path file = dir.path() / "00" / "00" / "7.json";
    const std::uint64_t ctx = fresh_ctx();
    EXPECT_EQ(sent(run(request(ctx, READING, root, c.extra))).cmd, CMD_FULL);
    fs::remove(file);
    fs::create_directories(file);  // the rename cannot replace a directory

    const std::string req = request(ctx, changed, root, c.extra);
    const Reply failed = run(req);
    if (c.answered) {
      EXPECT_EQ(sent(failed).cmd, CMD_DIFF);
    } else {
      EXPECT_EQ(failed.bytes,
                R"({"error":"registry_save_failed","reason":"rename: Is a directory"})");
      EXPECT_LE(failed.bytes.size(), req.size() + 34);
    }
    fs::remove(file);
    const Sent next = sent(run(request(ctx, changed, root, c.extra)));
    EXPECT_EQ(next.cmd, c.next_cmd);
    EXPECT_NE(slurp(file).find("\"Mg==\""), std::string::npos) << slurp(file);
  }
}

}  // namespace
