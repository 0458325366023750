// The run and decompress calls read short requests as a whole document and
// long ones on demand; either way every text must be taken or refused
// exactly as the model's whole-document reading does (dom_request_model.h),
// with the same members.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abi/lx_limits.h"
#include "abi/request_reader.h"
#include "json_api/json_api.h"
#include "tests/support/dom_request_model.h"

namespace {

std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

std::vector<std::string> cases() {
  std::vector<std::string> c = {
      // Accepted, in both forms, members in any order, escapes, null.
      R"({"ctx_id":3,"raw_input":"7;D.1.AYvP5WgA|t>K:1|"})",
      R"({"raw_input":"a\"b\\c\u00e9\n","ctx_id":18446744073709551615})",
      R"( { "ctx_id" : 0 , "raw_input" : "x" , "strategy" : "FULL" } )",
      R"(["x","y"])", R"([1,"r","full",7,null])", R"([1,"r","full",null,"/tmp/x"])",
      R"({"raw_input":"r","src_aid":null,"registry_root":null})",
      R"({"raw_input":"r","repeat":16,"refresh":0,"registry_sync":true})",
      R"({"packet_b64":"AAAA","registry_sync":false,"other":[1,{"a":[true,null]}]})",
      R"({"packet_b64":"AAAA","max_reading_len":0})",
      R"({"max_reading_len":18446744073709551615,"packet_b64":"AAAA"})",
      R"({"raw_input":"r","x":{"y":"\ud83d\ude00"},"z":-1.5e10})",
      R"({"ctx\u005fid":5,"raw_input":"r"})", R"({"raw_input":"","packet_b64":""})",
      // Refused: not records, wrong types, ranges, forms.
      "", " ", "5", "\"s\"", "null", "{}", "[]", "[1]", R"([1,"r",3])",
      R"([1,"r","s",1,null,6])", R"({"raw_input":1})", R"({"ctx_id":-1,"raw_input":"r"})",
      R"({"ctx_id":1.0,"raw_input":"r"})", R"({"ctx_id":1e2,"raw_input":"r"})",
      R"({"ctx_id":18446744073709551616,"raw_input":"r"})", R"({"ctx_id":-0,"raw_input":"r"})",
      R"({"raw_input":"r","src_aid":4294967296})", R"({"raw_input":"r","src_aid":4294967295})",
      R"({"raw_input":"r","repeat":0})", R"({"raw_input":"r","repeat":17})",
      R"({"raw_input":"r","registry_sync":1})", R"({"raw_input":"r","raw_input":"s"})",
      R"({"raw_input":"r","ctx\u005fid":1,"ctx_id":2})", R"(["r","s",null,null,null,null])",
      R"([1,"r","s",1,"root"])", R"({"packet_b64":"A","registry_sync":null})",
      R"({"packet_b64":"A","max_reading_len":-1})", R"({"packet_b64":"A","max_reading_len":1.5})",
      R"({"packet_b64":"A","max_reading_len":null})", R"([1,"A",null,true,5])",
      R"({"packet_b64":"A","max_reading_len":5,"max_reading_len":5})",
      // Refused: not strict JSON, also inside members that are not taken.
      R"({"raw_input":"r"} x)", R"({"raw_input":"r"}})", R"({"raw_input":"r"}{})",
      R"({"raw_input":"r",})", R"({"raw_input":"r" "x":1})", R"({"raw_input" "r"})",
      R"({"raw_input":"r","x":01})", R"({"raw_input":"r","x":1.})", R"({"raw_input":"r","x":-})",
      R"({"raw_input":"r","x":tru})", R"({"raw_input":"r","x":nul})", R"({"raw_input":"r","x":truex})",
      R"({"raw_input":"r","x":[1,]})", R"({"raw_input":"r","x":[1 2]})", R"({"raw_input":"r","x":{"a"}})",
      R"({"raw_input":"r","x":"\q"})", R"({"raw_input":"r","x":"\ud800"})", R"({"raw_input":"a\x"})",
      "{\"raw_input\":\"r\",\"x\":\"\x01\"}", "{\"raw_input\":\"\x1f\"}", "{\"raw_input\":\"\xff\"}",
      "{\"raw_input\":\"r\",\"x\":\"\xc3\"}", R"({"raw_input":"r")", R"({"raw_input":"r]})",
      R"([1,"r"]])", R"([1,"r"] [])", R"({"raw_input":"r","x":[[]]]})",
      R"({"raw_input":"r","x":1e999})", R"({"raw_input":"r","x":123456789012345678901234567890})",
      // Text after the record, whole or with a bracket too many.
      R"({"raw_input":"r","x":[{"y":[]}]},"x":[{"y":[]}]})",
      R"({"raw_input":"r\u0000","x":[{"y":[]}]},"x":[{"y":[]}]})", R"({"raw_input":"r"},"x":1})",
      R"({"raw_input":"r"},1])", R"([1,"r"],1])", R"([1,"r"],{}})",
      R"({"raw_input":"r","strategy":"a":"b"})", R"({"raw_input":"r":"b"})",
      R"({"raw_input":"r","x":"a":"b"})", R"([1,"r":"b"])", R"({"raw_input":"r","x":1:2})",
      // Found by the fuzzer: a string member's value left unread let the
      // reader skip a stray ':' and then a '}' too many.
      R"({"raw_input":"r","strategy":"a":"b"}})", R"({"raw_input":"r","strategy":"a":"b"},"x":1})",
      R"({"raw_input":"r","strategy":"a":"b","x":[]},"x":[]})", R"([1,"r":"b"]])",
  };
  // Nesting at and past the limit, in a member that is not taken and in one that is.
  // An empty array or object one level deeper than a full one may be.
  for (const int levels : {124, 125, 126, 127, 128}) {
    for (const std::string_view inner : {"", "1", "[]", "{}", "{\"a\":1}"}) {
      c.push_back(R"({"raw_input":"r","x":)" + nested(levels, inner) + "}");
      c.push_back(R"({"raw_input":"r","src_aid":)" + nested(levels, inner) + "}");
      c.push_back(R"([1,"r","s",)" + nested(levels, inner) + "]");
    }
  }
  return c;
}

