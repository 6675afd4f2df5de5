/*
 * Tests how the program answers requests for its own pages, from path to file to response, and the
 * related rules for content types, own origins and start addresses. A fixture builds a real folder
 * tree with awkward entries such as pipes, links, odd names and restricted folders, and the
 * request tests run against it. Cases that depend on file permissions run in a callback as an
 * unprivileged user and hand their findings back as one string, which the test then judges.
 */
#include "protocol/site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/unprivileged.h"

#include "util/own_page.h"

namespace {

// What a response serves: its body, or the bytes of the file it streams.
std::string served_text(const platform::SchemeResponse& response) {
  if (!response.file) return response.body;
  // The length comes from the response, so a file with fewer bytes than announced gives the marker
  // text, which matches no fixture file.
  std::string text(response.file->length, '\0');
  // Reading at a fixed offset leaves the descriptor's position alone, so the same response can be
  // read more than once, as the table test does when it reports a difference.
  const ssize_t n = ::pread(response.file->fd.get(), text.data(), text.size(), 0);
  return n == static_cast<ssize_t>(text.size()) ? text : "<short read>";
}

namespace fs = std::filesystem;

// On a folder the execute bit lets a known name be opened, while listing the names needs the read
// bit, which is left out here.
constexpr fs::perms kSearchOnly =
    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Each test gets a fresh tree, named after the process id so that test processes running side by
// side do not share one. The folder outside the root exists as the goal of a symbolic link.
class SiteTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-site-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since old files could
    // change what a path resolves to.
    fs::remove_all(root_);
    write("index.html", "<h1>hub</h1>");
    write("apps/sheets/index.html", "sheets");
    write("apps/sheets/app.JS", "js");
    write("d/a b.txt", "space");
    // These two bytes are e-acute in UTF-8. The table reaches the file through %C3%A9 in upper and
    // lower case.
    write("\xC3\xA9.txt", "e-acute");
    write(".shell/other.js", "site shell file");
    write("noext", "n");
    write(".hidden", "h");
    fs::create_directories(root_ / "emptydir");
    // Not regular files: never served, and never waited on.
    ::mkfifo((root_ / "pipe").c_str(), 0600);
    fs::create_directories(root_ / "piped");
    ::mkfifo((root_ / "piped" / "index.html").c_str(), 0600);
    fs::create_directories(outside_());
    std::ofstream(outside_() / "target.txt") << "outside";
    fs::create_symlink(outside_() / "target.txt", root_ / "link.txt");
    // A folder that may be searched but not listed, even by its owner: its files are still served.
    write("sealed/index.html", "sealed index");
    write("sealed/page.txt", "sealed page");
    // This has to come after the files inside are written: without the write bit on the folder, an
    // ordinary user could no longer create them.
    fs::permissions(root_ / "sealed", kSearchOnly);
  }
  void TearDown() override {
    std::error_code ignored;
    // Removing the tree means listing this folder and deleting from it, so the owner's rights come
    // back first. The error code keeps a missing folder from throwing here.
    fs::permissions(root_ / "sealed", fs::perms::owner_all, ignored);
    fs::remove_all(root_);
    fs::remove_all(outside_());
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // next step looks at them.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // The suffix is added to the string, not as a path element, so this is a sibling of the root and
  // not a folder inside it.
  fs::path outside_() const { return root_.string() + "-outside"; }
  fs::path root_;
};

struct ResolveCase {
  std::string_view path;
  // No value means that the path must resolve to nothing and be answered with 404.
  std::optional<std::string_view> file;  // relative to the root
};

