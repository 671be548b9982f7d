#pragma once
// The window's own scheme: the page is loaded from "app://localhost/" and
// every file of its origin is answered from the interface table built into
// the program. Kept free of GTK so that tests can ask it directly.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/embedded_assets.h"

namespace tolvarin::desktop {

inline constexpr const char* kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr const char* kStartUrl = "app://localhost/";

// Whether `uri` is a page of our own origin ("app://localhost" followed by
// the end, "/", "?" or "#").
bool is_app_page(std::string_view uri);

struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  // The response's headers, Content-Type among them (the web view hands the
  // page only these).
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the answer is a failure worth logging (the 500 of a file that
  // cannot be served).
  std::string error;
};

// The answer to a request for `uri`: the file the table resolves for its
// path (client routes fall back to the page document), unpacked, with its
// content type; an HTML file carries `policy` (its own inline hashes added)
// as its Content-Security-Policy header. A file that cannot be found or
// unpacked gets status 500 with the error's text; another host gets 404.
SchemeAnswer answer_app_request(const app::AssetTable& table, std::string_view uri, std::string_view policy);

}  // namespace tolvarin::desktop
