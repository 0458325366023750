// Where a source's file lies and the exact text written into it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "registry/registry.h"

namespace {

using namespace std::string_literals;
using lx::SourceState;

// Binding comes first so that the template has both a signature and a list. `set_values` runs even
// when `values` is empty, so the result holds an empty list, which differs in memory from having
// no list at all.
SourceState one_template(std::uint32_t tid, std::string sig, std::vector<std::string> values) {
  SourceState s;
  s.bind(sig, tid);
  s.set_values(tid, std::move(values));
  return s;
}

// The whole file of source 42 with template 24 whose sig is written as
// `sig_json` and which has no values.
std::string file_without_values(std::string_view sig_json) {
  // `sig_json` goes in untouched, so callers must pass text already escaped for JSON. The text
  // ends at the closing brace with no newline after it, and the comparisons are exact.
  return "{\n"
         "  \"aid\": \"42\",\n"
         "  \"templates\": {\n"
         "    \"24\": {\n"
         "      \"sig\": \"" + std::string(sig_json) + "\",\n"
         "      \"last_vals_bin\": []\n"
         "    }\n"
         "  }\n"
         "}";
}

// The two folder levels are the first four digits of the id padded to ten digits, while the file
// name keeps the id unpadded. Thus 123456789 counts as 0123456789 and lies under 01/23, and 99999
// counts as 0000099999 and lies under 00/00.
TEST(RegistryPath, ShardsBelowTheRoot) {
  struct Case {
    std::string_view root;
    std::uint32_t aid;
    std::string_view path;
  };
  // A separator is added only when the root does not already end in a slash, so "reg" and "reg/"
  // name the same path and "/" does not become "//".
  const Case cases[] = {
      {"reg", 0, "reg/00/00/0.json"},
      {"reg", 7, "reg/00/00/7.json"},
      {"reg/", 7, "reg/00/00/7.json"},
      {"reg", 42, "reg/00/00/42.json"},
      {"reg", 123456789, "reg/01/23/123456789.json"},
      {"reg", 4294967295u, "reg/42/94/4294967295.json"},
      {"reg", 1000000000, "reg/10/00/1000000000.json"},
      {"/var/lib/x", 99999, "/var/lib/x/00/00/99999.json"},
      {"/", 5, "/00/00/5.json"},
      // Used as given: nothing is normalised.
      {"a//", 5, "a//00/00/5.json"},
      {"./a/../b", 5, "./a/../b/00/00/5.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.aid));
    EXPECT_EQ(lx::registry_path(c.root, c.aid), c.path);
  }
}

// Signatures are written as escaped JSON text but values as padded base64: the three bytes "a.u"
// fill one group as YS51, while the two bytes "12" need one padding sign, MTI=.
TEST(RegistryRender, ExampleFileByteForByte) {
  const SourceState s = one_template(24, "D.S.{TS}|k1>\x01:\x01|L|", {"a.u", "12"});
  EXPECT_EQ(lx::registry_render(42, s),
            "{\n"
            "  \"aid\": \"42\",\n"
            "  \"templates\": {\n"
            "    \"24\": {\n"
            "      \"sig\": \"D.S.{TS}|k1>\\u0001:\\u0001|L|\",\n"
            "      \"last_vals_bin\": [\n"
            "        \"YS51\",\n"
            "        \"MTI=\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(RegistryRender, SourceWithoutTemplatesIsFourLines) {
  EXPECT_EQ(lx::registry_render(42, SourceState{}),
            "{\n"
            "  \"aid\": \"42\",\n"
            "  \"templates\": {}\n"
            "}");
  // The next id to hand out leaves no trace in the text, so a reader has to work it out from the
  // template ids it finds.
  SourceState fresh;
  fresh.set_next_tid(900);
  EXPECT_EQ(lx::registry_render(4294967295u, fresh),
            "{\n"
            "  \"aid\": \"4294967295\",\n"
            "  \"templates\": {}\n"
            "}");
}

TEST(RegistryRender, TemplateWithoutValuesHasEmptyArray) {
  // An empty list and no list at all are written alike.
  SourceState empty_list = one_template(24, "S", {});
  SourceState no_list;
  no_list.bind("S", 24);
  EXPECT_EQ(lx::registry_render(42, empty_list), file_without_values("S"));
  EXPECT_EQ(lx::registry_render(42, no_list), file_without_values("S"));
}

// An empty value keeps its place as an empty string, because dropping it would move "f" from
// position 1 to position 0.
TEST(RegistryRender, EmptyValueIsEmptyString) {
  const SourceState s = one_template(24, "S", {"", "f"});
  EXPECT_EQ(lx::registry_render(42, s),
            "{\n"
            "  \"aid\": \"42\",\n"
            "  \"templates\": {\n"
            "    \"24\": {\n"
            "      \"sig\": \"S\",\n"
            "      \"last_vals_bin\": [\n"
            "        \"\",\n"
            "        \"Zg==\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(RegistryRender, SignatureEscaping) {
  struct Case {
    std::string sig;
    std::string_view json;
  };
  const Case cases[] = {
      {"a\tb", "a\\tb"},
      {"a\nb", "a\\nb"},
      {"\b\f\r", "\\b\\f\\r"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"\x01", "\\u0001"},
      {"\x00"s, "\\u0000"},
      {"\x0b\x0e\x1a\x1f", "\\u000b\\u000e\\u001a\\u001f"},
      {"\x7f / ~", "\x7f / ~"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sig));
    EXPECT_EQ(lx::registry_render(42, one_template(24, c.sig, {})), file_without_values(c.json));
  }
}

// One bad byte empties the whole signature, even with good text around it as in the second case.
// The template entry itself is still written.
TEST(RegistryRender, SignatureThatIsNotUtf8IsWrittenEmpty) {
  const std::string bad[] = {
      "\xff",
      "D.{TS}|k>\x01:\x01|\x80|",
      "\xc3",                // cut short
      "\xc0\xaf",            // overlong
      "\xed\xa0\x80",        // surrogate
      "\xf4\x90\x80\x80",    // above U+10FFFF
  };
  for (const auto& sig : bad) {
    SCOPED_TRACE(testing::PrintToString(sig));
    EXPECT_EQ(lx::registry_render(42, one_template(24, sig, {})), file_without_values(""));
  }
}

TEST(RegistryRender, TemplateWithValuesButNoSignatureIsLeftOut) {
  SourceState s = one_template(24, "S", {});
  // Template 30 gets values but is never bound to a signature, so only template 24 may show up in
  // the text.
  s.set_values(30, lx::ValueList{"v"});
  EXPECT_EQ(lx::registry_render(42, s), file_without_values("S"));

  SourceState only_values;
  only_values.set_values(30, lx::ValueList{"v"});
  EXPECT_EQ(lx::registry_render(42, only_values),
            "{\n"
            "  \"aid\": \"42\",\n"
            "  \"templates\": {}\n"
            "}");
}

// Template ids are written in ascending numeric order (not as text: 100
// after 99), so one state gives one text whatever order it was built in and
// however its maps hash.
TEST(RegistryRender, TemplatesInAscendingIdOrder) {
  // Sorting these as text would put 100 and 1000000 before 24. The smallest and largest 32-bit ids
  // are included as the ends of the range.
  const std::vector<std::uint32_t> ids = {4294967295u, 24, 100, 0, 99, 25, 1000000};
  SourceState forward, backward;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    forward.bind("sig" + std::to_string(ids[i]), ids[i]);
    const std::uint32_t back = ids[ids.size() - 1 - i];
    backward.bind("sig" + std::to_string(back), back);
  }
  const std::string text = lx::registry_render(5, forward);
  EXPECT_EQ(text, lx::registry_render(5, backward));

  std::vector<std::uint32_t> written;
  // A newline, exactly four spaces and a quote occur only before a template id: "aid" is indented
  // by two spaces and "sig" by six. Those six characters are skipped, and `stoul` stops at the
  // closing quote.
  for (std::size_t at = text.find("\n    \""); at != std::string::npos;
       at = text.find("\n    \"", at + 1)) {
    written.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at + 6))));
  }
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 24, 25, 99, 100, 1000000, 4294967295u}));
}

TEST(RegistryRender, ReadsBackAsTheSameState) {
  SourceState s;
  auto add = [&s](std::uint32_t tid, std::string sig, std::vector<std::string> values) {
    s.bind(sig, tid);
    s.set_values(tid, std::move(values));
  };
  // A NUL and a byte that is not UTF-8 survive because values travel as base64; in a signature,
  // 0xff would empty the whole text.
  add(0, "zero", {"\x00\xff"s, ""});
  add(24, "D.S.{TS}|k1>\x01:\x01|L|", {"a.u", "12"});
  add(25, "q\"\\\t\n\x02 caf\xc3\xa9", {"x"});
  add(4294967294u, "big", {"1", "22", "333", "4444"});
  // Set to what the parser derives from the highest id, 4294967294 + 1. Any other number would be
  // lost in the text and fail the last comparison.
  s.set_next_tid(4294967295u);

  const auto back = lx::registry_parse(lx::registry_render(7, s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sig_to_tid(), s.sig_to_tid());
  EXPECT_EQ(back->tid_to_sig(), s.tid_to_sig());
  EXPECT_EQ(back->tid_to_vals(), s.tid_to_vals());
  EXPECT_EQ(back->next_tid(), s.next_tid());
}

}  // namespace
