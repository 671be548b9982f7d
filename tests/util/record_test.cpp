// A record described once: its JSON reading and writing, its row mapping and
// its TypeScript form all come from the one member list.
#include "util/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/record_row.h"
#include "database/sqlite.h"
#include "util/typescript.h"

namespace tolvarin {
namespace {

enum class Mode { InPerson, Remote };
// Matched to the enumerators by position, so Remote, with value 1, is "remote". Both lists have to
// change together.
inline constexpr std::array<std::string_view, 2> kModeNames{"in_person", "remote"};
// Chosen by the argument's type alone; the value passed is ignored.
[[maybe_unused]] std::span<const std::string_view> choice_names(Mode) { return kModeNames; }

struct Line {
  std::int64_t id = 0;
  std::string label;
  std::optional<double> amount;
  Mode mode = Mode::InPerson;
  // The default is not zero, so that a count filled in from here can be told from a zeroed one.
  std::int64_t count = 3;
  std::optional<std::string> note;

  static constexpr auto describe() {
    // The three kinds differ when a value is missing. An empty amount is written as null, a
    // missing or null count reads as the initializer's 3, and an empty note is left out of the
    // JSON. A field not listed here would be neither written, read nor mapped.
    return json::record<Line>("Line", json::member("id", &Line::id), json::member("label", &Line::label),
                              json::member("amount", &Line::amount), json::member("mode", &Line::mode),
                              json::defaulted("count", &Line::count), json::omitted_when_absent("note", &Line::note));
  }
  bool operator==(const Line&) const = default;
};

// Holds a list of another described record, so that the nested description is followed too.
struct Page {
  std::vector<Line> items;
  std::uint64_t total = 0;

  static constexpr auto describe() {
    return json::record<Page>("Page", json::member("items", &Page::items), json::member("total", &Page::total));
  }
};

TEST(DescribedRecord, WritesMembersInTheListedOrder) {
  const Line line{7, "Séance", std::nullopt, Mode::Remote, 2, std::nullopt};
  EXPECT_EQ(json::compact(json::encode(line)), R"({"id":7,"label":"Séance","amount":null,"mode":"remote","count":2})");
  Line with_note = line;
  with_note.note = "x";
  EXPECT_EQ(json::compact(json::encode(with_note)).ends_with(R"("count":2,"note":"x"})"), true);
}

TEST(DescribedRecord, ReadsWithTheRecordReadersRules) {
  struct Case {
    std::string_view text;
    std::optional<Line> expected;  // nullopt: refused with `error`
    std::string_view error;
  };
  // The first row has its keys out of order, an unknown key, and neither amount nor count, yet
  // reads with an empty amount and a count of 3. In the third, the whole number 2 is accepted for
  // a double.
  const Case cases[] = {
      {R"({"label":"a","id":1,"mode":"in_person","extra":[1]})", Line{1, "a", std::nullopt, Mode::InPerson, 3, {}}, ""},
      {R"({"id":1,"label":"a","amount":null,"mode":"remote","count":null})", Line{1, "a", {}, Mode::Remote, 3, {}}, ""},
      {R"({"id":1,"label":"a","amount":2,"mode":"remote","count":9,"note":"n"})",
       Line{1, "a", 2.0, Mode::Remote, 9, "n"}, ""},
      {R"({"id":1,"mode":"remote"})", std::nullopt, "missing field `label`"},
      {R"({"id":"1","label":"a","mode":"remote"})", std::nullopt, "invalid type: string \"1\", expected i64"},
      {R"({"id":1,"label":"a","mode":"video"})", std::nullopt, "unknown variant `video`"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    // The text must be valid JSON even in the refused rows, so that the error comes from decoding
    // and not from parsing.
    ASSERT_TRUE(parsed) << c.text;
    auto line = json::decode<Line>(*parsed);
    if (c.expected) {
      ASSERT_TRUE(line) << c.text << ": " << line.error();
      EXPECT_EQ(*line, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(line) << c.text;
      // Only a part of the message is compared, so the error may say more around it.
      EXPECT_NE(line.error().find(c.error), std::string::npos) << c.text << ": " << line.error();
    }
  }
}

TEST(DescribedRecord, MapsARowByColumnName) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // Row 1 has a count of 4, not the default 3, which shows that the column was read. Row 2 holds a
  // mode outside kModeNames, so mapping it must fail with an error that names the column.
  ASSERT_TRUE(
      conn->exec("CREATE TABLE line (id INTEGER, label TEXT, amount REAL, mode TEXT, count INTEGER, note TEXT);"
                 "INSERT INTO line VALUES (1, 'a', NULL, 'remote', 4, 'n'), (2, 'b', 1.5, 'nope', 1, NULL);"));
  auto first =
      conn->query_row("SELECT " + db::column_list<Line>() + " FROM line WHERE id = 1", {}, db::read_record<Line>);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Line{1, "a", std::nullopt, Mode::Remote, 4, "n"}));
  auto second =
      conn->query_row("SELECT " + db::column_list<Line>() + " FROM line WHERE id = 2", {}, db::read_record<Line>);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("mode"), std::string::npos);
}

TEST(DescribedRecord, HasOneTypeScriptFormPerDirection) {
  // Gathers the records met by the type_of calls, so those have to come before declarations().
  json::TypeScript ts;
  EXPECT_EQ(ts.type_of<Page>(json::Direction::Result), "Page");
  EXPECT_EQ(ts.type_of<std::optional<std::vector<Line>>>(json::Direction::Argument), "LineInput[] | null");
  // Line has two forms because reading is looser than writing: an argument may leave out amount,
  // count and note, while a result always carries amount and count. Page was asked for only as a
  // result and has no input form; it is asked for first but printed last.
  EXPECT_EQ(ts.declarations(),
            "export interface Line {\n"
            "  id: number;\n  label: string;\n  amount: number | null;\n  mode: 'in_person' | 'remote';\n"
            "  count: number;\n  note?: string;\n}\n"
            "\n"
            "export interface LineInput {\n"
            "  id: number;\n  label: string;\n  amount?: number | null;\n  mode: 'in_person' | 'remote';\n"
            "  count?: number;\n  note?: string | null;\n}\n"
            "\n"
            "export interface Page {\n  items: Line[];\n  total: number;\n}\n");
}

}  // namespace
}  // namespace tolvarin