// Escapes are decoded before the path is split, so %2F separates folders and %2e%2e is refused
// like a plain "..". Repeated slashes are tolerated, and so is a "." further in, but not as the
// first element. A folder stands for its index.html, while a file with a slash after it is
// nothing. Cut or malformed escapes, a NUL, a backslash, a colon and bytes that are not UTF-8 are
// refused. The link is followed although it leads outside the root.
constexpr ResolveCase kResolveCases[] = {
    {"/", "index.html"},
    {"", "index.html"},
    {"/index.html", "index.html"},
    {"///index.html", "index.html"},
    {"/apps/sheets/", "apps/sheets/index.html"},
    {"/apps/sheets", "apps/sheets/index.html"},
    {"/apps//sheets/./index.html", "apps/sheets/index.html"},
    {"/apps%2Fsheets%2Findex.html", "apps/sheets/index.html"},
    {"/d/a%20b.txt", "d/a b.txt"},
    {"/%C3%A9.txt", "\xC3\xA9.txt"},
    {"/%c3%a9.txt", "\xC3\xA9.txt"},
    {"/apps/nothing", std::nullopt},
    {"/emptydir", std::nullopt},
    {"/./index.html", std::nullopt},
    {"/apps/../index.html", std::nullopt},
    {"/apps/%2e%2e/index.html", std::nullopt},
    {"/a%5Cb", std::nullopt},
    {"/a\\b", std::nullopt},
    {"/index.html%00", std::nullopt},
    {"/c:/index.html", std::nullopt},
    {"/%zz", std::nullopt},
    {"/%4", std::nullopt},
    {"/%", std::nullopt},
    {"/%FF", std::nullopt},
    {"/link.txt", "link.txt"},
    {"/pipe", std::nullopt},
    {"/piped/", std::nullopt},
    {"/piped", std::nullopt},
    {"/index.html/", std::nullopt},
    {"/sealed", "sealed/index.html"},
    {"/sealed/", "sealed/index.html"},
    {"/sealed/page.txt", "sealed/page.txt"},
    {"/sealed/nothing", std::nullopt},
};

