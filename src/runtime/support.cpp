/*
 * Builds the two addresses that lead a user to support, a web page and a prepared e-mail, and
 * hands them to the desktop opener. The URL builders just assemble text, passing the query values
 * through the percent-encoder; the two open functions feed them the build's constants. The e-mail
 * path writes a diagnostics bundle first, since the message body quotes its paths.
 */
#include "runtime/support.h"

#include <cstdio>

#include "platform/target.h"
#include "util/log.h"

namespace tolvarin::app {
namespace {

constexpr std::string_view kSupportTarget = "support";

// Plain ASCII ranges instead of isalnum, so the process locale cannot widen the set; the UTF-8
// bytes of accented letters fall outside it.
bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string support_query_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (kept_as_is(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";
    } else {
      // Three characters and the terminating zero fill the buffer exactly. Encoding goes byte by
      // byte, so "é" (C3 A9 in UTF-8) becomes "%C3%A9".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string support_page_url(std::string_view site, std::string_view version, std::string_view platform,
                             std::string_view locale, std::string_view device_id) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  std::string url(site);
  url += "/support?version=";
  url += support_query_encode(version);
  url += "&os=";
  url += support_query_encode(platform);
  url += "&locale=";
  url += support_query_encode(locale);
  url += "&device=";
  url += support_query_encode(device_id);
  return url;
}

std::string support_email_url(std::string_view address, std::string_view version, const DiagnosticsBundle& bundle) {
  std::string subject = "Support request - Tolvarin ";
  subject += version;
  std::string body;
  // Line ends are CRLF, which the encoder turns into "%0D%0A", the form a mailto body uses for a
  // line break.
  body += "Bonjour l'équipe support Tolvarin,\r\n";
  body += "\r\n";
  body += "Je rencontre un problème avec l'application.\r\n";
  body += "Pouvez-vous m'aider ?\r\n";
  body += "\r\n";
  body += "Dossier diagnostics : " + bundle.bundle_dir + "\r\n";
  body += "Fichier diagnostics : " + bundle.diagnostics_path + "\r\n";
  body += "\r\n";
  body += "Merci.";
  std::string url = "mailto:";
  url += address;
  url += "?subject=";
  url += support_query_encode(subject);
  url += "&body=";
  url += support_query_encode(body);
  return url;
}

CommandResult<void> open_support_page(platform::Opener& opener, std::string_view locale, std::string_view device_id) {
  const std::string url =
      support_page_url(kSupportSiteUrl, kSupportVersion, platform::target_name(), locale, device_id);
  if (auto opened = opener.open_uri(url); !opened) {
    return std::unexpected(CommandError::internal("open_support_page", opened.error()));
  }
  log::info(kSupportTarget, "support page opened");
  return {};
}

std::expected<DiagnosticsBundle, std::string> open_support_email(platform::Opener& opener,
                                                                 const DiagnosticsSources& sources) {
  // Without a bundle nothing is opened: the error text is moved out and returned before either
  // call to the opener.
  auto bundle = create_diagnostics_bundle(sources);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // Either may fail on a desktop without a mail program or file manager; the
  // practitioner still gets the bundle's paths in the answer.
  (void)opener.open_uri(support_email_url(kSupportEmailAddress, kSupportVersion, *bundle));
  (void)opener.open_uri(platform::file_uri(bundle->bundle_dir));
  log::info(kSupportTarget, "support email flow triggered", {{"bundle_dir", log::display(bundle->bundle_dir)}});
  return bundle;
}

}  // namespace tolvarin::app
