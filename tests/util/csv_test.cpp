// The CSV layer under the import readers: the delimiter of a header line,
// and records as spreadsheets and export tools write them.
#include "util/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolvarin::util::csv;

struct Read {
  std::vector<std::vector<std::string>> records;
  std::vector<std::uint64_t> numbers;
  std::string error;
};

Read read_all(std::string_view text, char delimiter, Limits limits = {}) {
  Reader reader(text, delimiter, limits);
  Read out;
  std::vector<std::string> fields;
  for (;;) {
    auto more = reader.next(fields);
    if (!more) {
      out.error = more.error();
      break;
    }
    if (!*more) break;
    out.records.push_back(fields);
    out.numbers.push_back(reader.record_number());
  }
  return out;
}

TEST(CsvDelimiter, ChosenFromTheFirstLineByCountingPieces) {
  struct Case {
    std::string_view text;
    char expected;
  };
  const Case cases[] = {
      {"Date de début;Début;Agenda;Motif du RDV;Statut;ID Patient;Nom;Prénom\n1,5;2", ';'},
      {"a,b;c\nx;y;z;w", ','},  // two pieces either way: ','
      {"a;b;c,d,e\r\n", ','},   // equal counts
      {"a;b;c,d\r\n", ';'},
      {"single\n", ','},
      {"", ','},
      {"\"a;b\",c", ','},  // quotes are not considered: two ';' pieces, two ',' pieces
  };
  for (const auto& c : cases) EXPECT_EQ(choose_delimiter(c.text), c.expected) << c.text;
}

TEST(CsvReader, RecordsAsExportToolsWriteThem) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string_view text;
    char delimiter;
    Records records;
    std::vector<std::uint64_t> numbers;
  };
  const Case cases[] = {
      {"byte-order mark dropped, LF", "\xEF\xBB\xBFh1;h2\na;b\n", ';', {{"h1", "h2"}, {"a", "b"}}, {1, 2}},
      {"CRLF and a last line without break", "h1,h2\r\na,b\r\nc,d", ',', {{"h1", "h2"}, {"a", "b"}, {"c", "d"}},
       {1, 2, 3}},
      {"lone CR ends records", "h\ra\rb\r", ',', {{"h"}, {"a"}, {"b"}}, {1, 2, 3}},
      {"quoted delimiter, line breaks and doubled quotes",
       "h1;h2\n\"x;y\";\"line 1\r\nline 2 \"\"quoted\"\"\"\nz;\"\"\n",
       ';',
       {{"h1", "h2"}, {"x;y", "line 1\r\nline 2 \"quoted\""}, {"z", ""}},
       {1, 2, 3}},
      {"empty lines carry no record but are counted", "h\n\na\n\r\n\nb\n\n\n", ',', {{"h"}, {"a"}, {"b"}},
       {1, 3, 6}},
      {"short and long records, trailing delimiter", "a;b;c\n1\n1;2;3;4;\n", ';',
       {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4", ""}}, {1, 2, 3}},
      {"a quote inside an unquoted field is literal", "a\nO\"Neil;x\n", ';', {{"a"}, {"O\"Neil", "x"}}, {1, 2}},
      {"text after a closing quote is kept", "a\n\"12\" rue;x\n", ';', {{"a"}, {"12 rue", "x"}}, {1, 2}},
  };
  for (const auto& c : cases) {
    const Read r = read_all(c.text, c.delimiter);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.numbers, c.numbers) << c.name;
  }
}

TEST(CsvReader, AQuotedFieldLeftOpenIsAnErrorNamingWhereItStarted) {
  const Read r = read_all("h1;h2\na;b\nc;\"never\nclosed;\n", ';');
  EXPECT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.error, "quoted field opened on line 3 is not closed");
}

// One record may not take the memory: too many fields or too long a field
// is refused where it goes past the limit, with the records before it read.
TEST(CsvReader, ARecordBeyondItsLimitsIsRefused) {
  struct Case {
    std::string text;
    Limits limits;
    std::size_t records;
    std::string error;
  };
  const Case cases[] = {
      {"a,b,c\nabcde,,\n", {3, 5}, 2, ""},
      {"a,b,c\na,b,c,d\nnot read\n", {3, 5}, 1, "record has more than 3 fields"},
      {"a\nabcdef\n", {3, 5}, 1, "field 1 holds more than 5 bytes"},
      {"a\nx,\"ab\"\"cd\"\n", {3, 5}, 2, ""},  // ab"cd: five bytes
      {"a\nx,\"abc\"\"cd\"\n", {3, 5}, 1, "field 2 holds more than 5 bytes"},
      {"a\nx,\"abc\ndef\"\n", {3, 5}, 1, "field 2 holds more than 5 bytes"},
      // The default limits: fifty million empty fields, a field of 1 MiB and one byte.
      {"h\n" + std::string(50'000'000, ','), {}, 1, "record has more than 1024 fields"},
      {"h\n" + std::string(kMaxFieldBytes + 1, 'x'), {}, 1, "field 1 holds more than 1048576 bytes"},
      {"h\n" + std::string(kMaxFieldBytes, 'x') + "," + std::string(kMaxFields - 2, ','), {}, 2, ""},
  };
  for (const Case& c : cases) {
    const Read r = read_all(c.text, ',', c.limits);
    EXPECT_EQ(r.records.size(), c.records) << c.text.substr(0, 30);
    EXPECT_EQ(r.error, c.error) << c.text.substr(0, 30);
  }
}

}  // namespace
