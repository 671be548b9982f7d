#pragma once
// Where the loopback server takes the interface's files from. The built-in
// asset table plugs in here; a program built without the interface has none.
#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::shell {

struct PageFile {
  std::string body;  // unpacked (empty when `brotli` holds the file)
  // The file as one Brotli stream, when the caller accepts that and the
  // source keeps it so (the source's own bytes, alive as long as it is).
  std::string_view brotli;
  std::string content_type;
  // The content-security policy to send with an HTML file (empty: the
  // server's own policy as it is).
  std::string policy;
  bool html = false;
  // Named after a hash of its content: a browser may keep it for good.
  bool immutable = false;
};

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The file answering a request for `path` (the URL's path, still
  // percent-encoded), client routes falling back to the page document; as a
  // Brotli stream when `brotli_accepted` and the source has it so (never the
  // page document, which the server completes). The error is the text
  // answered with status 500.
  [[nodiscard]] virtual std::expected<PageFile, std::string> resolve(std::string_view path,
                                                                     bool brotli_accepted) const = 0;
};

}  // namespace tolvarin::shell
