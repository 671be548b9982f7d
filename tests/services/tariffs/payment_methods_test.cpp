// The payment-method list: normalisation and its two refusal texts, the
// case-blind membership test, and reading and writing the stored value.
#include "services/tariffs/payment_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::tariffs;
using Labels = std::vector<std::string>;

// The list functions are first run on literal lists, then the reader and writer run against a real
// app_settings row. A refusal is turned into an error by payment_methods_refusal_error before it
// is compared, so the tests pin the final text and kind. The database tests share a fixture whose
// store_raw writes a text as it stands, which is how malformed values reach read_payment_methods.
// A missing row and an empty stored list are different states: the first reads as the defaults,
// the second as no methods.
std::string repeated_text(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first spelling of a repeated label wins and the input order is kept: "Espèces" followed by
// "espèces" stores "Espèces".
TEST(PaymentMethods, NormalisationTrimsDropsBlanksAndCaseBlindRepeats) {
  struct Case {
    const char* name;
    Labels input;
    Labels stored;        // when accepted
    const char* refusal;  // the ValidationError text, or nullptr
  };
  // One character over the limit. The limit counts characters, not bytes: 60 times "é" takes 120
  // bytes in UTF-8 and is still accepted.
  const std::string a61 = repeated_text("a", 61);
  const Case cases[] = {
      {"repeats and blanks", {"Espèces", "espèces", "", " \t ", "Virement"}, {"Espèces", "Virement"}, nullptr},
      {"trimmed, inner blanks kept",
       {"  Carte  bancaire\u00A0", "\u2003Chèque"},
       {"Carte  bancaire", "Chèque"},
       nullptr},
      {"full Unicode lower-casing", {"ÉCOLE", "école", "Lydia"}, {"ÉCOLE", "Lydia"}, nullptr},
      {"60 accented characters", {repeated_text("é", 60)}, {repeated_text("é", 60)}, nullptr},
      {"only blanks", {"", "   "}, {}, "payment_methods: at least one method is required"},
      {"empty list", {}, {}, "payment_methods: at least one method is required"},
      {"61 characters", {"Espèces", a61}, {}, "payment_methods: a label exceeds 60 characters"},
      // The length is judged before the repeated_text test.
      {"long repeated_text", {a61, a61}, {}, "payment_methods: a label exceeds 60 characters"},
      {"long after blank", {" ", " " + a61 + " "}, {}, "payment_methods: a label exceeds 60 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_payment_methods(c.input);
    if (c.refusal) {
      // The error can be read only from a refusal, so an unexpected success has to end the test
      // here.
      ASSERT_FALSE(r.has_value());
      const CommandError e = payment_methods_refusal_error(r.error());
      EXPECT_EQ(e.kind(), CommandError::Kind::ValidationError);
      EXPECT_EQ(e.message(), c.refusal);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.stored);
    }
  }
}

TEST(PaymentMethods, MembershipIgnoresCaseAndSurroundingBlanks) {
  // The entry " Chèque " carries blanks itself, so the trimming must apply to the list as well as
  // to the searched text.
  const Labels list = {"Espèces", "Carte bancaire", " Chèque "};
  EXPECT_TRUE(contains_payment_method(list, " CARTE BANCAIRE "));
  EXPECT_TRUE(contains_payment_method(list, "chèque"));
  EXPECT_TRUE(contains_payment_method(list, "ESPÈCES"));
  // The whole label has to match; being the start of "Carte bancaire" is not enough.
  EXPECT_FALSE(contains_payment_method(list, "Carte"));
  EXPECT_FALSE(contains_payment_method(list, "Virement"));
  EXPECT_FALSE(contains_payment_method({}, "Espèces"));
}

TEST(PaymentMethods, TheDefaultsSerialiseToTheSeededTextByteForByte) {
  const Labels defaults(kDefaultPaymentMethods.begin(), kDefaultPaymentMethods.end());
  EXPECT_EQ(payment_methods_json(defaults), "[\"Espèces\",\"Carte bancaire\",\"Chèque\",\"Virement\"]");
}

struct StoredPaymentMethods : ::testing::Test {
  test::PracticeDb db;
  // Declared after db because its initialiser uses db, and members are initialised in declaration
  // order. It is also destroyed first.
  db::PooledConnection conn = db.connection();

  // This is an UPDATE, so it needs the row to exist: with the key deleted it would succeed and
  // store nothing. A failed ASSERT leaves only this helper, not the calling test.
  void store_raw(const std::string& value) {
    ASSERT_TRUE(conn->execute("UPDATE app_settings SET value = ?1 WHERE key = 'payment_methods'", {value}).has_value());
  }
};

TEST_F(StoredPaymentMethods, ReadsTheSeedTheStoredListOrTheDefaults) {
  const Labels defaults = {"Espèces", "Carte bancaire", "Chèque", "Virement"};
  // The migrations seeded the key with the defaults.
  EXPECT_EQ(conn->query_value<std::string>("SELECT value FROM app_settings WHERE key = 'payment_methods'").value(),
            payment_methods_json(defaults));
  EXPECT_EQ(read_payment_methods(*conn).value(), defaults);

  struct Case {
    const char* stored;
    Labels read;
  };
  const Case cases[] = {
      {"[]", {}}, {" \n[\"  Lydia \",\"lydia\"]\t\r\n", {"  Lydia ", "lydia"}},  // as stored, nothing normalised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store_raw(c.stored);
    EXPECT_EQ(read_payment_methods(*conn).value(), c.read);
  }
  // With the row gone the defaults come back, unlike the "[]" case above, which reads as an empty
  // list.
  ASSERT_TRUE(conn->execute("DELETE FROM app_settings WHERE key = 'payment_methods'").has_value());
  EXPECT_EQ(read_payment_methods(*conn).value(), defaults);
}

TEST_F(StoredPaymentMethods, AValueThatIsNotAListOfTextsIsInternal) {
  // In turn: an object, a bare string, an array with a number in it, text after a complete array,
  // and no JSON at all.
  for (const char* stored : {"{\"a\":1}", "\"Espèces\"", "[\"Espèces\",3]", "[\"Espèces\"] x", "not json"}) {
    SCOPED_TRACE(stored);
    store_raw(stored);
    auto r = read_payment_methods(*conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    EXPECT_TRUE(r.error().message().starts_with("read_payment_methods: ")) << r.error().message();
  }
}

TEST_F(StoredPaymentMethods, AnEmptyStoredListContainsNothing) {
  store_raw("[]");
  EXPECT_FALSE(contains_payment_method(read_payment_methods(*conn).value(), "Espèces"));
}

TEST_F(StoredPaymentMethods, StoringReplacesTheWholeValue) {
  ASSERT_TRUE(store_payment_methods(*conn, "[\"Lydia\"]").has_value());
  EXPECT_EQ(read_payment_methods(*conn).value(), Labels{"Lydia"});
  // The first store found a row to replace; with the row deleted, the next one has to create it.
  ASSERT_TRUE(conn->execute("DELETE FROM app_settings WHERE key = 'payment_methods'").has_value());
  ASSERT_TRUE(store_payment_methods(*conn, "[\"Espèces\",\"Twint\"]").has_value());
  EXPECT_EQ(read_payment_methods(*conn).value(), (Labels{"Espèces", "Twint"}));
}

}  // namespace
