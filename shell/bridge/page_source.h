#pragma once
// Where the loopback server takes the interface's files from. The built-in
// asset table plugs in here; a program built without the interface has none.
#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::shell {

struct PageFile {
  std::string body;  // unpacked
  std::string content_type;
  // The content-security policy to send with an HTML file (empty: the
  // server's own policy as it is).
  std::string policy;
  bool html = false;
};

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The file answering a request for `path` (the URL's path, still
  // percent-encoded), client routes falling back to the page document. The
  // error is the text answered with status 500.
  [[nodiscard]] virtual std::expected<PageFile, std::string> resolve(std::string_view path) const = 0;
};

}  // namespace tolvarin::shell
