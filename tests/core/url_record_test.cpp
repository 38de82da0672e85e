#include "core/url_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Fields {
  std::string scheme, user, password, host;
  u32 port;
  std::string path, query;
};

void ExpectFields(const URLRecord& r, const Fields& f) {
  EXPECT_EQ(r.scheme, f.scheme);
  EXPECT_EQ(r.user, f.user);
  EXPECT_EQ(r.password, f.password);
  EXPECT_EQ(r.host, f.host);
  EXPECT_EQ(r.port, f.port);
  EXPECT_EQ(r.path, f.path);
  EXPECT_EQ(r.query, f.query);
}

std::string Print(const URLRecord& r) {
  Qel::PString out;
  return r.ToString(out).CStr();
}

TEST(URLRecordTest, ParseAndPrint) {
  struct Case {
    const char* url;
    Fields fields;
    const char* printed;
  };
  const Case cases[] = {
      {"https://user:secret@example.com:8080/a/b.txt?x=1&y=2",
       {"https", "user", "secret", "example.com", 8080, "/a/b.txt", "?x=1&y=2"},
       "https://user:secret@example.com:8080/a/b.txt?x=1&y=2"},
      {"server:80/p", {"", "", "", "server", 80, "/p", ""}, "http://server:80/p"},
      {"a:b/c", {"", "", "", "a", 0, "b/c", ""}, "http://ab/c"},
      {"http://host:99?q=1", {"http", "", "", "host", 99, "", "?q=1"}, "http://host:99?q=1"},
      {"http://user@host/p", {"http", "user", "", "host", 0, "/p", ""}, "http://user@host/p"},
      {"ftp://u:@h/x", {"ftp", "u", "", "h", 0, "/x", ""}, "ftp://u@h/x"},
      {"http://host:65535/", {"http", "", "", "host", 65535, "/", ""}, "http://host:65535/"},
      {"http://host:99999/p", {"http", "", "", "host", 0, "/p", ""}, "http://host/p"},
      {"http://host:4294967297/p", {"http", "", "", "host", 0, "/p", ""}, "http://host/p"},
      {"http://host:0012x/p", {"http", "", "", "host", 12, "x/p", ""}, "http://host:12x/p"},
      {"http://host/a?b?c", {"http", "", "", "host", 0, "/a", "?b?c"}, "http://host/a?b?c"},
      {"host", {"", "", "", "host", 0, "", ""}, "http://host"},
      {"http://h/p@q", {"http", "", "", "h", 0, "/p@q", ""}, "http://h/p@q"},
      {"", {"", "", "", "", 0, "", ""}, "http://"},
      {"http://", {"http", "", "", "", 0, "", ""}, "http://"},
      {"://", {"", "", "", "", 0, "", ""}, "http://"},
      {"@@@", {"", "", "", "", 0, "@@", ""}, "http://@@"},
      {":::", {"", "", "", "", 0, "::", ""}, "http://::"},
      {"a@b@c/x", {"", "a", "", "b", 0, "@c/x", ""}, "http://a@b@c/x"},
      {"u:p@h@x/y", {"", "u", "p", "h@x", 0, "/y", ""}, "http://u:p@h@x/y"},
      {"u:p:x@host", {"", "u", "", "p", 0, "x@host", ""}, "http://u@px@host"},
      {"?", {"", "", "", "?", 0, "", ""}, "http://?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    URLRecord r;
    r.Parse(c.url);
    ExpectFields(r, c.fields);
    EXPECT_EQ(Print(r), c.printed);
  }
}

TEST(URLRecordTest, ValidityAndClear) {
  URLRecord r;
  EXPECT_FALSE(r.IsValid());
  r.Parse("http://host/p");
  EXPECT_TRUE(r.IsValid());
  r.Parse("host/p");
  EXPECT_FALSE(r.IsValid());
  r.Parse("http:///p");
  EXPECT_FALSE(r.IsValid());

  // A new parse forgets everything of the last one.
  r.Parse("https://u:p@h:1/x?y");
  r.Parse("h");
  ExpectFields(r, {"", "", "", "h", 0, "", ""});
  r.Parse("https://u:p@h:1/x?y");
  r.Parse(nullptr);
  ExpectFields(r, {"", "", "", "", 0, "", ""});
  r.Parse("https://u:p@h:1/x?y");
  r.Clear();
  ExpectFields(r, {"", "", "", "", 0, "", ""});
}

TEST(URLRecordTest, LongFieldsAreCutOrRefused) {
  const std::string s100(100, 's'), h(200, 'h'), p(1000, 'p'), q(2000, 'q');
  URLRecord r;
  r.Parse((s100 + "://" + s100 + ":" + s100 + "@" + h + ":1/" + p + "?" + q).c_str());
  EXPECT_EQ(std::string(r.scheme), s100.substr(0, 31));
  EXPECT_EQ(std::string(r.user), s100.substr(0, 63));
  EXPECT_EQ(std::string(r.password), s100.substr(0, 63));
  EXPECT_EQ(std::string(r.host), h.substr(0, 127));
  EXPECT_EQ(r.port, 1u);
  EXPECT_EQ(std::string(r.path), ("/" + p).substr(0, 255));
  EXPECT_EQ(std::string(r.query), ("?" + q).substr(0, 511));

  struct Case {
    size_t hostLength;
    size_t kept;
  };
  const Case hosts[] = {{127, 127}, {128, 127}, {511, 127}, {512, 0}, {100000, 0}};
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.hostLength);
    r.Parse(("http://" + std::string(c.hostLength, 'x') + ":8/p").c_str());
    EXPECT_EQ(std::string(r.host).size(), c.kept);
    EXPECT_EQ(r.IsValid(), c.kept > 0);
    EXPECT_EQ(r.port, 8u);
    EXPECT_EQ(std::string(r.path), "/p");
  }

  r.Parse(("http://h:" + std::string(5000, '9') + "/p").c_str());
  EXPECT_EQ(r.port, 0u);
  EXPECT_EQ(std::string(r.path), "/p");
}

}  // namespace
