#include "proxy/inject.hpp"

#include <gtest/gtest.h>

namespace markwright::proxy {
namespace {

const std::string kTag = loaderTag({"http://localhost:3100", "/"});

TEST(Inject, LoaderTagEscapesOriginAndRoute) {
  EXPECT_EQ(loaderTag({"http://localhost:3100", "/docs?a=1&b=2"}),
            "<script src=\"http://localhost:3100/__markwright/client.js\" "
            "data-markwright-route=\"/docs?a=1&amp;b=2\"></script>");
  EXPECT_EQ(loaderTag({"", ""}),
            "<script src=\"/__markwright/client.js\" data-markwright-route=\"\"></script>");
  EXPECT_EQ(escapeHTML("<a href='x'>\"&amp;\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&#34;&amp;amp;&#34;&lt;/a&gt;");
}

TEST(Inject, JoinVary) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, "Accept-Encoding"},
      {{"Origin"}, "Origin, Accept-Encoding"},
      {{"Origin", "Cookie"}, "Origin, Cookie, Accept-Encoding"},
      {{"accept-encoding, Origin"}, "accept-encoding, Origin"},
      {{"X-Accept-Encoding-Hint"}, "X-Accept-Encoding-Hint"},  // a substring counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinVary(c.in, "Accept-Encoding"), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Inject, EditablePages) {
  struct Case {
    std::string type;
    std::optional<std::string> encoding;
    bool head;
    int status;
    bool want;
  } cases[] = {
      {"text/html; charset=utf-8", std::nullopt, false, 200, true},
      {"TEXT/HTML", std::nullopt, false, 200, true},
      {"application/xhtml+xml", std::nullopt, false, 200, true},
      {"text/html; charset", std::nullopt, false, 200, true},  // malformed parameter
      {"text/html", std::string("identity"), false, 200, true},
      {"text/html", std::string(""), false, 200, true},
      {"text/html", std::nullopt, false, 404, true},
      {"text/plain", std::nullopt, false, 200, false},
      {"", std::nullopt, false, 200, false},
      {"application/json", std::nullopt, false, 200, false},
      {"text/html", std::string("gzip"), false, 200, false},
      {"text/html", std::string("Identity"), false, 200, false},
      {"text/html", std::nullopt, true, 200, false},
      {"text/html", std::nullopt, false, 204, false},
      {"text/html", std::nullopt, false, 304, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> enc;
    if (c.encoding) enc = *c.encoding;
    EXPECT_EQ(isEditablePage(c.type, enc, c.head, c.status), c.want)
        << c.type << " " << c.encoding.value_or("-") << " " << c.head << " " << c.status;
  }
}

TEST(Inject, InsertsBeforeLastClosingBody) {
  struct Case {
    std::string page, want;
  } cases[] = {
      {"<html><body>hi</body></html>", "<html><body>hi" + kTag + "</body></html>"},
      {"<body><script>'</body>'</script></body>",
       "<body><script>'</body>'</script>" + kTag + "</body>"},
      {"<BODY>x</BODY>", "<BODY>x" + kTag + "</BODY>"},
      {"<p>no closing tag", "<p>no closing tag" + kTag},
      {"", kTag},
      {"\xff\xfe \xe2\x84\xaa</Body>", "\xff\xfe \xe2\x84\xaa" + kTag + "</Body>"},
      {"</body", "</body" + kTag},
  };
  for (const auto& c : cases) {
    auto got = insertLoader(c.page, kTag);
    ASSERT_TRUE(got) << c.page;
    EXPECT_EQ(*got, c.want) << c.page;
  }
}

TEST(Inject, PagesThatAlreadyLoadTheClientPassUnchanged) {
  for (std::string page : {"<script src=\"/__markwright/client.js\"></script></body>",
                           "<!-- /__markwright/frame.js --></body>"}) {
    EXPECT_FALSE(insertLoader(page, kTag)) << page;
  }
}

}  // namespace
}  // namespace markwright::proxy
