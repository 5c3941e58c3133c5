/*
 * Pins down when two URLs count as the same server, using a table of pairs that is checked in both
 * argument orders.
 */
#include "backend/services/upstream/same_server.h"

#include <gtest/gtest.h>

namespace {

// Credentials go only where SameServer says yes: every difference in where a
// request lands must say no, and only spellings of the same place say yes.
TEST(SameServerTest, OnlyTheSameSchemeHostAndPortAreTheSameServer) {
  struct Case {
    const char* url;
    const char* other;
    bool same;
  };
  // A missing port means the scheme's default, 443 or 80, but equal ports do not make up for
  // different schemes. Text before "@" is user info, so that row's host is evil.test. The last
  // three rows compare equal strings and still say no, as they lack an http or https scheme.
  const Case cases[] = {
      {"https://api.example/v1", "https://api.example/v1/videos/t1/content", true},
      {"https://api.example:443/v1", "https://api.example/x", true},
      {"http://api.example/v1", "http://api.example:80/x", true},
      {"https://API.Example/v1", "https://api.example/x", true},
      {"HTTPS://api.example", "https://api.example", true},
      {" https://api.example ", "https://api.example/x", true},
      {"https://api.example", "http://api.example", false},
      {"http://api.example:443", "https://api.example", false},
      {"https://api.example", "https://api.example:8443", false},
      {"https://api.example", "https://api.example@evil.test/", false},
      {"https://api.example", "https://evil.test/?https://api.example", false},
      {"https://api.example", "https://api.example.evil.test", false},
      {"ftp://api.example", "ftp://api.example", false},
      {"api.example", "api.example", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::SameServer(c.url, c.other), c.same) << c.url << " vs " << c.other;
    // The answer must not depend on which URL comes first.
    EXPECT_EQ(services::SameServer(c.other, c.url), c.same) << c.other << " vs " << c.url;
  }
}

}  // namespace
