// Web addresses: parsing, form encoding both ways, query appending, origins.
#include "util/url.h"

#include <gtest/gtest.h>

using namespace tolvarin;

TEST(Url, ParsesAbsoluteAddressesOfAnyScheme) {
  auto web = util::parse_absolute_url("HTTPS://Portal.Example:8443/a/b?x=1&y=%20#top");
  // Scheme and host come back in lower case, while the query keeps its escape %20 undecoded and
  // carries neither the "?" nor the fragment.
  ASSERT_TRUE(web);
  EXPECT_EQ(web->scheme, "https");
  EXPECT_EQ(web->host, "portal.example");
  EXPECT_EQ(web->port, 8443);
  EXPECT_EQ(web->path, "/a/b");
  EXPECT_EQ(web->query, "x=1&y=%20");
  auto link = util::parse_absolute_url("tolvarin://auth/callback?code=a%2Bb&state=s");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->scheme, "tolvarin");
  EXPECT_FALSE(link->has_network_origin());
  for (const char* bad : {"", "not a url", "/relative/path", "https://"}) {
    EXPECT_FALSE(util::parse_absolute_url(bad)) << bad;
  }
}

TEST(Url, FormEncodingBothWays) {
  EXPECT_EQ(util::form_encode("openid offline_access"), "openid+offline_access");
  EXPECT_EQ(util::form_encode("tolvarin://auth/callback"), "tolvarin%3A%2F%2Fauth%2Fcallback");
  // A space is written as "+", so a literal plus has to become %2B; é is escaped byte by byte from
  // its UTF-8 form.
  EXPECT_EQ(util::form_encode("a*-._~+é"), "a*-._%7E%2B%C3%A9");
  EXPECT_EQ(util::form_body({{"a b", "1&2"}, {"c", ""}}), "a+b=1%262&c=");
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"code", "x y+"}, {"flag", ""}, {"code", "2"}, {"s", "%zz"}};
  // "x+y%2B" decodes to "x y+", a name without "=" gets an empty value, the empty piece in "&&" is
  // dropped, the repeated name keeps its place, and the invalid escape %zz stays as written.
  EXPECT_EQ(util::form_pairs("code=x+y%2B&flag&&code=2&s=%zz"), pairs);
}

TEST(Url, AppendsAfterAnExistingQueryAndCutsForLogs) {
  EXPECT_EQ(util::append_query("https://p.x/desktop", "a=1").value(), "https://p.x/desktop?a=1");
  EXPECT_EQ(util::append_query("https://p.x/desktop?lang=fr", "a=%3A").value(), "https://p.x/desktop?lang=fr&a=%3A");
  // The query must go in before the fragment, or it would become part of it.
  EXPECT_EQ(util::append_query("https://p.x/d#top", "a=1").value(), "https://p.x/d?a=1#top");
  EXPECT_FALSE(util::append_query("no scheme", "a=1"));
  EXPECT_EQ(util::without_query("tolvarin://auth/callback?code=secret#x"), "tolvarin://auth/callback");
}

TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  auto a = *util::parse_absolute_url("https://p.x/");
  // 443 is the default port for https, so writing it out changes nothing.
  EXPECT_TRUE(util::same_origin(a, *util::parse_absolute_url("https://P.X:443/other")));
  EXPECT_FALSE(util::same_origin(a, *util::parse_absolute_url("http://p.x:443/")));
  // Even identical file addresses do not count as one origin.
  EXPECT_FALSE(util::same_origin(*util::parse_absolute_url("file:///a"), *util::parse_absolute_url("file:///a")));
}
