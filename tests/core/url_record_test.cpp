#include "core/url_record.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

// scheme, user, password, host, port, path, query
using Fields =
    std::tuple<std::string, std::string, std::string, std::string, u32, std::string, std::string>;

void ExpectFields(const URLRecord& r, const Fields& f) {
  EXPECT_EQ(Fields(r.scheme, r.user, r.password, r.host, r.port, r.path, r.query), f);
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
      {"http://host:99999/p", {"http", "", "", "host", 0, "/p", ""}, "http://host/p"},
      {"http://host:4294967297/p", {"http", "", "", "host", 0, "/p", ""}, "http://host/p"},
      {"http://host/a?b?c", {"http", "", "", "host", 0, "/a", "?b?c"}, "http://host/a?b?c"},
      {"", {"", "", "", "", 0, "", ""}, "http://"},
      {"@@@", {"", "", "", "", 0, "@@", ""}, "http://@@"},
      {"u:p@h@x/y", {"", "u", "p", "h@x", 0, "/y", ""}, "http://u:p@h@x/y"},
      {"u:p:x@host", {"", "u", "", "p", 0, "x@host", ""}, "http://u@px@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    URLRecord r;
    r.Parse(c.url);
    ExpectFields(r, c.fields);
    EXPECT_EQ(Print(r), c.printed);
  }
}

TEST(URLRecordTest, ValidityAndReparse) {
  URLRecord r;
  EXPECT_FALSE(r.IsValid());
  r.Parse("http://host/p");
  EXPECT_TRUE(r.IsValid());
  r.Parse("host/p");
  EXPECT_FALSE(r.IsValid());
  // A new parse forgets everything of the last one.
  r.Parse("https://u:p@h:1/x?y");
  r.Parse("h");
  ExpectFields(r, {"", "", "", "h", 0, "", ""});
  r.Parse("https://u:p@h:1/x?y");
  r.Parse(nullptr);
  ExpectFields(r, {"", "", "", "", 0, "", ""});
}

TEST(URLRecordTest, LongFieldsAreCutOrRefused) {
  const std::string s100(100, 's'), h(200, 'h'), p(1000, 'p'), q(2000, 'q');
  URLRecord r;
  r.Parse((s100 + "://" + s100 + ":" + s100 + "@" + h + ":1/" + p + "?" + q).c_str());
  ExpectFields(r, {s100.substr(0, 31), s100.substr(0, 63), s100.substr(0, 63), h.substr(0, 127), 1,
                   ("/" + p).substr(0, 255), ("?" + q).substr(0, 511)});

  // A host of 512 bytes or more is refused, not cut; the rest is still read.
  for (auto [length, kept] : {std::pair{128, 127}, {511, 127}, {512, 0}}) {
    r.Parse(("http://" + std::string(length, 'x') + ":8/p").c_str());
    ExpectFields(r, {"http", "", "", std::string(kept, 'x'), 8, "/p", ""});
  }
  r.Parse(("http://h:" + std::string(5000, '9') + "/p").c_str());
  ExpectFields(r, {"http", "", "", "h", 0, "/p", ""});
}

}  // namespace
