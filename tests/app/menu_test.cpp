// The application menu: language from the environment, its labels and
// structure, and what each item of the program's own does.
#include "app/menu.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace tolvarin;
using tolvarin::test::ScopedEnv;

namespace {

// Turns each host call into one line of text in a single list, so a test can compare kind,
// arguments, order and number of calls with one equality check.
class RecordingHost final : public app::MenuHost {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Without an indent argument dump() writes compact JSON on one line, and ordered_json keeps
    // the keys in insertion order, so the text can be compared literally.
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  std::vector<std::string> calls;
};

// "separator", the item id and label, or "edit:" and the label.
std::vector<std::string> describe(const app::Menu& menu) {
  // The title takes slot 0, which puts entry n of the menu at n + 1 in the result.
  std::vector<std::string> out{std::string(menu.title)};
  for (const auto& e : menu.entries) {
    switch (e.kind) {
      case app::MenuEntry::Kind::Separator: out.push_back("---"); break;
      case app::MenuEntry::Kind::Item: out.push_back(std::string(e.id) + " " + std::string(e.label)); break;
      // An edit entry gives its label only. The tests built on this helper therefore do not pin
      // down what id such an entry carries.
      case app::MenuEntry::Kind::Edit: out.push_back("edit: " + std::string(e.label)); break;
    }
  }
  return out;
}

}  // namespace

// A variable that is set decides alone, whatever it holds; LANG counts only while APP_LOCALE is
// unset, and French is the answer when neither is set.
TEST(MenuLocale, FirstVariablePresentDecidesFrenchByDefault) {
  struct Case {
    std::optional<std::string> app_locale;
    std::optional<std::string> lang;
    bool french;
  };
  // A set but empty APP_LOCALE still decides, so "" with LANG=fr_FR gives English. "FR" shows that
  // case does not matter, "fr_CA.UTF-8" that the region and encoding are ignored, and "f" that one
  // matching letter is not enough.
  for (const Case& c : {Case{"fr_FR", std::nullopt, true}, Case{"en", "fr_FR", false},
                        Case{std::nullopt, "FR", true}, Case{std::nullopt, "fr_CA.UTF-8", true},
                        Case{std::nullopt, std::nullopt, true}, Case{"", "fr_FR", false},
                        Case{std::nullopt, "C.UTF-8", false}, Case{"f", std::nullopt, false},
                        Case{"de_DE", "fr_FR", false}}) {
    // Both variables are set or cleared in every round, so the locale of the machine running the
    // tests cannot change a result.
    ScopedEnv app_locale("APP_LOCALE", c.app_locale);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(app::detect_locale(), c.french)
        << "APP_LOCALE=" << c.app_locale.value_or("<unset>") << " LANG=" << c.lang.value_or("<unset>");
  }
}

TEST(MenuModel, ThreeMenusInBothLanguages) {
  auto french = app::build_menu_model(true);
  // The fatal form is needed here: with fewer than three menus the indexing below would read past
  // the end.
  ASSERT_EQ(french.size(), 3u);
  // The separator right after the title is an entry of the model itself: the first menu begins
  // with one, before the preferences item.
  EXPECT_EQ(describe(french[0]), (std::vector<std::string>{"Fichier", "---", "menu.preferences Préférences…", "---",
                                                           "menu.quit Quitter"}));
  EXPECT_EQ(describe(french[1]),
            (std::vector<std::string>{"Édition", "edit: Annuler", "edit: Rétablir", "---", "edit: Couper",
                                      "edit: Copier", "edit: Coller", "edit: Tout sélectionner"}));
  EXPECT_EQ(describe(french[2]),
            (std::vector<std::string>{"Aide", "menu.about À propos de TolVarin",
                                      "menu.check_updates Rechercher des mises à jour",
                                      "menu.contact_support Contacter le support",
                                      "menu.export_diagnostics Exporter les diagnostics",
                                      "menu.privacy Confidentialité", "menu.open_source_licenses Licences open source"}));

  auto english = app::build_menu_model(false);
  ASSERT_EQ(english.size(), 3u);
  EXPECT_EQ(describe(english[0]),
            (std::vector<std::string>{"File", "---", "menu.preferences Preferences…", "---", "menu.quit Quit"}));
  EXPECT_EQ(describe(english[1]), (std::vector<std::string>{"Edit", "edit: Undo", "edit: Redo", "---", "edit: Cut",
                                                            "edit: Copy", "edit: Paste", "edit: Select All"}));
  EXPECT_EQ(describe(english[2]),
            (std::vector<std::string>{"Help", "menu.about About Quenterra", "menu.check_updates Check for updates",
                                      "menu.contact_support Contact support",
                                      "menu.export_diagnostics Export diagnostics", "menu.privacy Privacy",
                                      "menu.open_source_licenses Open-source licenses"}));
  // The ellipsis is one character.
  EXPECT_EQ(app::menu_labels(false).preferences, "Preferences\xE2\x80\xA6");
}

TEST(MenuEvents, EachItemDoesItsOneThing) {
  struct Case {
    const char* id;
    const char* call;  // nullptr: nothing happens
  };
  // The last three ids match no item and must leave the host untouched: one is unknown,
  // "menu.Quit" differs only in case, and one is empty. Ids are thus compared exactly, and an
  // unmatched id is ignored rather than reported.
  for (const Case& c : {
           Case{"menu.quit", "exit 0"},
           Case{"menu.about", R"(emit menu://about {"source":"menu"})"},
           Case{"menu.preferences", R"(emit menu://preferences {"source":"menu"})"},
           Case{"menu.check_updates", R"(emit menu://check-updates {"source":"menu"})"},
           Case{"menu.contact_support", R"(emit menu://contact-support {"source":"menu"})"},
           Case{"menu.export_diagnostics", R"(emit menu://export-diagnostics {"source":"menu"})"},
           Case{"menu.privacy", "open https://tolvarin.app/privacy"},
           Case{"menu.open_source_licenses", "open https://tolvarin.app/licenses"},
           Case{"menu.export_data", nullptr},
           Case{"menu.Quit", nullptr},
           Case{"", nullptr},
       }) {
    // A fresh host for each case keeps calls of an earlier id out of the comparison.
    RecordingHost host;
    app::handle_menu_event(host, c.id);
    if (c.call == nullptr) {
      EXPECT_TRUE(host.calls.empty()) << c.id;
    } else {
      // Comparing the whole list also fails when an item makes a second call besides the expected
      // one.
      EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.id;
    }
  }
}
