// The sidecar protocol's framing: request lines, output cut into lines
// whatever the chunks, and responses read strictly.
#include <gtest/gtest.h>

#include "services/sidecar/protocol.h"

namespace {

using namespace tolvarin::sidecar;
using tolvarin::json::Json;

// Sorting reaches nested objects too: the input gives b before a and d before c, and both pairs
// come out swapped. Array order is kept, é stays unescaped, and one newline ends the request.
TEST(SidecarProtocol, RequestLineIsCompactWithSortedPayloadKeys) {
  auto payload = Json::parse(R"({"b": 1, "a": {"d": [true, null], "c": "é"}})");
  auto line = encode_request_line({"r1", "transcribe", {payload}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"id\":\"r1\",\"method\":\"transcribe\",\"payload\":{\"a\":{\"c\":\"é\",\"d\":[true,null]},\"b\":1}}\n");
}

TEST(SidecarProtocol, OutputIsCutIntoCompleteLines) {
  // Carried from step to step, so the order of the steps matters: each chunk is appended to
  // whatever the previous split left unfinished.
  std::string buffer;
  struct Step {
    const char* chunk;
    std::vector<std::string> lines;
    const char* rest;
  };
  // The third chunk loses the carriage return after "one", yields nothing for the blank or
  // whitespace-only lines, and keeps "thr" back until the fourth chunk completes it as "three".
  const Step steps[] = {
      {R"({"id":"a","ok":tr)", {}, R"({"id":"a","ok":tr)"},
      {"ue,\"payload\":1}\n", {R"({"id":"a","ok":true,"payload":1})"}, ""},
      {"one\r\n \t \n\ntwo\nthr", {"one", "two"}, "thr"},
      {"ee\n", {"three"}, ""},
  };
  for (const Step& s : steps) {
    buffer += s.chunk;
    EXPECT_EQ(split_output_lines(buffer), s.lines) << s.chunk;
    EXPECT_EQ(buffer, s.rest);
  }
}

TEST(SidecarProtocol, ResponsesAreReadStrictly) {
  struct Case {
    const char* line;
    bool valid;
  };
  // Member order is free, and unknown members and trailing spaces are accepted. Anything else
  // after the object makes the line invalid.
  const Case cases[] = {
      {R"({"id":"a","ok":true,"payload":{"x":1}})", true},
      {R"({"payload":null,"ok":false,"id":"a","extra":3})", true},
      {R"({"id":"a","ok":true,"payload":1}   )", true},
      {R"({"id":"a","ok":true})", false},                        // no payload
      {R"({"id":"a","ok":1,"payload":1})", false},               // ok not a boolean
      {R"({"id":"a","ok":true,"payload":1,"id":"b"})", false},   // a member twice
      {R"({"id":"a","ok":true,"payload":1}{"id":"b"})", false},  // a second object
      {R"(["a",true,1])", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sidecar_response(c.line).has_value(), c.valid) << c.line;
  // A null payload counts as present, unlike a missing one, and ok being false is still a valid
  // response.
  auto r = parse_sidecar_response(R"({"payload":null,"ok":false,"id":"a"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->payload.is_null());
}

// An answer's payload of many members, given in descending order, comes
// back sorted in time that grows with its length only.
TEST(SidecarProtocol, LongPayloadIsSortedWhole) {
  constexpr int kCount = 200'000;
  // Zero-padding to six digits makes text order match number order: 42 becomes "m000042". An index
  // above 999999 would make the unsigned subtraction wrap, so kCount must not exceed 1000000.
  auto name = [](int i) {
    std::string digits = std::to_string(i);
    return "m" + std::string(6 - digits.size(), '0') + digits;
  };
  std::string line = R"({"id":"a","ok":true,"payload":{)";
  std::string want = "{";
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) line += ',';
    // The input starts at m199999 and counts down while the expected text counts up from m000000,
    // each member keeping its own number as value.
    line += '"' + name(kCount - 1 - i) + "\":" + std::to_string(kCount - 1 - i);
    if (i > 0) want += ',';
    want += '"' + name(i) + "\":" + std::to_string(i);
  }
  line += "}}";
  want += '}';
  auto r = parse_sidecar_response(line);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tolvarin::json::compact(sorted_keys(r->payload)), want);
}

TEST(SidecarProtocol, RequestArgumentNeedsItsThreeMembers) {
  EXPECT_TRUE(SidecarRequest::from_json(Json::parse(R"({"payload":null,"method":"m","id":"i","x":1})")));
  // In turn: no payload, a numeric id, and a value that is not an object.
  for (const char* bad : {R"({"id":"i","method":"m"})", R"({"id":1,"method":"m","payload":1})", R"("x")"}) {
    EXPECT_FALSE(SidecarRequest::from_json(Json::parse(bad))) << bad;
  }
}

TEST(SidecarProtocol, ErrorTexts) {
  const auto text = [](SidecarError::Kind kind) { return SidecarError{kind, {}}.display(); };
  EXPECT_EQ(text(SidecarError::Kind::NotRunning), "sidecar not running");
  EXPECT_EQ(text(SidecarError::Kind::AlreadyRunning), "sidecar already running");
  EXPECT_EQ(text(SidecarError::Kind::ResponseTimeout), "sidecar response timeout");
  // Unlike the three fixed texts above, a protocol error appends its own detail after the prefix.
  EXPECT_EQ(SidecarError::protocol("response channel closed").display(),
            "sidecar protocol error: response channel closed");
}

}  // namespace
