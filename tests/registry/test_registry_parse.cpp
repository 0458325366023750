// Reading a registry file's text into one source's template state.
//
// registry_parse gives nothing both for a rejected file and for a file with
// no usable template, so every file that must be rejected below also holds
// a valid template 24: nothing back then means the file was rejected.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "registry/registry.h"
#include "tests/support/apply_update_text.h"
#include "wire/wire.h"

namespace {

using namespace std::string_literals;
using lx::SourceState;
using lx::ValueList;

// A file with template 24 (sig "S") and `extra` spliced into the top-level
// object before `templates`.
std::string file_with(std::string_view extra) {
  // `extra` must bring its own trailing comma, as in `"x": 1, `, or the result is not valid JSON.
  // An empty `extra` gives a plain valid file.
  return "{" + std::string(extra) + R"("templates": {"24": {"sig": "S"}}})";
}

// A file with template 24 (sig "S") and template 23 given as `bad`.
std::string beside_24(std::string_view bad) {
  // `bad` is raw JSON for the whole template, not only its signature. Its name, 23, is a loadable
  // one, so a rejection comes from the content and not from the name.
  return R"({"templates": {"23": )" + std::string(bad) + R"(, "24": {"sig": "S"}}})";
}

// Copies the list out so that one comparison can tell a template without a list (nothing) from one
// with an empty list.
std::optional<ValueList> stored_values(const SourceState& s, std::uint32_t tid) {
  const ValueList* v = s.values_of(tid);
  return v ? std::optional<ValueList>(*v) : std::nullopt;
}

TEST(RegistryParse, TemplateNames) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> tid;
  };
  // One leading plus sign and any leading zeros are accepted, and the limit applies to the number,
  // not to its length. So 4294967295 loads and 4294967296 does not. Minus signs, spaces, hex,
  // exponents and digits outside ASCII make the name unusable, even where the value would be zero,
  // as in "-0".
  const Case cases[] = {
      {"24", 24},
      {"+0031", 31},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"00000000000000000024", 24},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1", std::nullopt},
      {"1e2", std::nullopt},
      {"1.0", std::nullopt},
      {"x", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const auto s = lx::registry_parse(R"({"templates": {")" + c.name + R"(": {"sig": "S"}}})");
    // The file holds just this one template, so skipping its name leaves nothing to return.
    if (!c.tid) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tid_to_sig(), (std::unordered_map<std::uint32_t, std::string>{{*c.tid, "S"}}));
    EXPECT_EQ(s->sig_to_tid().at("S"), *c.tid);
  }
}

TEST(RegistryParse, BadNamesAreSkippedAndNextTidFollowsTheLoadedOnes) {
  struct Case {
    std::string templates;
    std::vector<std::uint32_t> loaded;
    std::uint32_t next_tid;
  };
  // The next id is one above the highest loaded id, but at least 24 and at most 4294967295. Id 5
  // would give 6 and is raised to 24; ids 100 and 30 give 101 in either order. After 4294967295
  // the sum would wrap to 0, so it stays at the maximum. Skipped names do not count: with -24 and
  // 4294967296 passed over, +40 leads to 41.
  const Case cases[] = {
      {R"("24": {"sig": "A"}, "x": {"sig": "B"})", {24}, 25},
      {R"("x": {"sig": "B"}, "24": {"sig": "A"})", {24}, 25},
      {R"("5": {"sig": "A"})", {5}, 24},
      {R"("0": {"sig": "A"})", {0}, 24},
      {R"("100": {"sig": "A"}, "30": {"sig": "B"})", {100, 30}, 101},
      {R"("4294967294": {"sig": "A"})", {4294967294u}, 4294967295u},
      {R"("4294967295": {"sig": "A"}, "3": {"sig": "B"})", {4294967295u, 3}, 4294967295u},
      {R"("-24": {"sig": "A"}, "4294967296": {"sig": "B"}, "+40": {"sig": "C"})", {40}, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templates);
    const auto s = lx::registry_parse(R"({"aid": "1", "templates": {)" + c.templates + "}}");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tid_to_sig().size(), c.loaded.size());
    for (std::uint32_t tid : c.loaded) EXPECT_TRUE(s->tid_to_sig().contains(tid)) << tid;
    // Both maps must have the same size, as each loaded template here has its own signature and
    // needs an entry in either direction.
    EXPECT_EQ(s->sig_to_tid().size(), c.loaded.size());
    EXPECT_EQ(s->next_tid(), c.next_tid);
  }
}

