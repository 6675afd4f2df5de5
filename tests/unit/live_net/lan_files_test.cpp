/*
 * Checks the answers given for a site folder over plain HTTP: status, headers and body for a
 * method and path, the redirect for a folder, the content type for a name and the tag written into
 * HTML pages. The fixture builds a temporary tree with entries inside and outside the served root,
 * and requests go straight to the answering function with no socket involved. The remaining tests
 * call the helpers directly on strings.
 */
#include "live/net/lan_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../support/text_files.h"

namespace {

namespace fs = std::filesystem;
using live::net::answer_lan_request;
using live::net::content_type_for_extension;
using live::net::insert_live_meta_tag;
using live::net::lan_response_head;

constexpr std::string_view kTag = live::net::kLiveMetaTag;

// Built with the same function the answers use, so rows with this head check the chosen type and
// length, not the wording of the headers.
std::string ok_head(std::string_view type, std::size_t length) {
  return lan_response_head("200 OK", type, length);
}

// Spelled out in full, which pins the header lines themselves. The length 9 is that of "Not found"
// and stays 9 for HEAD, whose body is empty.
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
    "Connection: close\r\n\r\n";

std::string redirect_to(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class LanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-lan-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // The root is one level below the temporary folder, which leaves room for files beside it that
    // must not be reachable.
    root_ = base_ / "site";
    fs::create_directories(root_ / "apps/foo");
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / ".git");
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "sub dir");
    fs::create_directories(root_ / "ctl\x01");
    write("ctl\x01/index.html", "ctl");
    write("index.html", "<html><head></head><body>hub</body></html>");
    write("apps/foo/index.html", "<HEAD lang=x>foo");
    write("a/b", "bee");
    write("A", "capital");
    write(".git/config", "secret");
    write("data.JSON", "{}");
    write("noext", "raw");
    write("sub dir/x.txt", "spaced");
    testing_support::write_text(base_ / "outside.txt", "outside");
    // The name begins with the root's own path, so a containment check that only compared string
    // prefixes would let it through.
    testing_support::write_text(base_ / "site-other.txt", "sibling");
    // One link leads out of the root and must be refused; the other stays inside and must be
    // followed.
    fs::create_symlink(base_ / "outside.txt", root_ / "out-link.txt");
    fs::create_symlink(root_ / "a/b", root_ / "in-link");
    // A named pipe with no writer blocks a plain open for reading, so a request for it has to be
    // turned away rather than hang.
    ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(const fs::path& relative, std::string_view text) {
    testing_support::write_text(root_ / relative, text);
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(LanFiles, AnswersByTheTable) {
  // The tag counts towards Content-Length, and HEAD announces that same size without a body.
  const std::string hub = "<html><head>" + std::string(kTag) + "</head><body>hub</body></html>";
  const std::string foo = "<HEAD lang=x>" + std::string(kTag) + "foo";
  struct Case {
    std::string method;
    std::string path;
    std::string head;
    std::string body;
  };
  // Paths are matched after decoding, so "/a%2Fb" reaches a/b and "/%41" reaches A, while a
  // redirect repeats the path still escaped, as with "/ctl%01". A folder redirects only when it
  // has an index page: "/empty" is not found. The row with a zero byte gives its length of 6, as
  // the string would otherwise stop at "/a/b" and name a real file. Methods are case-sensitive, so
  // "get" is refused.
  const Case cases[] = {
      {"GET", "/", ok_head("text/html; charset=utf-8", hub.size()), hub},
      {"HEAD", "/", ok_head("text/html; charset=utf-8", hub.size()), ""},
      {"GET", "", redirect_to("/"), ""},
      {"GET", "/apps/foo", redirect_to("/apps/foo/"), ""},
      {"HEAD", "/apps/foo", redirect_to("/apps/foo/"), ""},
      {"GET", "/apps/foo/", ok_head("text/html; charset=utf-8", foo.size()), foo},
      {"GET", "/apps/foo/index.html", ok_head("text/html; charset=utf-8", foo.size()), foo},
      {"GET", "//apps//foo", redirect_to("/apps//foo/"), ""},  // never "//host/"
      {"GET", "/apps/%66oo", redirect_to("/apps/%66oo/"), ""},
      {"GET", "/ctl\x01", kNotFoundHead, "Not found"},  // never echoed into Location
      {"GET", "/ctl%01", redirect_to("/ctl%01/"), ""},
      {"GET", "/a/b", ok_head("application/octet-stream", 3), "bee"},
      {"GET", "/a%2Fb", ok_head("application/octet-stream", 3), "bee"},
      {"GET", "/./a//b", ok_head("application/octet-stream", 3), "bee"},
      {"GET", "/%41", ok_head("application/octet-stream", 7), "capital"},
      {"GET", "/%+41", kNotFoundHead, "Not found"},
      {"GET", "/sub%20dir/x.txt", ok_head("text/plain; charset=utf-8", 6), "spaced"},
      // A final "." names a folder: the file before it is not served.
      {"GET", "/sub%20dir/x.txt/.", kNotFoundHead, "Not found"},
      {"GET", "/data.JSON", ok_head("application/json", 2), "{}"},
      {"GET", "/noext", ok_head("application/octet-stream", 3), "raw"},
      {"GET", "/in-link", ok_head("application/octet-stream", 3), "bee"},
      {"GET", "/out-link.txt", kNotFoundHead, "Not found"},
      {"GET", "/../site-other.txt", kNotFoundHead, "Not found"},
      {"GET", "/.git/config", kNotFoundHead, "Not found"},
      {"GET", "/a/../b", kNotFoundHead, "Not found"},
      {"GET", "/%2e%2e/outside.txt", kNotFoundHead, "Not found"},
      {"GET", "/%00x", kNotFoundHead, "Not found"},
      {"GET", std::string("/a/b\0x", 6), kNotFoundHead, "Not found"},
      {"GET", "/%4", kNotFoundHead, "Not found"},
      {"GET", "/%zz", kNotFoundHead, "Not found"},
      {"GET", "/%FF", kNotFoundHead, "Not found"},
      {"GET", "/missing", kNotFoundHead, "Not found"},
      {"GET", "/empty/", kNotFoundHead, "Not found"},
      {"GET", "/empty", kNotFoundHead, "Not found"},
      {"GET", "/pipe.txt", kNotFoundHead, "Not found"},
      {"HEAD", "/missing", kNotFoundHead, ""},
      {"POST", "/", lan_response_head("405 Method Not Allowed", "text/plain", 0), ""},
      {"get", "/", lan_response_head("405 Method Not Allowed", "text/plain", 0), ""},
  };
  for (const auto& c : cases) {
    const auto answer = answer_lan_request(c.method, c.path, root_);
    EXPECT_EQ(answer.head, c.head) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
  }
}

// The two characters after the percent sign are read as a hex number and a sign is accepted, so
// "+4" is byte 4. By the same reading "/%+41" in the table is byte 4 followed by "1", a name that
// does not exist.
TEST_F(LanFiles, ReadsThePlusSignFormOfAnEscape) {
  write(std::string(1, '\x04'), "four");
  const auto answer = answer_lan_request("GET", "/%+4", root_);
  EXPECT_EQ(answer.body, "four");
}

TEST_F(LanFiles, AMissingRootServesNothing) {
  // A root that does not exist gives the ordinary 404, not an error of its own.
  EXPECT_EQ(answer_lan_request("GET", "/", base_ / "nowhere").head, kNotFoundHead);
}

TEST(LanRedirect, NeverNamesAnotherHostOrCarriesControlBytes) {
  // Browsers take a Location that starts with two slashes as another host, so leading slashes
  // shrink to one: "//evil.example" becomes "/evil.example/". A line break would start a new
  // header, so a path with control bytes yields no redirect at all.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/apps/foo", redirect_to("/apps/foo/")},
      {"//evil.example", redirect_to("/evil.example/")},
      {"///x", redirect_to("/x/")},
      {"//", redirect_to("/")},
      {"", redirect_to("/")},
      {"/a\r\nSet-Cookie: x", std::nullopt},
      {"/a\x7F", std::nullopt},
  };
  for (const auto& [path, head] : cases)
    EXPECT_EQ(live::net::lan_redirect_head(path), head) << path;
}