// Sets the thread's reader to read every text one way, for a test's life.
class ReaderWay : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { lx::request_reader().set_document_limit(GetParam()); }
  void TearDown() override {
    lx::request_reader().set_document_limit(lx::MAX_DOCUMENT_REQUEST_LEN);
  }
};

INSTANTIATE_TEST_SUITE_P(RequestReader, ReaderWay, ::testing::Values(0, SIZE_MAX),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OnDemand")
                                                  : std::string("WholeDocument");
                         });

TEST_P(ReaderWay, TakesAndRefusesWhatTheDocumentReaderDoes) {
  for (const std::string& text : cases()) {
    lx::FusionRunReq run, run_model;
    const bool ok = lx::read_run_request(text, run);
    const bool model_ok = lx_model::read_run_request(text, run_model);
    EXPECT_EQ(ok, model_ok) << text;
    if (ok && model_ok) {
      EXPECT_TRUE(lx_model::same(run, run_model)) << text;
    }

    lx::FusionDecompressReq dec, dec_model;
    const bool dok = lx::read_decompress_request(text, dec);
    const bool dmodel_ok = lx_model::read_decompress_request(text, dec_model);
    EXPECT_EQ(dok, dmodel_ok) << text;
    if (dok && dmodel_ok) {
      EXPECT_TRUE(lx_model::same(dec, dec_model)) << text;
    }
  }
}

// On demand, a string without escapes is taken from the request's copy;
// one with escapes is unescaped. Both give the text the document gives.
TEST_P(ReaderWay, LongStringsWithAndWithoutEscapes) {
  const std::string plain(3 << 20, 'v');
  std::string escaped = plain;
  escaped[1 << 20] = '\\';
  escaped.insert((1 << 20) + 1, "n");
  for (const std::string& s : {plain, escaped}) {
    const std::string text = R"({"ctx_id":9,"raw_input":")" + s + R"(","strategy":"full"})";
    lx::FusionRunReq run, model;
    ASSERT_TRUE(lx::read_run_request(text, run));
    ASSERT_TRUE(lx_model::read_run_request(text, model));
    EXPECT_TRUE(lx_model::same(run, model));
    EXPECT_EQ(run.raw_input.size(), 3u << 20);
  }
}

}  // namespace
