#include "instance/target_key.hpp"

#include <gtest/gtest.h>

namespace markwright::instance {
namespace {

TEST(TargetKey, Keys) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"http://localhost:3000", "loopback:3000"},
      {"http://127.0.0.1:3000/", "loopback:3000"},
      {"http://127.1.2.3:3000", "loopback:3000"},
      {"http://[::1]:3000", "loopback:3000"},
      {"http://[::ffff:127.0.0.9]:3000", "loopback:3000"},
      {"https://LOCALHOST.:3000", "loopback:3000"},
      {"HTTP://localhost:3000/app?x=1#y", "loopback:3000"},
      {"https://localhost", "loopback:443"},
      {"http://localhost", "loopback:80"},
      {"http://localhost:/", "loopback:80"},
      {"http://DevBox:080", "devbox:80"},
      {"http://user:secret@devbox.example.:5173", "devbox.example:5173"},
      {"http://[fe80::1]:3000", "[fe80::1]:3000"},
      {"http://[::ffff:10.0.0.1]:3000", "[::ffff:10.0.0.1]:3000"},
      {"http://0.0.0.0:3000", "0.0.0.0:3000"},
      {"http://[::]:3000", "[::]:3000"},
      {"http://128.0.0.1:3000", "128.0.0.1:3000"},
      {"http://localhost.example:3000", "localhost.example:3000"},
  };
  for (const auto& c : cases) {
    auto got = TargetKey(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TargetKey, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ftp://localhost:3000", "target must be an http or https URL: \"ftp://localhost:3000\""},
      {"localhost:3000", "target must be an http or https URL: \"localhost:3000\""},
      {"http://:3000", "target must be an http or https URL: \"http://:3000\""},
      {"http://", "target must be an http or https URL: \"http://\""},
      {"", "target must be an http or https URL: \"\""},
      {"http://local host:3000", "target must be an http or https URL: \"http://local host:3000\""},
      {"http://localhost:3000\n",
       "target must be an http or https URL: \"http://localhost:3000\\n\""},
      {"http://localhost:0", "invalid frontend port \"0\""},
      {"http://localhost:65536", "invalid frontend port \"65536\""},
      {"http://localhost:99999999999999999999", "invalid frontend port \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto got = TargetKey(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(TargetKey, FileBaseIsTheDigestOfTheKey) {
  EXPECT_EQ(fileBase("loopback:3000"),
            "da2988c97685ce84e76213416fdb18137e8d6c487d0c93d48c159e5c1d958994");
}

}  // namespace
}  // namespace markwright::instance