TEST(LanContentType, GoesByTheLastExtension) {
  // Case is ignored and only the last dot of the file name counts. A name whose single dot comes
  // first, such as ".png", has no extension, while "..png" has one; a dot in a folder name is not
  // considered. Unlisted extensions fall back to a plain byte stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/s/a.html", "text/html; charset=utf-8"},
      {"/s/a.HTM", "text/html; charset=utf-8"},
      {"/s/a.min.mjs", "text/javascript; charset=utf-8"},
      {"/s/a.map", "application/json"},
      {"/s/a.woff2", "font/woff2"},
      {"/s/a.md", "text/plain; charset=utf-8"},
      {"/s/.png", "application/octet-stream"},
      {"/s/..png", "image/png"},
      {"/s/a.", "application/octet-stream"},
      {"/s.d/a", "application/octet-stream"},
      {"/s/a.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_extension(path), type) << path;
}

TEST(LiveMetaTag, GoesAfterTheFirstHeadTagInTheWindow) {
  const std::string t(kTag);
  // The search looks for the characters "<head" without checking that the name ends there, so
  // "<header id=x>" matches as well. With no closing ">" nothing is inserted, and a second head
  // tag is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"<head></head>", "<head>" + t + "</head>"},
      {"<!doctype html><HEAD class=\"a\"><title>",
       "<!doctype html><HEAD class=\"a\">" + t + "<title>"},
      {"<header id=x>hi", "<header id=x>" + t + "hi"},
      {"<head", "<head"},
      {"no head here", "no head here"},
      {"", ""},
      {"<head><head>", "<head>" + t + "<head>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(insert_live_meta_tag(in), out) << in;
  // 13 bytes of input and 33 of tag make 46, which pins the tag's length.
  EXPECT_EQ(insert_live_meta_tag("<head></head>").size(), 46u);

  // Here the head tag starts at the first byte after the window, so it is not found.
  const std::string late = std::string(live::net::kMetaTagSearchWindow, ' ') + "<head>";
  EXPECT_EQ(insert_live_meta_tag(late), late);
  // "<head" inside the window but its ">" beyond it: unchanged.
  const std::string split = std::string(live::net::kMetaTagSearchWindow - 5, ' ') + "<head>";
  EXPECT_EQ(insert_live_meta_tag(split), split);
  // One byte earlier than the case above, the ">" is the last byte inside the window, so the tag
  // goes in and the page grows by exactly its length.
  const std::string edge = std::string(live::net::kMetaTagSearchWindow - 6, ' ') + "<head>";
  EXPECT_EQ(insert_live_meta_tag(edge).size(), edge.size() + kTag.size());
}

}  // namespace
