// Events wait for the page to listen to their name, then arrive in order; a
// new document listens to nothing until it says so again.
#include "desktop/page_events.h"

#include <gtest/gtest.h>

namespace desktop = tolvarin::desktop;
using desktop::PageEvent;

TEST(PageEvents, HeldUntilTheirNameIsListenedToThenDeliveredInOrder) {
  desktop::PageEvents events;
  // A false result means the event was held, not delivered.
  EXPECT_FALSE(events.emit("deep-link://new-url", R"(["tolvarin://auth/callback?code=1"])"));
  EXPECT_FALSE(events.emit("menu://about", R"({"source":"menu"})"));
  EXPECT_FALSE(events.emit("deep-link://new-url", R"(["tolvarin://auth/callback?code=2"])"));
  EXPECT_EQ(events.held(), 3u);

  // Listening hands over the held events of that name alone and takes them out: of three held, two
  // leave and the menu event stays.
  EXPECT_EQ(events.listen("deep-link://new-url"),
            (std::vector<PageEvent>{{"deep-link://new-url", R"(["tolvarin://auth/callback?code=1"])"},
                                    {"deep-link://new-url", R"(["tolvarin://auth/callback?code=2"])"}}));
  EXPECT_EQ(events.held(), 1u);
  auto now = events.emit("deep-link://new-url", "[]");
  ASSERT_TRUE(now) << "a listened name goes through at once";
  EXPECT_EQ(*now, (PageEvent{"deep-link://new-url", "[]"}));

  // Listening to a name with nothing held gives an empty list and leaves the other names' events
  // where they are.
  EXPECT_TRUE(events.listen("indexing://status").empty());
  EXPECT_EQ(events.listen("menu://about"), (std::vector<PageEvent>{{"menu://about", R"({"source":"menu"})"}}));
}

TEST(PageEvents, UnlisteningOrANewDocumentHoldsAgain) {
  desktop::PageEvents events;
  (void)events.listen("menu://about");
  events.unlisten("menu://about");
  EXPECT_FALSE(events.emit("menu://about", "1"));

  (void)events.listen("menu://preferences");
  // The reset forgets which names are listened to but keeps what is held: event "1", emitted
  // before it, still comes out below.
  events.page_reset();
  EXPECT_FALSE(events.emit("menu://preferences", "2")) << "the new document has not listened yet";
  EXPECT_EQ(events.listen("menu://preferences"), (std::vector<PageEvent>{{"menu://preferences", "2"}}));
  EXPECT_EQ(events.listen("menu://about"), (std::vector<PageEvent>{{"menu://about", "1"}}));
}

TEST(PageEvents, EventsNobodyListensToDoNotPileUp) {
  desktop::PageEvents events;
  // Payloads count up from "0", so the ten events over the limit push out "0" to "9" and leave
  // "10" in front.
  for (std::size_t i = 0; i < desktop::PageEvents::kMaxHeld + 10; ++i) {
    (void)events.emit("backup://status", std::to_string(i));
  }
  EXPECT_EQ(events.held(), desktop::PageEvents::kMaxHeld);
  EXPECT_EQ(events.dropped(), 10u);
  // The limit bounds what one listen call can return, since here a single name fills the whole
  // store.
  auto held = events.listen("backup://status");
  ASSERT_EQ(held.size(), desktop::PageEvents::kMaxHeld);
  EXPECT_EQ(held.front().payload, "10") << "the oldest go first";
}
