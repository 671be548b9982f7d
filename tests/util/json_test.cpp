/*
 * Pins down the JSON layer from text to typed values and back: writing, strict parsing, decoding
 * of scalars and records, command arguments, and very long objects. Most decoding tests parse a
 * text into a Json tree, then hand it to decode, to a record's from_json or to Args, and compare
 * the exact error text. A repeated member runs through several sections: the parser keeps the last
 * value and leaves a mark in the tree, records refuse a marked member of theirs, and the writers
 * and a plain Json decode drop the mark.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/record.h"

namespace json = tolvarin::json;
using json::Json;

namespace {

// A parse failure is recorded without ending the test, and the caller goes on with a null value.
// Later mismatches in the same test may then only be consequences of that first failure.
Json parsed(std::string_view text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j.has_value()) << text << ": " << (j ? "" : j.error());
  return j ? *j : Json();
}

// The text of a failed decode, or "ok".
template <class T>
std::string decode_error(std::string_view text) {
  // Only the decode can supply the error text here; a text that does not parse fails the test in
  // parsed() first.
  auto r = json::decode<T>(parsed(text));
  return r ? "ok" : r.error();
}

// A record with the shape of a session input: three required members, the
// rest optional.
struct SessionInput {
  std::int64_t patient_id = 0;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::optional<std::string> modality;
  std::optional<std::string> motive;
  std::optional<std::string> status;
  std::optional<std::string> payment_status;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> payment_method;

  // The order matters as well as the names: a record may also come as an array, whose elements are
  // matched to these positions. In [3,"2026-03-01T14h30",50,...] the 3 is patient_id and the 50 is
  // duration_min. Moving a name changes what such an array means.
  static constexpr std::array<std::string_view, 9> kMembers{
      "patient_id", "date_start",     "duration_min", "modality",      "motive",
      "status",     "payment_status", "tariff_id",    "payment_method"};

  // The calls on the reader return nothing that is checked here. A failure is kept inside the
  // reader, and finish() gives back either that error or the filled record, so a half-filled
  // record does not get out.
  static std::expected<SessionInput, std::string> from_json(const Json& j) {
    json::RecordReader r(j, "SessionInput", kMembers);
    SessionInput s;
    r.required("patient_id", s.patient_id);
    r.required("date_start", s.date_start);
    r.required("duration_min", s.duration_min);
    r.optional("modality", s.modality);
    r.optional("motive", s.motive);
    r.optional("status", s.status);
    r.optional("payment_status", s.payment_status);
    r.optional("tariff_id", s.tariff_id);
    r.optional("payment_method", s.payment_method);
    return r.finish(std::move(s));
  }
};

struct ScanInput {
  std::string csv_content;
  // With a single member the length error must say "1 element", not "elements".
  static constexpr std::array<std::string_view, 1> kMembers{"csv_content"};
  static std::expected<ScanInput, std::string> from_json(const Json& j) {
    json::RecordReader r(j, "ScanInput", kMembers);
    ScanInput s;
    r.required("csv_content", s.csv_content);
    return r.finish(std::move(s));
  }
};

// Nests a record and a list of records.
struct Batch {
  ScanInput first;
  std::vector<SessionInput> sessions;
  static constexpr std::array<std::string_view, 2> kMembers{"first", "sessions"};
  // Each member is decoded by its own type's from_json, so a refusal inside first or sessions
  // comes out of this reader with the inner record's wording.
  static std::expected<Batch, std::string> from_json(const Json& j) {
    json::RecordReader r(j, "Batch", kMembers);
    Batch b;
    r.required("first", b.first);
    r.required("sessions", b.sessions);
    return r.finish(std::move(b));
  }
};

enum class Colour { Red, Green, Blue };
// The names stand in the order of the enumerators, which links the two: Green has the value 1 and
// "green" is at index 1. Inserting a colour in only one of the two lists would shift the names
// after it.
constexpr std::array<std::string_view, 3> kColourNames{"red", "green", "blue"};
// The argument only selects the overload by its type; its value is not used. The returned span
// points into the constant array above, which lives as long as the program.
[[maybe_unused]] std::span<const std::string_view> choice_names(Colour) { return kColourNames; }

}  // namespace

// ------------------------------------------------------------ writing

TEST(JsonWrite, CompactAndIndentedForms) {
  // Members are written in the order they were given, not sorted, so name stays ahead of
  // empty_list. Empty containers stay on one line in the indented form too, even as the only
  // element of a list.
  Json value = Json::object({{"name", "Ada"},
                             {"tags", Json::array({1, -2, true, nullptr})},
                             {"empty_object", Json::object()},
                             {"empty_list", Json::array()},
                             {"nested", Json::object({{"x", 1.5}, {"y", Json::array({Json::object()})}})}});
  EXPECT_EQ(json::compact(value),
            R"({"name":"Ada","tags":[1,-2,true,null],"empty_object":{},"empty_list":[],)"
            R"("nested":{"x":1.5,"y":[{}]}})");
  EXPECT_EQ(json::indented(value),
            "{\n"
            "  \"name\": \"Ada\",\n"
            "  \"tags\": [\n"
            "    1,\n"
            "    -2,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": 1.5,\n"
            "    \"y\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::indented(Json::object()), "{}");
  EXPECT_EQ(json::indented(Json::array()), "[]");
}

TEST(JsonWrite, Numbers) {
  // A double stays recognisable as one, so 60.0 is not shortened to 60, and negative zero keeps
  // its sign. JSON has no notation for NaN or infinity, so these become null, also inside an
  // optional. The extreme 64-bit integers are written digit for digit, without a detour through
  // double, which could not hold them exactly.
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {json::encode(60.0), "60.0"},
      {json::encode(0.1), "0.1"},
      {json::encode(0.1 + 0.2), "0.30000000000000004"},
      {json::encode(-0.0), "-0.0"},
      {json::encode(1e16), "1e+16"},
      {json::encode(1e-5), "1e-05"},
      {json::encode(std::nan("")), "null"},
      {json::encode(std::numeric_limits<double>::infinity()), "null"},
      {json::encode(-std::numeric_limits<double>::infinity()), "null"},
      {json::encode(std::optional<double>(std::nan(""))), "null"},
      {json::encode(std::int64_t{-42}), "-42"},
      {json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      // A non-finite value that reached the tree directly is still written null.
      {Json(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.value), c.text);

  // Shortest form reads back to the same double.
  for (double d : {0.1, 1.0 / 3.0, 2.5e-310, 1.7976931348623157e308, 123456.789e3}) {
    // The values include a subnormal, 2.5e-310, and the largest finite double, where a writer with
    // too few digits would lose bits. The comparison is exact on purpose: a tolerance would hide
    // such a loss.
    auto back = json::parse(json::compact(json::encode(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JsonWrite, StringEscapes) {
  // JSON requires escapes for the quote, the backslash and the characters below 0x20; 0x7f, the
  // slash and non-ASCII text go out as they are. The input with the NUL byte is built with an
  // explicit length of 4, since it would otherwise end at its first byte. A stray 0xff byte
  // becomes U+FFFD.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é € 😀 \u00a0", "\"é € 😀 \u00a0\""},
      // Not UTF-8: replaced, not thrown.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(Json(c.in)), c.out);
    EXPECT_EQ(json::indented(Json(c.in)), c.out);
  }
}

namespace {

// A described record of every kind of member a listed record holds.
struct Listed {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> hidden;
  double amount = 0;
  std::uint64_t count = 0;
  bool flag = false;
  Colour colour = Colour::Red;
  std::vector<std::optional<std::int64_t>> ids;
  // This one description serves both ways of writing a Listed, through a Json tree and straight to
  // text. The two optionals differ when empty: note is declared with member(), hidden with
  // omitted_when_absent().
  static constexpr auto describe() {
    using L = Listed;
    return json::record<L>("Listed", json::member("id", &L::id), json::member("name", &L::name),
                           json::member("note", &L::note), json::omitted_when_absent("hidden", &L::hidden),
                           json::member("amount", &L::amount), json::member("count", &L::count),
                           json::member("flag", &L::flag), json::member("colour", &L::colour),
                           json::member("ids", &L::ids));
  }
};

}  // namespace

TEST(JsonWrite, WrittenStraightToTextAsTheValueWouldBe) {
  // The rows are chosen for the places where two writers could drift apart: defaults only, escapes
  // and non-ASCII text, the ends of both integer ranges, invalid UTF-8, NaN, both optionals
  // present and absent, and lists that are empty or hold nulls.
  const std::vector<Listed> rows = {
      {},
      {-7,
       "Élodie \"Lou\" D'Arc\\\n",
       "é € 😀",
       "shown",
       0.1 + 0.2,
       18446744073709551615ull,
       true,
       Colour::Blue,
       {1, std::nullopt, -3}},
      {std::numeric_limits<std::int64_t>::min(),
       std::string("a\xff\x01b"),
       std::string("\x7f\t"),
       std::nullopt,
       std::nan(""),
       0,
       false,
       Colour::Green,
       {}},
      {1, "", std::nullopt, std::nullopt, 60.0, 1, false, Colour::Red, {std::nullopt}},
  };
  // The direct writer is held to the tree writer's output, not to a literal, so a change of format
  // has to be made in both.
  EXPECT_EQ(json::write_text(rows), json::compact(json::encode(rows)));
  for (const auto& row : rows) EXPECT_EQ(json::write_text(row), json::compact(json::encode(row)));
  EXPECT_EQ(json::write_text(std::vector<Listed>{}), "[]");

  // Carried inside a call's answer, the text is put in as it stands.
  Json answer = Json::object();
  answer["ok"] = true;
  // Inside the tree the rows are now finished text, not an array of objects. The writer must
  // insert that text as raw JSON; written as an ordinary string it would come out quoted and
  // escaped.
  answer["value"] = json::encode(json::Prewritten<std::vector<Listed>>{rows});
  EXPECT_EQ(json::compact(answer), "{\"ok\":true,\"value\":" + json::compact(json::encode(rows)) + "}");
  EXPECT_EQ(json::compact(answer["value"]), json::compact(json::encode(rows)));
}

TEST(JsonWrittenAhead, PiecesReadAsTheirTextAndAreTakenWhole) {
  // A single piece need not be valid JSON: the first opens an object and a list that only the last
  // one closes. Only the pieces joined in order form a document.
  const std::vector<std::string> pieces = {"{\"n\":2,\"rows\":[", "{\"a\":\"é\"}", ",{\"a\":null}", "]}"};
  const std::string whole = "{\"n\":2,\"rows\":[{\"a\":\"é\"},{\"a\":null}]}";
  Json value = json::prewritten(pieces);
  EXPECT_TRUE(json::is_prewritten(value));
  // There is no single text to point to while the value is held in pieces, so the lookup gives
  // null although is_prewritten() is true.
  EXPECT_EQ(json::prewritten_text(value), nullptr);
  EXPECT_EQ(json::compact(value), whole);
  Json answer = {{"ok", true}, {"value", value}};
  EXPECT_EQ(json::compact(answer), "{\"ok\":true,\"value\":" + whole + "}");
  // What is parsed or encoded is never taken for text written ahead.
  for (const Json& plain : {Json::array({"{", "}"}), Json(whole), json::parse("[[],\"x\"]").value()}) {
    // An array of strings that resembles a list of pieces, and a string that happens to contain
    // JSON, must stay ordinary data. Otherwise input from outside could place raw text in an
    // answer.
    EXPECT_FALSE(json::is_prewritten(plain)) << plain.dump();
  }

  // Both forms, and an ordinary value, taken between a head and a tail.
  const Json forms[] = {json::prewritten(pieces), json::prewritten(whole), Json::parse(whole)};
  for (const Json& form : forms) {
    // Taking consumes its argument, and the list is const, so each form is copied first.
    // Afterwards the source is null, and the result is the same whether the value was held in
    // pieces, as one text or as a tree.
    Json taken = form;
    EXPECT_EQ(json::take_prewritten(std::move(taken), "<", ">"), "<" + whole + ">");
    EXPECT_TRUE(taken.is_null());
  }
  EXPECT_EQ(json::take_prewritten(json::prewritten(std::vector<std::string>{}), "[", "]"), "[]");
}

// ------------------------------------------------------------ parsing

TEST(JsonParse, AcceptsStrictJson) {
  auto j = json::parse(" {\"b\": [1, -2, 2.5, \"x\\u00e9\"], \"a\": {\"c\": null}} ");
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(json::compact(*j), R"({"b":[1,-2,2.5,"xé"],"a":{"c":null}})");
  // Non-negative integers are stored as unsigned and negative ones as signed. The decoders have to
  // check the range in both forms.
  EXPECT_TRUE((*j)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*j)["b"][1].is_number_integer());
}

TEST(JsonParse, RefusesWhatIsNotJson) {
  const std::string bad_utf8 = "{\"note\":\"secret\xff\"}";
  const std::string cases[] = {
      "",
      "{\"a\":1",
      "{\"a\":1} x",
      "[1,]",
      "{\"a\":1,}",
      "NaN",
      "[1e400]",
      "// c\n1",
      "'single'",
      "{\"a\" 1}",
      bad_utf8,
      "\"\xc3\x28\"",
      "\"\xed\xa0\x80\"",  // an encoded surrogate
  };
  for (const auto& text : cases) {
    std::expected<Json, std::string> r;
    // Refusals must come back as a value. An exception that got past parse() would reach callers
    // that only look at the expected. Among the cases, 1e400 is well-formed JSON but too large for
    // a double.
    EXPECT_NO_THROW(r = json::parse(text)) << text;
    EXPECT_FALSE(r) << text;
  }
  // The error says where, never what: no input bytes are quoted back.
  auto r = json::parse(bad_utf8);
  ASSERT_FALSE(r);
  // The input may hold private text and errors may end up in logs, so the message gives a position
  // and leaves the content out. The library's own exception prefix is stripped as well.
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
}

TEST(JsonParse, BoundsNestingDepth) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is exact: kMaxDepth levels are accepted and one more is refused. The million
  // brackets further down show that the parser gives up at the limit; recursing through them all
  // could exhaust the stack.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos);
  EXPECT_FALSE(json::parse(nested(1'000'000)));
  EXPECT_FALSE(json::parse(std::string(200, '{')));
}

TEST(JsonParse, RepeatedMembersKeepLastValueAndNeverReachOutput) {
  // A repeat replaces the value but not the place: a is written before b, although its last value
  // came after b. The same happens one level down, where x becomes [2] and deep becomes false.
  Json j = parsed(R"({"a":1,"b":{"x":1,"x":[2],"y":3},"a":{"deep":true,"deep":false}})");
  EXPECT_TRUE(json::has_duplicate_marks(j));
  EXPECT_EQ(json::compact(j), R"({"a":{"deep":false},"b":{"x":[2],"y":3}})");
  EXPECT_EQ(json::indented(j), json::indented(parsed(R"({"a":{"deep":false},"b":{"x":[2],"y":3}})")));

  // Decoding to Json itself yields a tree without marks at any level, equal to one parsed from
  // input without repeats.
  auto any = json::decode<Json>(j);
  ASSERT_TRUE(any);
  EXPECT_FALSE(json::has_duplicate_marks(*any));
  EXPECT_EQ(*any, parsed(R"({"a":{"deep":false},"b":{"x":[2],"y":3}})"));

  // Two members of one name count as repeated only within the same object, not across levels.
  EXPECT_FALSE(json::has_duplicate_marks(parsed(R"({"a":1,"b":{"a":1}})")));
}

// ------------------------------------------------------------ decoding values

TEST(JsonDecode, ScalarsNameWhatWasFoundAndWhatWasExpected) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {decode_error<std::string>("5"), "invalid type: integer `5`, expected a string"},
      {decode_error<std::string>("-5"), "invalid type: integer `-5`, expected a string"},
      {decode_error<std::string>("1.5"), "invalid type: floating point `1.5`, expected a string"},
      {decode_error<std::string>("2.0"), "invalid type: floating point `2.0`, expected a string"},
      {decode_error<std::string>("1e20"),
       "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {decode_error<std::string>("true"), "invalid type: boolean `true`, expected a string"},
      {decode_error<std::string>("null"), "invalid type: null, expected a string"},
      {decode_error<std::string>("[]"), "invalid type: sequence, expected a string"},
      {decode_error<std::string>("{}"), "invalid type: map, expected a string"},
      {decode_error<bool>(R"("abc")"), R"(invalid type: string "abc", expected a boolean)"},
      {decode_error<bool>(R"("a\"b\\c\n\t\u0001é")"),
       R"(invalid type: string "a\"b\\c\n\t\u{1}é", expected a boolean)"},
      {decode_error<std::int64_t>("9223372036854775807"), "ok"},
      {decode_error<std::int64_t>("-9223372036854775808"), "ok"},
      {decode_error<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {decode_error<std::int64_t>("1.0"), "invalid type: floating point `1.0`, expected i64"},
      {decode_error<std::int64_t>(R"("1")"), R"(invalid type: string "1", expected i64)"},
      {decode_error<std::uint64_t>("18446744073709551615"), "ok"},
      {decode_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64"},
      {decode_error<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {decode_error<std::int32_t>("-2147483649"),
       "invalid value: integer `-2147483649`, expected i32"},
      {decode_error<std::int32_t>("-2147483648"), "ok"},
      {decode_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {decode_error<std::uint32_t>("-3"), "invalid value: integer `-3`, expected u32"},
      {decode_error<double>("5"), "ok"},
      {decode_error<double>("-5"), "ok"},
      {decode_error<double>(R"("1.5")"), R"(invalid type: string "1.5", expected f64)"},
      {decode_error<double>("null"), "invalid type: null, expected f64"},
      {decode_error<std::optional<std::string>>("null"), "ok"},
      {decode_error<std::optional<std::string>>("5"), "invalid type: integer `5`, expected a string"},
      {decode_error<std::vector<std::int64_t>>("[1,2]"), "ok"},
      {decode_error<std::vector<std::int64_t>>(R"([1,"x"])"), R"(invalid type: string "x", expected i64)"},
      {decode_error<std::vector<std::int64_t>>("{}"), "invalid type: map, expected a sequence"},
      {decode_error<std::vector<std::int64_t>>("null"), "invalid type: null, expected a sequence"},
      {decode_error<Json>("null"), "ok"},
      {decode_error<Colour>(R"("green")"), "ok"},
      {decode_error<Colour>(R"("Green")"),
       "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {decode_error<Colour>("1"), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The table above compares only messages, so these lines check that an accepted value also
  // arrives intact.
  EXPECT_EQ(*json::decode<double>(parsed("5")), 5.0);
  EXPECT_EQ(*json::decode<std::int32_t>(parsed("-7")), -7);
  EXPECT_EQ(*json::decode<std::vector<std::int64_t>>(parsed("[3,-4]")),
            (std::vector<std::int64_t>{3, -4}));
  EXPECT_EQ(*json::decode<Colour>(parsed(R"("blue")")), Colour::Blue);
  EXPECT_EQ(json::encode(Colour::Green), Json("green"));
}

TEST(JsonDecode, UnknownVariantListsTheNames) {
  const std::string_view one[] = {"only"};
  const std::string_view two[] = {"preview", "final"};
  const std::string_view three[] = {"a", "b", "c"};
  // The wording depends on how many names there are: one stands alone, two are joined with "or",
  // three or more become a list after "one of", and none has its own ending.
  EXPECT_EQ(json::unknown_variant("x", one), "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::unknown_variant("", two), "unknown variant ``, expected `preview` or `final`");
  EXPECT_EQ(json::unknown_variant("d", three), "unknown variant `d`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_variant("d", {}), "unknown variant `d`, there are no variants");
}

// ------------------------------------------------------------ records

TEST(JsonRecord, ReadsObjectsAndArrays) {
  // Members may come in any order, and newer_member, which the record does not declare, is passed
  // over. An explicit null and a missing member both leave an optional empty, as modality and
  // motive show.
  auto s = SessionInput::from_json(parsed(
      R"({"duration_min":50,"modality":null,"newer_member":{"any":[1,2]},"date_start":"2026-03-01T14h30",)"
      R"("tariff_id":7,"patient_id":3})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->patient_id, 3);
  EXPECT_EQ(s->date_start, "2026-03-01T14h30");
  EXPECT_EQ(s->duration_min, 50);
  EXPECT_FALSE(s->modality);
  EXPECT_FALSE(s->motive);
  EXPECT_EQ(s->tariff_id, 7);

  // In the array form nothing can be left out: the nine elements fill the nine members by
  // position, and null holds the place of an absent optional.
  auto a = SessionInput::from_json(
      parsed(R"([3,"2026-03-01T14h30",50,"remote",null,null,null,7,"card"])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->patient_id, 3);
  EXPECT_EQ(a->modality, "remote");
  EXPECT_FALSE(a->motive);
  EXPECT_EQ(a->payment_method, "card");
}

TEST(JsonRecord, RefusalTexts) {
  auto error_of = [](std::string_view text) {
    // Only the first problem is reported, so several inputs below contain two or more faults to
    // fix which one wins. In the array form too, [1,2] is both too short and wrong at its second
    // element, and the wrong type is met first.
    auto r = SessionInput::from_json(parsed(text));
    return r ? std::string("ok") : r.error();
  };
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"date_start":"d","duration_min":50})", "missing field `patient_id`"},
      // Missing members are reported in declaration order, whatever the input.
      {R"({"modality":"remote"})", "missing field `patient_id`"},
      {R"({"patient_id":1,"date_start":"d"})", "missing field `duration_min`"},
      {R"({"patient_id":null,"date_start":"d","duration_min":50})",
       "invalid type: null, expected i64"},
      {R"({"patient_id":1,"date_start":"d","duration_min":"50"})",
       R"(invalid type: string "50", expected i64)"},
      {R"({"patient_id":1,"date_start":"d","duration_min":50,"modality":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"patient_id":1,"date_start":"d","duration_min":50,"patient_id":2})",
       "duplicate field `patient_id`"},
      {R"({"patient_id":1,"patient_id":1})", "duplicate field `patient_id`"},
      {R"({"modality":null,"modality":null,"patient_id":1,"date_start":"d","duration_min":5})",
       "duplicate field `modality`"},
      // The first problem met in input order wins...
      {R"({"duration_min":"x","patient_id":1,"patient_id":2,"date_start":"d"})",
       R"(invalid type: string "x", expected i64)"},
      {R"({"patient_id":1,"patient_id":2,"duration_min":"x","date_start":"d"})",
       "duplicate field `patient_id`"},
      {R"({"patient_id":1,"date_start":"d","date_start":"e","patient_id":2,"duration_min":5})",
       "duplicate field `date_start`"},
      // ...and a repeated member is checked with its first value.
      {R"({"patient_id":"a","patient_id":2,"date_start":"d","duration_min":5})",
       R"(invalid type: string "a", expected i64)"},
      // Members that are not the record's are skipped, repeated or not.
      {R"({"x":1,"x":"y","patient_id":1,"date_start":"d","duration_min":5})", "ok"},
      {R"("patient")", R"(invalid type: string "patient", expected struct SessionInput)"},
      {"null", "invalid type: null, expected struct SessionInput"},
      {"12", "invalid type: integer `12`, expected struct SessionInput"},
      {R"([1,"d"])", "invalid length 2, expected struct SessionInput with 9 elements"},
      {"[]", "invalid length 0, expected struct SessionInput with 9 elements"},
      {R"([1,2])", "invalid type: integer `2`, expected a string"},
      {R"([1,"d",5,null,null,null,null,null,null,"extra"])",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.want) << c.input;
}

TEST(JsonRecord, OneMemberRecordAndNesting) {
  // Returns the content or the error in one string, so a single comparison covers both outcomes.
  auto scan = [](std::string_view text) {
    auto r = ScanInput::from_json(parsed(text));
    return r ? r->csv_content : r.error();
  };
  EXPECT_EQ(scan("[]"), "invalid length 0, expected struct ScanInput with 1 element");
  EXPECT_EQ(scan(R"(["a;b"])"), "a;b");
  EXPECT_EQ(scan("{}"), "missing field `csv_content`");

  auto batch = [](std::string_view text) {
    auto r = Batch::from_json(parsed(text));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(batch(R"({"first":{"csv_content":"x"},"sessions":[]})"), "ok");
  // A nested error is reported as it is, without a path.
  EXPECT_EQ(batch(R"({"first":{},"sessions":[]})"), "missing field `csv_content`");
  EXPECT_EQ(batch(R"({"first":"x","sessions":[]})"),
            R"(invalid type: string "x", expected struct ScanInput)");
  // The session has its patient_id, so the first required member still missing is date_start. The
  // message does not say which session of the list failed.
  EXPECT_EQ(batch(R"({"first":{"csv_content":"x"},"sessions":[{"patient_id":1}]})"),
            "missing field `date_start`");
  EXPECT_EQ(batch(R"({"first":{"csv_content":"x","csv_content":"y"},"sessions":[]})"),
            "duplicate field `csv_content`");
  // The mark travels with copies of the value.
  Json copy = parsed(R"({"first":{"csv_content":"x"},"sessions":[],"sessions":[]})");
  Json moved = std::move(copy);
  EXPECT_EQ(Batch::from_json(moved).error(), "duplicate field `sessions`");
}

TEST(JsonRecord, AskingForAnUndeclaredMemberFails) {
  static constexpr std::array<std::string_view, 1> kMembers{"a"};
  Json value = parsed(R"({"a":"x","b":"y"})");
  // The input does contain b, but kMembers does not declare it. That is a mistake in the record's
  // code, not in the data, and finish() reports it even though a value was there to read.
  json::RecordReader r(value, "Thing", kMembers);
  std::string a, b;
  r.required("a", a);
  r.required("b", b);
  // The 0 merely stands in for a record: with an error pending, finish() does not return it.
  auto done = r.finish(0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "struct Thing declares no member `b`");
}

// ------------------------------------------------------------ command arguments

TEST(JsonArgs, RejectionTexts) {
  // Three kinds of payload: an object with arguments, raw bytes without any, and JSON that is not
  // an object. For the array each required key counts as missing, while with bytes even an
  // optional argument fails, because no arguments could be looked up at all.
  json::Args args("set_app_setting", parsed(R"({"key":"theme","count":3,"flag":null,"extra":[1]})"));
  json::Args bytes = json::Args::bytes_payload("set_app_setting");
  json::Args not_object("get_patient", parsed("[1,2]"));

  // Takes any result type, as the calls below return expected values of different types.
  auto failure = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {failure(args.required<std::string>("key")), "ok"},
      {failure(args.required<std::string>("value")),
       "invalid args `value` for command `set_app_setting`: command set_app_setting missing "
       "required key value"},
      {failure(args.required<bool>("key")),
       "invalid args `key` for command `set_app_setting`: invalid type: string \"theme\", "
       "expected a boolean"},
      {failure(args.required<std::string>("flag")),
       "invalid args `flag` for command `set_app_setting`: invalid type: null, expected a string"},
      {failure(args.optional<std::string>("flag")), "ok"},
      {failure(args.optional<std::string>("absent")), "ok"},
      {failure(args.optional<std::string>("count")),
       "invalid args `count` for command `set_app_setting`: invalid type: integer `3`, expected a "
       "string"},
      {failure(bytes.required<std::string>("key")),
       "invalid args `key` for command `set_app_setting`: command set_app_setting expected a "
       "value for key key but the IPC call used a bytes payload"},
      {failure(bytes.optional<std::string>("key")),
       "invalid args `key` for command `set_app_setting`: command set_app_setting expected a "
       "value for key key but the IPC call used a bytes payload"},
      {failure(not_object.required<std::int64_t>("id")),
       "invalid args `id` for command `get_patient`: command get_patient missing required key id"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(*args.required<std::string>("key"), "theme");
  EXPECT_EQ(*args.optional<std::int64_t>("count"), 3);
  // There are two layers here: the outer result says that the lookup succeeded, the inner optional
  // that there was no value. Null and a missing key both give success with an empty inner value.
  EXPECT_FALSE(args.optional<std::int64_t>("flag")->has_value());
  EXPECT_FALSE(args.optional<std::int64_t>("absent")->has_value());
  EXPECT_TRUE(bytes.has_bytes_payload());
}

TEST(JsonArgs, StructuredInputCarriesTheRecordText) {
  json::Args args("create_session",
                  parsed(R"({"input":{"date_start":"2026-03-01T14h30","duration_min":50}})"));
  // The record's own message is kept word for word behind a prefix that names the argument and the
  // command.
  auto input = args.required<SessionInput>("input");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(),
            "invalid args `input` for command `create_session`: missing field `patient_id`");

  json::Args repeated("create_session",
                      parsed(R"({"input":{"patient_id":1,"date_start":"d","duration_min":5},)"
                             R"("input":{"patient_id":2,"date_start":"d","duration_min":5}})"));
  // A repeated argument name is not refused, unlike a repeated member inside a record. The last
  // input wins, so patient_id is 2.
  auto last = repeated.required<SessionInput>("input");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->patient_id, 2);

  auto any = repeated.required<Json>("input");
  ASSERT_TRUE(any);
  EXPECT_EQ(json::compact(*any), R"({"patient_id":2,"date_start":"d","duration_min":5})");
}

// Passwords and codes arrive as argument texts: once the call is done every
// text of its arguments is overwritten, at any depth, before it is freed.
TEST(JsonArgs, WipingLeavesNoTextBehind) {
  json::Args args("unlock_database",
                  json::parse(R"({"password":"correct horse","list":["code",1,{"x":"y"}]})").value());
  // Read once before the wipe, so that the empty text afterwards shows an overwrite and not an
  // argument that was never there.
  ASSERT_EQ(args.required<std::string>("password").value(), "correct horse");
  // The structure survives: keys, list lengths and the number 1 stay, while each string value
  // becomes empty, including the one in the object inside the list.
  args.wipe_texts();
  EXPECT_EQ(args.required<std::string>("password").value(), "");
  EXPECT_EQ(json::compact(args.required<Json>("list").value()), R"(["",1,{"x":""}])");
}

// ------------------------------------------------------------ long objects
// Objects as long as a hostile argument or answer makes them. They read as
// short ones do; a reader that searched the names one by one at each member
// would take minutes over these.

namespace {

// The name carries its index, so the tests can work out the expected member at any position
// without a second table.
std::string member_name(std::size_t i) { return "k" + std::to_string(i); }

// A record of two members of the long objects, far apart.
struct FarApart {
  std::int64_t near = 0;
  std::int64_t far = 0;
  // In the objects built below, k1 stands near the front and k70000 far behind it, so reading both
  // needs lookups at distant places.
  static constexpr std::array<std::string_view, 2> kMembers{"k1", "k70000"};
  static std::expected<FarApart, std::string> from_json(const Json& j) {
    json::RecordReader r(j, "FarApart", kMembers);
    FarApart out;
    r.required("k1", out.near);
    r.required("k70000", out.far);
    return r.finish(std::move(out));
  }
};

}  // namespace

TEST(JsonLongObject, DistinctMembersKeepTheirOrder) {
  constexpr std::size_t kCount = 200'000;
  std::string text = "{";
  // Member i is named k<i> and has the value i, giving {"k0":0,"k1":1,...}. No spaces are added,
  // so the compact output can be compared with the input text itself.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i > 0) text += ',';
    text += '"' + member_name(i) + "\":" + std::to_string(i);
  }
  text += '}';

  Json value = parsed(text);
  // The object keeps its members in a sequence, so an index is a position in the input and the
  // order can be checked directly. This is a reference into value and must not be used once value
  // is moved from below.
  const Json::object_t::Container& members = value.get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(members[i].first, member_name(i));
    ASSERT_EQ(members[i].second, Json(i)) << members[i].first;
  }
  EXPECT_FALSE(json::has_duplicate_marks(value));
  EXPECT_EQ(json::compact(value), text);

  auto record = json::decode<FarApart>(value);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->near, 1);
  EXPECT_EQ(record->far, 70'000);

  // The tree is handed over without a copy, so this has to come after the checks that read value.
  json::Args args("import_file", std::move(value));
  EXPECT_EQ(args.required<std::int64_t>("k199999").value(), 199'999);
  // The last member is k199999, so this name is one past the end: a lookup that fails in a long
  // object must give an empty optional too.
  EXPECT_EQ(args.optional<std::int64_t>("k200000").value(), std::nullopt);
}

TEST(JsonLongObject, RepeatedMembersAreMarkedAsInAShortObject) {
  // Step i gives k<i> the value i, then repeats k<i/2> with "r<i>": k<j> is
  // first repeated at step 2j, when 2j+1 members are known, and last at
  // step 2j+1.
  constexpr std::size_t kCount = 100'000;
  std::string text = "{";
  std::string kept = "{";
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i > 0) text += ',';
    // Step 0 writes k0 and repeats it at once; step 1 writes k1 and repeats k0 with "r1"; steps 2
    // and 3 both repeat k1, which ends up as "r3".
    text += '"' + member_name(i) + "\":" + std::to_string(i) + ",\"" + member_name(i / 2) + "\":\"r" +
            std::to_string(i) + '"';
    if (i > 0) kept += ',';
    // The expected output has each name once, at its first place. Names below k50000 carry their
    // last repeat, "r<2i+1>"; k50000 would first be repeated at step 100000, which is not reached,
    // so from there on the plain number stays.
    kept +=
        '"' + member_name(i) + "\":" + (i < kCount / 2 ? "\"r" + std::to_string(2 * i + 1) + '"' : std::to_string(i));
  }
  text += '}';
  kept += '}';

  Json value = parsed(text);
  const Json::object_t::Container& members = value.get_ref<const Json::object_t&>();
  // The one extra member holds the marks for the repeats. It stands last, so the positions of the
  // real members are not shifted.
  ASSERT_EQ(members.size(), kCount + 1);
  for (std::size_t j = 0; j < kCount; ++j) {
    ASSERT_EQ(members[j].first, member_name(j));
    const Json last = j < kCount / 2 ? Json("r" + std::to_string(2 * j + 1)) : Json(j);
    ASSERT_EQ(members[j].second, last) << members[j].first;
  }
  // One entry per repeated name, in the order the repeats came:
  // [name, members known then, first value].
  ASSERT_EQ(members.back().first, json::kDuplicatesMember);
  const Json& repeats = members.back().second;
  ASSERT_EQ(repeats.size(), kCount / 2);
  for (std::size_t j = 0; j < kCount / 2; ++j) {
    // For k1 the entry is ["k1",3,1]: at step 2 the members k0, k1 and k2 were known, and the
    // first value was 1. The second repeat at step 3 adds no entry.
    ASSERT_EQ(repeats[j], Json::array({member_name(j), 2 * j + 1, j})) << j;
  }
  EXPECT_EQ(json::compact(value), kept);
  // k0 is repeated earlier, but the record does not declare it and passes over it. Of its own two
  // members only k1 is repeated, as k70000 lies in the half without repeats.
  EXPECT_EQ(json::decode<FarApart>(value).error(), "duplicate field `k1`");

  // As the bridge hands them over: a record argument refuses the repeat, the
  // value itself comes without its mark.
  json::Args args("create_session", parsed("{\"input\":" + text + "}"));
  EXPECT_EQ(args.required<FarApart>("input").error(),
            "invalid args `input` for command `create_session`: duplicate field `k1`");
  auto any = args.required<Json>("input");
  ASSERT_TRUE(any);
  EXPECT_FALSE(json::has_duplicate_marks(*any));
  // Without the marks the size is again the number of distinct names, one less than in the parsed
  // tree.
  EXPECT_EQ(any->size(), kCount);
  EXPECT_EQ(json::compact(*any), kept);

  // One name given over and over.
  std::string same = "{";
  // The name comes 200000 times with the values 0 to 199999. The last value is kept, and the marks
  // hold one entry only: one member known at the first repeat, first value 0. The marks therefore
  // do not grow with the number of repeats.
  for (std::size_t i = 0; i < 2 * kCount; ++i) same += (i > 0 ? ",\"k1\":" : "\"k1\":") + std::to_string(i);
  same += '}';
  Json once = parsed(same);
  EXPECT_EQ(json::compact(once), "{\"k1\":" + std::to_string(2 * kCount - 1) + "}");
  EXPECT_EQ(once.at(std::string(json::kDuplicatesMember)), Json::array({Json::array({"k1", 1, 0})}));

  // Repeats right behind their first occurrence, at the end of a long object.
  std::string close = "{";
  std::string close_kept = "{";
  for (std::size_t i = 0; i < 100; ++i) {
    // Each member brings its trailing comma, so the repeats can be appended directly after the
    // loop.
    const std::string member = '"' + member_name(i) + "\":" + std::to_string(i) + ',';
    close += member;
    // k50 is left out here because its repeated value "y" takes its place in the next line. k99 is
    // left out because the closing text adds it with its final value "z", and it is the last
    // member anyway.
    if (i != 50 && i != 99) close_kept += member;
    if (i == 50) close_kept += "\"k50\":\"y\",";
  }
  close += R"("k99":"x","k50":"y","k99":"z"})";
  close_kept += R"("k99":"z"})";
  Json near = parsed(close);
  EXPECT_EQ(json::compact(near), close_kept);
  // The entries follow the order of the first repeats, not of the members: k99 is repeated before
  // k50. At both moments 100 members were known, and the later k99 changes the value to "z"
  // without adding an entry or altering the first value of 99.
  EXPECT_EQ(near.at(std::string(json::kDuplicatesMember)),
            Json::array({Json::array({"k99", 100, 99}), Json::array({"k50", 100, 50})}));
}