TEST(RegistryParse, NoUsableTemplateGivesNothing) {
  // These texts are all well-formed JSON. They lack templates, have an empty set of them, or name
  // them only in ways that cannot be loaded; the caller sees the same empty result in each case.
  const std::string_view texts[] = {
      "{}",
      R"({"aid": "42"})",
      R"({"aid": "42", "templates": {}})",
      R"({"templates": {"x": {"sig": "S"}, "-1": {"sig": "T"}}})",
      "[]",
      R"(["42"])",
      R"(["42", {}])",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lx::registry_parse(text).has_value());
  }
}

TEST(RegistryParse, LastValues) {
  struct Case {
    std::string_view template_json;
    std::optional<ValueList> values;  // nothing: no values entry
  };
  // Decoding is strict: missing padding ("YQ"), leftover bits that are not zero ("Zh=="), white
  // space and the URL alphabet ("-_8=") all fail. One failure drops the whole list, but the
  // template stays. In the YS51, YS5, MTI= case, skipping only the bad text would move "12" from
  // position 2 to position 1.
  const Case cases[] = {
      {R"({"sig": "S"})", std::nullopt},
      {R"({"sig": "S", "last_vals_bin": ["YS51", "MTI="]})", ValueList{"a.u", "12"}},
      {R"({"sig": "S", "last_vals_bin": ["", "AP8="]})", ValueList{"", "\x00\xff"s}},
      // A text that does not decode leaves the template without values, so
      // no later value lands under another's position.
      {R"({"sig": "S", "last_vals_bin": ["YS51", "YS5", "MTI="]})", std::nullopt},
      {R"({"sig": "S", "last_vals_bin": ["YQ", "", "Zh==", "Zg=="]})", std::nullopt},
      // Nothing decodes: no last values at all.
      {R"({"sig": "S", "last_vals_bin": ["YQ"]})", std::nullopt},
      {R"({"sig": "S", "last_vals_bin": ["YQ=", "Zh==", "Zg==\n", " Zg==", "-_8="]})",
       std::nullopt},
      // The JSON escapes are undone before decoding.
      {R"({"sig": "S", "last_vals_bin": ["Zg\u003d\u003d", "\/w=="]})", ValueList{"f", "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_json);
    const auto s =
        lx::registry_parse(R"({"templates": {"24": )" + std::string(c.template_json) + "}}");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tid_to_sig().at(24), "S");
    EXPECT_EQ(stored_values(*s, 24), c.values);
  }
}

// A valueless template saved as "last_vals_bin": [] used to come back with no
// values entry, so after a restart its heartbeats could not be applied.
TEST(RegistryParseRegression, EmptyValueListLoadsAsEmptyList) {
  // The object form and the array form of a template must both keep the difference between an
  // empty list and a missing one.
  for (std::string_view text : {
           R"({"templates": {"24": {"sig": "D.{TS}|L|", "last_vals_bin": []}}})",
           R"({"templates": {"24": ["D.{TS}|L|", []]}})",
       }) {
    SCOPED_TRACE(text);
    auto s = lx::registry_parse(text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(stored_values(*s, 24), ValueList{});

    lx::FusionState receiver;
    // The state is moved away here, so the check on its stored values has to come before this.
    receiver.replace_source(9, std::move(*s));
    // The full text is rebuilt from the loaded signature, with the heartbeat's time put in place
    // of {TS}.
    EXPECT_EQ(lx_test::apply_update_text(receiver, 9, lx::CMD_HEARTBEAT, 24, "AAAAAAAA", ""),
              "D.AAAAAAAA|L|");
  }
}

// Since the renderer writes a missing list as [] too, a template saved without any list would also
// come back with an empty one.
TEST(RegistryParseRegression, EmptyValueListSurvivesASaveAndLoad) {
  SourceState s;
  s.bind("S", 24);
  s.set_values(24, lx::ValueList{});
  const auto back = lx::registry_parse(lx::registry_render(1, s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(stored_values(*back, 24), ValueList{});
}

TEST(RegistryParse, SignatureEscapesAreUndone) {
  const auto s = lx::registry_parse(
      R"({"templates": {"24": {"sig": "D.{TS}|k>\u0001:\u0001|\t\n\"\\\/\u00e9|"}}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tid_to_sig().at(24), "D.{TS}|k>\x01:\x01|\t\n\"\\/\xc3\xa9|");
}

TEST(RegistryParse, DuplicateMembers) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // A repeated `aid`, `templates`, `sig` or `last_vals_bin` rejects the file even when both copies
  // agree. This also holds inside a template that would be skipped for its name or replaced by a
  // later one. Template ids are not bound by this rule and may repeat.
  const Case cases[] = {
      {file_with(R"("aid": "1", "aid": "1", )"), false},
      {file_with(R"("aid": "1", "aid": 2, )"), false},
      {R"({"templates": {"24": {"sig": "S"}}, "templates": {"24": {"sig": "S"}}})", false},
      {R"({"templates": {"24": {"sig": "S"}}, "templates": {}})", false},
      {beside_24(R"({"sig": "S", "sig": "S"})"), false},
      {beside_24(R"({"sig": "T", "last_vals_bin": [], "last_vals_bin": []})"), false},
      // Templates that are not loaded are still read by the same rules.
      {R"({"templates": {"x": {"sig": "a", "sig": "b"}, "24": {"sig": "S"}}})", false},
      {R"({"templates": {"24": {"sig": "a", "sig": "b"}, "24": {"sig": "S"}}})", false},
      // Unknown members are skipped however often they appear.
      {file_with(R"("x": 1, "x": [2], "x": {}, )"), true},
      {R"({"templates": {"24": {"sig": "S", "y": 1, "y": "2"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = lx::registry_parse(c.text);
    EXPECT_EQ(s.has_value(), c.accepted);
    if (s) {
      EXPECT_EQ(s->tid_to_sig().at(24), "S");
    }
  }
}

// The later entry replaces the earlier one completely. "A" must vanish from the reverse map, or it
// would still lead to id 24, and the old value "a" must go too, as it belonged to signature A.
// Template 25 is untouched and, as the highest id, sets the next one to 26.
TEST(RegistryParse, LaterTemplateOfTheSameNameReplacesTheEarlier) {
  const auto s = lx::registry_parse(R"({"templates": {
      "24": {"sig": "A", "last_vals_bin": ["YQ=="]},
      "25": {"sig": "C"},
      "24": {"sig": "B"}}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tid_to_sig().at(24), "B");
  EXPECT_EQ(s->tid_to_sig().at(25), "C");
  EXPECT_FALSE(s->sig_to_tid().contains("A"));
  EXPECT_EQ(s->sig_to_tid().at("B"), 24u);
  EXPECT_EQ(stored_values(*s, 24), std::nullopt);
  EXPECT_EQ(s->next_tid(), 26u);
}

TEST(RegistryParse, ArrayForms) {
  struct Case {
    std::string_view text;
    std::optional<ValueList> values;  // of template 24, when accepted
  };
  // A file may be written as [aid, templates] and a template as [sig, values], and the two forms
  // can be mixed with objects. A template array may leave out its values, which gives no list,
  // whereas [] gives an empty one. "bad" is not valid base64, so that list is dropped while the
  // file is still accepted.
  const Case cases[] = {
      {R"(["42", {"24": {"sig": "S", "last_vals_bin": ["YQ=="]}}])", ValueList{"a"}},
      {R"(["42", {"24": ["S", ["YQ==", "Yg=="]]}])", ValueList{"a", "b"}},
      {R"({"aid": "42", "templates": {"24": ["S"]}})", std::nullopt},
      {R"({"templates": {"24": ["S", []]}})", ValueList{}},
      {R"({"templates": {"24": ["S", ["bad", "Yg=="]]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = lx::registry_parse(c.text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tid_to_sig().at(24), "S");
    EXPECT_EQ(stored_values(*s, 24), c.values);
  }
}

TEST(RegistryParse, RejectedFiles) {
  const std::string_view ok_templates = R"({"24": {"sig": "S"}})";
  struct Case {
    const char* what;
    std::string text;
  };
  // A `std::string` copy, because a string literal and a `string_view` cannot be joined with `+`.
  const std::string t(ok_templates);
  // A wrong JSON type or a missing signature rejects the whole file, unlike a string that merely
  // fails to decode, which costs one template its values. Templates are checked before their names
  // can excuse them, so a faulty "x" entry also brings down the valid 24 beside it.
  const Case cases[] = {
      // array forms
      {"file array too long", R"(["42", )" + t + ", null]"},
      {"file array too long by an empty array", R"(["42", )" + t + ", []]"},
      {"template array without sig", beside_24("[]")},
      {"template array too long", beside_24(R"(["T", [], []])")},
      {"template array sig number", beside_24("[1]")},
      {"template array values string", beside_24(R"(["T", "YQ=="])")},
      {"file array aid number", "[42, " + t + "]"},
      {"file array aid null", "[null, " + t + "]"},
      {"file array templates array", R"(["42", [)" + t + "]]"},
      // wrong JSON types, object form
      {"aid number", file_with(R"("aid": 42, )")},
      {"aid null", file_with(R"("aid": null, )")},
      {"aid object", file_with(R"("aid": {}, )")},
      {"templates array", R"({"templates": [{"24": {"sig": "S"}}]})"},
      {"templates string", R"({"templates": "24"})"},
      {"templates null", R"({"templates": null})"},
      {"template string", beside_24(R"("T")")},
      {"template number", beside_24("1")},
      {"template null", beside_24("null")},
      {"sig number", beside_24(R"({"sig": 1})")},
      {"sig null", beside_24(R"({"sig": null})")},
      {"sig array", beside_24(R"({"sig": ["T"]})")},
      {"values object", beside_24(R"({"sig": "T", "last_vals_bin": {}})")},
      {"values string", beside_24(R"({"sig": "T", "last_vals_bin": "YQ=="})")},
      {"values null", beside_24(R"({"sig": "T", "last_vals_bin": null})")},
      {"value number", beside_24(R"({"sig": "T", "last_vals_bin": ["YQ==", 1]})")},
      {"value null", beside_24(R"({"sig": "T", "last_vals_bin": [null]})")},
      {"value array", beside_24(R"({"sig": "T", "last_vals_bin": [["YQ=="]]})")},
      // a template without sig, even one whose name is not loaded
      {"sig missing", beside_24(R"({"last_vals_bin": []})")},
      {"sig missing, bad name", R"({"templates": {"x": {}, "24": {"sig": "S"}}})"},
      {"wrong type, bad name", R"({"templates": {"x": {"sig": 1}, "24": {"sig": "S"}}})"},
      // not a record at all
      {"top-level string", R"("{\"templates\": {}}")"},
      {"top-level number", "24"},
      {"top-level null", "null"},
      {"empty text", ""},
      {"only white space", " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.text);
    EXPECT_FALSE(lx::registry_parse(c.text).has_value());
  }
}

TEST(RegistryParse, WhiteSpaceAndTrailingBytes) {
  const std::string ok = R"({"aid":"1","templates":{"24":{"sig":"S"}}})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // Only space, tab, carriage return and newline may surround the record; form feed, vertical tab
  // and a non-breaking space may not. Anything else after the closing brace rejects the file, even
  // a second complete record or a single NUL. The NUL case needs the `s` suffix, or nothing would
  // be appended. The last two cases are files cut short, one by just the final brace.
  const Case cases[] = {
      {ok, true},
      {" \t\r\n" + ok + " \t\r\n", true},
      {"{ \"aid\" :\t\"1\" ,\r\n\"templates\"\n:\n{ \"24\" : { \"sig\" : \"S\" } } }", true},
      {ok + "x", false},
      {ok + "{}", false},
      {ok + ok, false},
      {ok + ",", false},
      {ok + "\n}", false},
      {ok + "\0"s, false},
      {ok + "\f", false},
      {ok + "\v", false},
      {"\f" + ok, false},
      {ok + "\xc2\xa0", false},
      {ok.substr(0, ok.size() - 1), false},
      {ok.substr(0, ok.size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(lx::registry_parse(c.text).has_value(), c.accepted);
  }
}

TEST(RegistryParse, NestingDepthInsideSkippedMembers) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Builds n nested objects: n - 1 wrappers around an innermost {}. For n = 3 that is
  // {"a":{"a":{}}}.
  auto objects = [](int n) {
    std::string s;
    for (int i = 1; i < n; ++i) s += R"({"a":)";
    s += "{}";
    return s + std::string(n - 1, '}');
  };
  // The top-level object is level 1, `templates` level 2, a template level 3.
  struct Case {
    std::string text;
    int depth;
  };
  // Levels inside ignored members count as well, on top of those around them. Beside `templates`,
  // 126 arrays plus the top-level object make 127, which is accepted; inside a template, three
  // levels are already in use, so 124 arrays reach the same limit. One more level in either place
  // rejects the whole file, although the member's content would not be kept.
  const Case cases[] = {
      {file_with(R"("x": )" + arrays(126) + ", "), 127},
      {file_with(R"("x": )" + arrays(127) + ", "), 128},
      {file_with(R"("x": )" + objects(126) + ", "), 127},
      {file_with(R"("x": )" + objects(127) + ", "), 128},
      {R"({"templates": {"24": {"sig": "S", "x": )" + arrays(124) + "}}}", 127},
      {R"({"templates": {"24": {"sig": "S", "x": )" + arrays(125) + "}}}", 128},
      {file_with(R"("x": )" + arrays(1000) + ", "), 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(lx::registry_parse(c.text).has_value(), c.depth <= 127);
  }
}

}  // namespace
