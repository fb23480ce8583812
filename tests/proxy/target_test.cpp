/*
 * Tests target parsing and the path helpers the proxy uses: parse errors and the parts of a parsed
 * target, how an outbound request target joins the target's base path and query with the
 * request's, the route string, and path cleaning.
 */
#include "proxy/target.hpp"

#include <gtest/gtest.h>

namespace markwright::proxy {
namespace {

TEST(Target, ParseErrors) {
  struct Case {
    std::string in, prefix;
  } cases[] = {
      {"http://", "target must include a host: \"http://\""},
      {"/just/a/path", "target must include a host: \"/just/a/path\""},
      {"http://[::1", "parse target: "},
      {"http://exa mple.com", "parse target: "},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.in);
    ASSERT_FALSE(t) << c.in;
    // Only the prefix is compared, since the text after "parse target: " comes from the URL
    // parser.
    EXPECT_EQ(t.error().message().substr(0, c.prefix.size()), c.prefix) << c.in;
  }
  auto ok = parseTarget("https://[::1]:8443/base?x=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "::1");
  // The IPv6 host is stored without brackets, and hostPort adds them back.
  EXPECT_EQ(ok->hostPort(), "[::1]:8443");
  EXPECT_EQ(ok->path, "/base");
  EXPECT_EQ(ok->rawQuery, "x=1");
  // With no port given, an http target defaults to "80".
  EXPECT_EQ(parseTarget("http://localhost")->port, "80");
}

TEST(Target, OutboundTarget) {
  struct Case {
    std::string target, request, want;
  } cases[] = {
      {"http://h:1", "/page?a=1", "/page?a=1"},
      {"http://h:1/", "/page", "/page"},
      {"http://h:1/base?x=1", "/page?a=1", "/base/page?x=1&a=1"},
      {"http://h:1/base/", "/page", "/base/page"},
      {"http://h:1/base", "/", "/base/"},
      {"http://h:1?x=1", "/p", "/p?x=1"},
      {"http://h:1", "/p?", "/p"},
      {"http://h:1", "http://other/p?q", "/p?q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outboundTarget(*parseTarget(c.target), c.request), c.want)
        << c.target << " + " << c.request;
  }
}

TEST(Target, Route) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/page?a=1", "/page?a=1"}, {"/p?", "/p?"}, {"/%7Ex", "/%7Ex"}, {"", "/"}, {"?q", "/?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(routeOf(c.in), c.want) << c.in;
}

TEST(Target, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},          {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},  {"//page", "/page"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/..", "/"},        {"/a/b/..", "/a"},
      {"/a//b/", "/a/b/"}, {"/__markwright//ws", "/__markwright/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // Escapes are decoded and the query is dropped, but dot segments stay, so this result is not
  // clean.
  EXPECT_EQ(decodedPath("/a%2e%2e/%2E%2E/x?y=%20"), "/a../../x");
}

}  // namespace
}  // namespace markwright::proxy
