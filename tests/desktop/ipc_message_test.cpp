// One call on the native channel: the command's name and its argument object.
#include "desktop/ipc_message.h"

#include <gtest/gtest.h>

namespace desktop = tolvarin::desktop;

TEST(IpcMessage, ReadsTheCommandAndItsArguments) {
  auto call = desktop::parse_ipc_message(R"({"command":"get_patient","payload":{"id":7}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "get_patient");
  ASSERT_TRUE(call->payload);
  EXPECT_EQ((*call->payload)["id"], 7);

  // A missing payload and an explicit null both come out as an empty object, so a command without
  // arguments needs no special case.
  for (const char* text : {R"({"command":"get_ai_mode"})", R"({"command":"get_ai_mode","payload":null})"}) {
    auto bare = desktop::parse_ipc_message(text);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->payload, tolvarin::app::Json::object()) << text;
  }
  // An array payload still makes a valid call: the result itself is set while its payload member
  // is empty, which keeps raw bytes apart from the empty object above.
  auto bytes = desktop::parse_ipc_message(R"({"command":"save_invoice_pdf","payload":[37,80,68,70]})");
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->payload) << "anything but an object is a raw-bytes payload";
}

TEST(IpcMessage, RefusesWhatIsNotACall) {
  // Covers empty text, a bare word, the wrong top-level type, a missing or non-string command and
  // truncated JSON.
  for (const char* text : {"", "get_ai_mode", "[]", "{}", R"({"command":5})", R"({"payload":{}})", "{\"command\":"}) {
    auto call = desktop::parse_ipc_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_TRUE(call.error().starts_with("invalid IPC message: ")) << call.error();
  }
}
