#include "network/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using mr::network::url_t;

struct parse_row_t {
  const char* text;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* path;
  const char* printed;
};

TEST(Url, ParseAndPrint) {
  const parse_row_t rows[] = {
      {"http://srv:8080/a/b?x=1", "http", "srv", 8080, "a/b?x=1", "http://srv:8080/a/b?x=1"},
      {"srv", "", "srv", 0, "", "srv"},
      {"proxy:3128", "", "proxy", 3128, "", "proxy:3128"},
      {"/new/place", "", "", 0, "new/place", "/new/place"},
      {"https://srv/", "https", "srv", 0, "", "https://srv"},
      {"", "", "", 0, "", ""},
      {"srv:0", "", "srv", 0, "", "srv"},
      {"srv:", "", "srv", 0, "", "srv"},
      {"srv:abc", "", "srv", 0, "", "srv"},
      {"srv:70000", "", "srv", 4464, "", "srv:4464"},
      {"srv:65536", "", "srv", 0, "", "srv"},
      {"srv:-1", "", "srv", 65535, "", "srv:65535"},
      {"srv:8080x", "", "srv", 8080, "", "srv:8080"},
      {"srv: 81", "", "srv", 81, "", "srv:81"},
      {"srv:99999999999999999999999", "", "srv", 65535, "", "srv:65535"},
      {"srv/p?u=a://b", "srv/p?u=a", "b", 0, "", "srv/p?u=a://b"},
      {"http://user:pw@host/x", "http", "user", 0, "x", "http://user/x"},
      {"http://user:80pw@host/x", "http", "user", 80, "x", "http://user:80/x"},
      {"[::1]:8080/x", "", "[", 0, "x", "[/x"},
      {"srv:80/a:b", "", "srv", 80, "a:b", "srv:80/a:b"},
      {"HTTP://Srv/A", "HTTP", "Srv", 0, "A", "HTTP://Srv/A"},
      {"://x", "", "x", 0, "", "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const url_t url(row.text);
    EXPECT_EQ(url.scheme(), row.scheme);
    EXPECT_EQ(url.host(), row.host);
    EXPECT_EQ(url.port(), row.port);
    EXPECT_EQ(url.path(), row.path);
    EXPECT_EQ(url.to_string(), row.printed);
  }
}

TEST(Url, ParseReplacesEveryField) {
  url_t url("https://a:1/b");
  url.parse("c");
  EXPECT_EQ(url, url_t("c"));
  url.parse("");
  EXPECT_EQ(url, url_t());
  EXPECT_EQ(url.to_string(), "");
}

TEST(Url, Join) {
  struct {
    const char* base;
    const char* relative;
    const char* printed;
    const char* path;
  } rows[] = {
      {"http://srv/dir", "version2.lst", "http://srv/dir/version2.lst", "dir/version2.lst"},
      {"http://srv/dir/", "version2.lst", "http://srv/dir/version2.lst", "dir/version2.lst"},
      {"http://srv/dir", "/x", "http://srv/dir//x", "dir//x"},
      {"http://srv", "version2.lst.lzma", "http://srv/version2.lst.lzma", "version2.lst.lzma"},
      {"", "version2.lst", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.relative);
    const url_t url(row.base, row.relative);
    EXPECT_EQ(url.to_string(), row.printed);
    EXPECT_EQ(url.path(), row.path);
  }
}

TEST(Url, EqualityComparesAllFourFields) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"http://srv/x", "http://srv/x", true},    {"http://srv/x", "http://SRV/x", false},
      {"http://srv/x", "HTTP://srv/x", false},   {"http://srv:0/x", "http://srv/x", true},
      {"http://srv:1/x", "http://srv/x", false}, {"http://srv/x", "http://srv/y", false},
      {"http://srv/x", "https://srv/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(url_t(row.a) == url_t(row.b), row.equal);
    EXPECT_EQ(url_t(row.a) != url_t(row.b), !row.equal);
  }
}

TEST(Url, FileName) {
  struct {
    const char* path;
    const char* name;
  } rows[] = {{"a/b", "b"}, {"a/b/", "."}, {"", ""}, {"version2.lst.lzma", "version2.lst.lzma"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    url_t url;
    url.set_path(row.path);
    EXPECT_EQ(url.file_name(), row.name);
  }
}

TEST(Url, Setters) {
  url_t url("http://srv/a");
  url.set_scheme("https");
  url.set_host("other");
  url.set_port(8443);
  url.set_path("b/c");
  EXPECT_EQ(url.to_string(), "https://other:8443/b/c");
  url.clear();
  EXPECT_EQ(url, url_t());
}

}  // namespace