// Resolving a page path and serving a request agree on every path: the file, or nothing. Run as
// an unprivileged user, for whom a folder's permissions bind.
TEST_F(SiteTree, ResolveAndServeFollowTheTable) {
  const protocol::Site site{root_, {}};
  // Differences are collected as text because a string is what the callback gives back. One run
  // covers the whole table, and an empty string means that every row agreed.
  const auto wrong = testing_support::run_unprivileged(root_, [&] {
    std::string found;
    const auto differ = [&found](std::string_view path, std::string_view what) {
      found.append(path).append(": ").append(what).append("\n");
    };
    for (const auto& c : kResolveCases) {
      auto got = protocol::resolve_site_path(root_, c.path);
      auto served = protocol::serve_site_request(site, std::string(c.path), "GET", {});
      if (!c.file) {
        if (got) differ(c.path, "resolved to " + got->string());
        if (served.status != 404) differ(c.path, "status " + std::to_string(served.status));
        if (served.file) differ(c.path, "serves a file");
        // The rest of the loop reads c.file, which has no value in these rows.
        continue;
      }
      if (!got)
        differ(c.path, "resolved to nothing");
      else if (*got != root_ / std::string(*c.file))
        differ(c.path, "resolved to " + got->string());
      // The expected bytes are read from disk under the table's name, so for link.txt they are the
      // text of the link's goal.
      std::ifstream in(root_ / std::string(*c.file), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      if (served.status != 200) differ(c.path, "status " + std::to_string(served.status));
      if (served_text(served) != bytes) differ(c.path, "served \"" + served_text(served) + "\"");
    }
    return found;
  });
  // An error here means the unprivileged run itself did not work, and then there is no string to
  // compare.
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(*wrong, "");
  // A folder's index is typed as what it is.
  auto folder = protocol::serve_site_request(site, "/apps/sheets", "GET", {});
  // The site has no extra headers, so the content type stands first. The requested path has no
  // extension; the type can only come from the index.html it resolved to.
  EXPECT_EQ(folder.headers.at(0).second, "text/html; charset=utf-8");
}

TEST_F(SiteTree, ServesSiteFilesWithExtraHeadersFirst) {
  protocol::Site site{root_, {{"Content-Security-Policy", "default-src 'self'"}}};
  auto ok = protocol::serve_site_request(site, "/apps/sheets/app.JS", "GET", {});
  EXPECT_EQ(ok.status, 200);
  // The lists are compared in order, so a header that moves fails the test as surely as one that
  // is missing. The upper-case extension of app.JS still gives the JavaScript type.
  const platform::HeaderList expected{{"Content-Security-Policy", "default-src 'self'"},
                                      {"Content-Type", "text/javascript; charset=utf-8"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Cache-Control", "no-cache"}};
  EXPECT_EQ(ok.headers, expected);
  // Served from the opened file, its length from the file itself.
  ASSERT_TRUE(ok.file);
  EXPECT_EQ(ok.file->length, 2u);
  EXPECT_EQ(served_text(ok), "js");

  // HEAD gives the same headers as GET, with neither body nor open file.
  auto head = protocol::serve_site_request(site, "/apps/sheets/app.JS", "HEAD", {});
  EXPECT_EQ(head.headers, expected);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.file);

  // A missing page keeps its short body even for HEAD, and its headers leave out nosniff and the
  // cache rule.
  auto missing = protocol::serve_site_request(site, "/nope", "HEAD", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  const platform::HeaderList not_found{{"Content-Security-Policy", "default-src 'self'"},
                                       {"Content-Type", "text/plain; charset=utf-8"}};
  EXPECT_EQ(missing.headers, not_found);
}

TEST_F(SiteTree, ShellResourcesByExactPathOnly) {
  protocol::Site site{root_, {}};
  // Stands in for the built-in resources and knows a single path. The other tests pass an empty
  // function, which means there are none.
  auto resources = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/.shell/lang/en.json") return std::string_view("{}");
    return std::nullopt;
  };
  auto hit = protocol::serve_site_request(site, "/.shell/lang/en.json", "GET", resources);
  EXPECT_EQ(hit.status, 200);
  // A built-in resource is answered from memory, without the cache rule that site files carry.
  const platform::HeaderList shell_headers{{"Content-Type", "application/json"},
                                           {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(hit.headers, shell_headers);
  EXPECT_EQ(hit.body, "{}");
  // A different case or a doubled slash misses the exact lookup. The request then falls through to
  // the site folder, which has no such file, hence 404.
  EXPECT_EQ(protocol::serve_site_request(site, "/.shell/LANG/en.json", "GET", resources).status,
            404);
  EXPECT_EQ(protocol::serve_site_request(site, "//.shell/lang/en.json", "GET", resources).status,
            404);
  // This path is unknown to the lookup but exists in the tree, so the site's own file is served.
  EXPECT_EQ(served_text(protocol::serve_site_request(site, "/.shell/other.js", "GET", resources)),
            "site shell file");
}

TEST_F(SiteTree, UnreadableFileIs500WithOnlyTheExtraHeaders) {
  // The superuser could read the file regardless of these bits, so the requests below run
  // unprivileged. Cleanup still works, as deleting a file depends on its folder's rights and not
  // on its own.
  fs::permissions(root_ / "noext", fs::perms::none);
  protocol::Site site{root_, {{"X-A", "1"}}};
  const auto answer = testing_support::run_unprivileged(root_, [&] {
    // The callback returns one string, so both answers travel as JSON and are unpacked again for
    // the checks.
    nlohmann::json seen = nlohmann::json::array();
    // A readable neighbour first: what the child may read, it serves.
    for (const char* path : {"/index.html", "/noext"}) {
      auto r = protocol::serve_site_request(site, path, "GET", {});
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : r.headers) headers.push_back({name, value});
      seen.push_back({{"status", r.status},
                      {"headers", headers},
                      {"body", served_text(r)},
                      {"file", r.file != nullptr}});
    }
    return seen.dump();
  });
  ASSERT_TRUE(answer) << answer.error();
  const auto seen = nlohmann::json::parse(*answer);
  EXPECT_EQ(seen[0]["status"], 200) << seen;
  EXPECT_EQ(seen[0]["body"], "<h1>hub</h1>");
  // A file that exists but cannot be opened is told apart from a missing one: 500 instead of 404,
  // with no body and no content type.
  EXPECT_EQ(seen[1]["status"], 500);
  EXPECT_EQ(seen[1]["headers"], nlohmann::json::parse(R"([["X-A", "1"]])"));
  EXPECT_EQ(seen[1]["body"], "");
  EXPECT_EQ(seen[1]["file"], false);
}

TEST_F(SiteTree, InvalidExtraHeaderFailsClosed) {
  // The rows are a space in the name, a line break in the value, an empty name and a NUL in the
  // value. The last needs an explicit length, since a plain literal would end at the NUL and give
  // an empty value.
  for (const auto& [name, value] : platform::HeaderList{{"Bad Name", "v"},
                                                        {"X", "a\r\nSet-Cookie: x"},
                                                        {"", "v"},
                                                        {"X", std::string("\0", 1)}}) {
    protocol::Site site{root_, {{name, value}}};
    auto r = protocol::serve_site_request(site, "/", "GET", {});
    // One bad header spoils the whole answer: the page is not served with that header left out,
    // although "/" exists in the tree.
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
}

struct TypeCase {
  std::string_view name;
  std::string_view type;
};

// The part after the last dot decides, in any case, so a.tar.zip is a zip. A leading dot does not
// start an extension and a trailing one leaves it empty; both give the general binary type, as
// does a name that is not UTF-8.
constexpr TypeCase kTypeCases[] = {
    {"a.html", "text/html; charset=utf-8"},
    {"A.HTML", "text/html; charset=utf-8"},
    {"x.mjs", "text/javascript; charset=utf-8"},
    {"m.json", "application/json; charset=utf-8"},
    {"a.map", "application/json; charset=utf-8"},
    {"w.wasm", "application/wasm"},
    {"i.SVG", "image/svg+xml"},
    {"f.woff2", "font/woff2"},
    {"noext", "application/octet-stream"},
    {".hidden", "application/octet-stream"},
    {"trailing.", "application/octet-stream"},
    {"a.tar.zip", "application/zip"},
    {"bad\xFF.html", "application/octet-stream"},
    {"x.xsd", "application/xml"},
};

TEST(ContentType, FollowsTheExtensionTable) {
  for (const auto& c : kTypeCases)
    EXPECT_EQ(protocol::content_type_for_file(c.name), c.type) << c.name;
  EXPECT_EQ(protocol::content_type_for_shell_resource("/.shell/i18n.js"),
            "text/javascript; charset=utf-8");
  // Built-in JSON is typed without a charset, unlike the site's own JSON files in the table above.
  EXPECT_EQ(protocol::content_type_for_shell_resource("/.shell/lang/es-MX.json"),
            "application/json");
  EXPECT_EQ(protocol::content_type_for_shell_resource("/.shell/carry.html"),
            "text/html; charset=utf-8");
}

struct OriginCase {
  std::string_view url;
  bool own;
};

// The host is compared whole, so a longer name that merely begins with the own host is foreign,
// while the port does not matter. Plain localhost is own under the program's scheme but not under
// http. An http address without its slashes is refused.
constexpr OriginCase kOriginCases[] = {
    {"about:blank", true},
    {"blob:quillmar://localhost/3f1c", true},
    {"blob:http://quillmar.localhost:8080/3f1c", true},
    // A blob belongs to the origin that made it, written inside its address.
    {"blob:https://evil.example/3f1c", false},
    {"blob:http://localhost/3f1c", false},
    {"blob:null/3f1c", false},
    {"blob:data:text/html,x", false},
    {"blob:blob:quillmar://localhost/3f1c", false},
    {"blob:", false},
    {"BLOB:https://evil.example/3f1c", false},
    {"data:text/plain,hi", true},
    {"quillmar://localhost/index.html", true},
    {"http://quillmar.localhost:8080/x", true},
    {"https://quillmar.localhost/", true},
    {"https://example.com/", false},
    {"https://quillmar.localhost.evil.com/", false},
    {"http://localhost/", false},
    {"file:///etc/passwd", false},
    {"javascript:alert(1)", false},
    {"http:quillmar.localhost", false},
    {"nonsense", false},
};

TEST(IsOwnOrigin, FollowsTheSchemeTable) {
  for (const auto& c : kOriginCases) EXPECT_EQ(util::is_own_origin(c.url), c.own) << c.url;
}

TEST(StartUrl, ResolvesAgainstTheSchemeBase) {
  EXPECT_EQ(protocol::start_url("index.html"), "quillmar://localhost/index.html");
  EXPECT_EQ(protocol::start_url(".shell/carry.html"), "quillmar://localhost/.shell/carry.html");
  EXPECT_EQ(protocol::start_url("apps/sheets/index.html?open=1"),
            "quillmar://localhost/apps/sheets/index.html?open=1");
}

}  // namespace
