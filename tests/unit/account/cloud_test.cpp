/*
 * Checks the way a page's request to the sync API travels: the path rules, the body's forms, the
 * refusals made before sending, and the byte block that carries the answer back. The request tests
 * put a token straight into the rig's store, script the site's answer, and call the account code
 * on the test's own thread. They then compare the result with what reached the site, what was
 * pushed to the pages and whether the token is still stored.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "account/cloud.h"
#include "account/site.h"
#include "account_fakes.h"

namespace {

using account_fakes::json_answer;
using account_fakes::Rig;
using nlohmann::json;

struct PathCase {
  std::string_view path;
  bool allowed;
};

// Only the sync prefix takes further segments; the other paths must match exactly up to a query,
// so "/api/v1/me?x=1" passes while "/api/v1/me/" does not. Dot segments, and escaped dots, slashes
// or backslashes in either letter case, are refused even below an allowed prefix. The last row
// shows that a query is held to the dot rule too.
constexpr PathCase kPaths[] = {
    {"/api/v1/sync/", true},
    {"/api/v1/sync/files/a.dwg?rev=3", true},
    {"/api/v1/me", true},
    {"/api/v1/me?x=1", true},
    {"/api/v1/me/avatar", true},
    {"/api/v1/me/avatar?size=64", true},
    {"/api/v1/live/rooms?code=AB", true},
    {"/api/v1/live/check", true},
    {"/api/v1/live/end", true},
    {"/api/v1/live/assertion", true},
    {"", false},
    {"/api/v1/sync", false},
    {"/api/v1/syncx", false},
    {"/api/v1/me/", false},
    {"/api/v1/mex", false},
    {"/api/v1/me/avatarx", false},
    {"/api/v1/live/roomsX", false},
    {"/api/v1/live/", false},
    {"/api/v1/live/rooms/1", false},
    {"/api/v2/sync/", false},
    {"api/v1/sync/", false},
    {"/api/v1/sync/a/../b", false},
    {"/api/v1/sync/..", false},
    {"/api/v1/sync/%2E%2e", false},
    {"/api/v1/sync/a%2Fb", false},
    {"/api/v1/sync/a%5cb", false},
    {"/api/v1/sync/a b", false},
    {"/api/v1/sync/a\tb", false},
    {"/api/v1/sync/a#b", false},
    {"/api/v1/sync/a\\b", false},
    {"/api/v1/sync/\xC3\xA9", false},
    {"/api/v1/me?next=/../x", false},
};

TEST(CloudPath, FollowsTheRules) {
  for (const auto& c : kPaths) EXPECT_EQ(account::cloud_path_allowed(c.path), c.allowed) << c.path;
}

TEST(CloudBlob, BigEndianStatusLengthHeadersBody) {
  const auto empty = account::cloud_answer_blob(204, json::object(), "");
  // 204 is 0x00CC in two bytes, then the header length 2 in four bytes, then "{}" and no body.
  EXPECT_EQ(empty, (std::vector<std::uint8_t>{0x00, 0xCC, 0, 0, 0, 2, '{', '}'}));

  net::HttpAnswer answer;
  answer.status = 200;
  // Of the two content types the first is kept. The cookie and the retry-after value with
  // non-ASCII bytes are left out, while a tab inside a value is kept.
  answer.headers = {{"x-quillmar-version", "7"},    {"content-type", "application/json"},
                    {"content-type", "text/plain"}, {"set-cookie", "a=b"},
                    {"retry-after", "caf\xC3\xA9"}, {"x-quillmar-sha256", "ab\tcd"}};
  const json headers = account::answer_header_object(answer);
  EXPECT_EQ(
      headers.dump(),
      R"({"content-type":"application/json","x-quillmar-sha256":"ab\tcd","x-quillmar-version":"7"})");
  // 65535 is the largest status two bytes can hold. The body's explicit length keeps its leading
  // zero byte, which would otherwise end the string at once.
  const auto blob = account::cloud_answer_blob(65535, headers, std::string_view("\0\xFF", 2));
  const std::string header_text = headers.dump();
  ASSERT_EQ(blob.size(), 6 + header_text.size() + 2);
  EXPECT_EQ(blob[0], 0xFF);
  EXPECT_EQ(blob[1], 0xFF);
  EXPECT_EQ((blob[2] << 24) | (blob[3] << 16) | (blob[4] << 8) | blob[5], header_text.size());
  EXPECT_EQ(std::string(blob.begin() + 6, blob.end() - 2), header_text);
  EXPECT_EQ(blob[blob.size() - 2], 0x00);
  EXPECT_EQ(blob.back(), 0xFF);
}

// Each row fails at a later check than the ones it already passes: path present, path allowed,
// signed in, method. The two PUT rows differ only in the token, which shows that the sign-in check
// comes before the method check.
TEST(CloudRequest, ChecksInOrder) {
  Rig rig;
  rig.site.answer = [](const net::HttpRequest&) { return json_answer(200, "{}"); };
  auto acct = rig.make();
  using H = account::CloudHeaders;
  struct Case {
    H headers;
    bool token;
    std::string error;
  };
  const Case cases[] = {
      {H{"GET", std::nullopt, std::nullopt}, true, "missing path"},
      {H{"GET", "/api/v1/me\x01", std::nullopt}, true, "missing path"},
      {H{"GET", "/api/v1/other", std::nullopt}, true, "not_allowed: only the sync API"},
      {H{"PUT", "/api/v1/me", std::nullopt}, false, "signed_out: sign in to site.test first"},
      {H{"PUT", "/api/v1/me", std::nullopt}, true, "only GET and POST"},
      {H{"get\x7F", "/api/v1/me", std::nullopt}, true, ""},  // not visible ASCII: GET
  };
  for (const auto& c : cases) {
    // Emptied for each row, so a token from an earlier row cannot sign in a row that should have
    // none.
    rig.store->entries.clear();
    if (c.token) rig.store->entries[{"com.test.app", "site.test"}] = "qmu_t";
    const auto answer = account::cloud_request(*acct, c.headers, "");
    if (c.error.empty())
      EXPECT_TRUE(answer) << answer.error();
    else
      EXPECT_EQ(answer, std::unexpected(c.error));
  }
  // Only the last of the six rows reaches the site, so the refusals are made before anything is
  // sent.
  EXPECT_EQ(rig.site.sent.size(), 1u);
  EXPECT_EQ(rig.site.sent[0].method, "GET");
  EXPECT_FALSE(rig.site.sent[0].body);

  // The default headers hold no path, yet the answer is about the account being off, so that check
  // comes before the missing path.
  auto off = rig.make("https://site.test", false);
  EXPECT_EQ(account::cloud_request(*off, H{}, ""),
            std::unexpected(std::string(account::kOffNoSignIn)));
}

TEST(CloudRequest, PostCarriesTokenTypeAndBody) {
  Rig rig;
  rig.site.answer = [](const net::HttpRequest&) { return json_answer(201, "ok"); };
  rig.store->entries[{"com.test.app", "site.test"}] = "qmu_t";
  auto acct = rig.make();
  for (auto type :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("text/x; a=1"), std::optional<std::string>("bad\ntype")}) {
    ASSERT_TRUE(account::cloud_request(*acct, {"post", "/api/v1/sync/x?y=1", type}, "BODY"));
    // All four types go through one rig, so the newest request is the last in the list.
    const auto& sent = rig.site.sent.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://site.test/api/v1/sync/x?y=1");
    EXPECT_EQ(sent.body, "BODY");
    // A type that is absent or holds a line break is replaced by the generic binary type;
    // otherwise it is sent as given.
    const std::string expected_type =
        !type || type->find('\n') != std::string::npos ? "application/octet-stream" : *type;
    EXPECT_EQ(sent.headers, (net::HeaderList{{"Content-Type", expected_type},
                                             {"Authorization", "Bearer qmu_t"}}));
  }
}

// A 401 signs out only with a code that says the token or account is finished, and only if the
// stored token is still the one that was sent.
TEST(CloudRequest, RevokingAnswersSignOutOnlyForTheTokenSent) {
  struct Case {
    std::string body;
    bool swap_token_meanwhile;
    bool revoked;
  };
  const Case cases[] = {
      {R"({"code":"token_expired"})", false, true},
      {R"({"code":"account_inactive","message":"x"})", false, true},
      {R"({"code":"other"})", false, false},
      {"not json", false, false},
      {R"({"code":"token_revoked"})", true, false},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts the pushes at zero, so the count below belongs to this case
    // alone.
    Rig rig;
    rig.store->entries[{"com.test.app", "site.test"}] = "qmu_old";
    rig.site.answer = [&](const net::HttpRequest&) {
      // Stands for a new sign-in while the request is under way: the request left with qmu_old, so
      // the refusal that comes back must not remove qmu_new.
      if (c.swap_token_meanwhile) rig.store->entries[{"com.test.app", "site.test"}] = "qmu_new";
      return json_answer(401, c.body);
    };
    auto acct = rig.make();
    const auto blob = account::cloud_request(*acct, {"GET", "/api/v1/me", {}}, "");
    ASSERT_TRUE(blob) << c.body;
    // The page still gets the answer when it signs the account out. 401 is 0x0191, so the bytes
    // are 1 and 145, and 1 * 256 + 145 = 401.
    EXPECT_EQ((*blob)[0] << 8 | (*blob)[1], 401);
    EXPECT_EQ(rig.pushes.size(), c.revoked ? 1u : 0u) << c.body;
    EXPECT_EQ(rig.stored().has_value(), !c.revoked) << c.body;
    if (c.revoked) {
      EXPECT_EQ(acct->status_snapshot().reason, "revoked");
    }
  }
}

TEST(CloudRequest, NetworkFailuresAndOverlongBodies) {
  Rig rig;
  rig.store->entries[{"com.test.app", "site.test"}] = "qmu_t";
  bool over = false;
  rig.site.answer = [&](const net::HttpRequest&) -> std::expected<net::HttpAnswer, std::string> {
    if (!over) return std::unexpected("Connection refused");
    auto a = json_answer(200, "partial");
    // The flag alone marks the body as cut off, so no large body is needed. Despite status 200 the
    // caller must get an error, not the partial text.
    a.body_over_limit = true;
    return a;
  };
  auto acct = rig.make();
  EXPECT_EQ(account::cloud_request(*acct, {"GET", "/api/v1/me", {}}, ""),
            std::unexpected(std::string("network: Connection refused")));
  over = true;
  // The limit is 200 * 1024 * 1024 = 209715200 bytes.
  EXPECT_EQ(account::cloud_request(*acct, {"GET", "/api/v1/me", {}}, ""),
            std::unexpected(std::string("network: the answer is larger than 209715200 bytes")));
}

TEST(CloudRequest, TokenNeverGoesOverPlainHttpToAnotherComputer) {
  EXPECT_TRUE(account::may_carry_token("https://site.test"));
  EXPECT_TRUE(account::may_carry_token("http://127.0.0.1:8080"));
  EXPECT_TRUE(account::may_carry_token("http://localhost:1"));
  EXPECT_FALSE(account::may_carry_token("http://site.test"));
  EXPECT_FALSE(account::may_carry_token("ftp://site.test"));
  Rig rig;
  // The site would answer with success and the path and token are valid, so the failure below can
  // come only from the plain http address. The empty list of sent requests confirms that the token
  // never left.
  rig.site.answer = [](const net::HttpRequest&) { return json_answer(200, "{}"); };
  rig.store->entries[{"com.test.app", "site.test"}] = "qmu_t";
  auto acct = rig.make("http://site.test");
  const auto answer = account::cloud_request(*acct, {"GET", "/api/v1/me", {}}, "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("network: "));
  EXPECT_TRUE(rig.site.sent.empty());
}

}  // namespace

// Raw bytes and byte arrays become the body as they are, while JSON that stands for no bytes goes
// out as its text. In the last row 256 does not fit in a byte, so the whole array is sent as text,
// including the 1 that would fit.
TEST(CloudBody, TakesEachFormOfTheBody) {
  struct Case {
    const char* what;
    platform::Payload payload;
    std::string body;
  };
  const Case cases[] = {
      {"raw bytes", platform::Bytes{'h', 'i', 0}, std::string("hi\0", 3)},
      {"null", json(nullptr), ""},
      {"an array of bytes", json::parse("[104,105]"), "hi"},
      {"base64", json{{"b64", "aGk="}}, "hi"},
      {"other JSON as its compact text", json{{"a", {1, 2}}}, R"({"a":[1,2]})"},
      {"an array that is no bytes", json::parse("[1,256]"), "[1,256]"},
  };
  // Taken by value because the table is const and the payload is moved out below.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    auto body = account::cloud_body(std::move(c.payload));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body);
  }
}

TEST(CloudBody, BytesThatCannotBeReadAreRefusedNotSentAsText) {
  // A web process's memfd that has shrunk below what it announced.
  util::UniqueFd fd(::memfd_create("cloud-body", MFD_CLOEXEC));
  ASSERT_TRUE(fd);
  // The file holds 4 bytes while the payload announces 1024, so a read of the announced size
  // cannot be filled.
  ASSERT_EQ(::ftruncate(fd.get(), 4), 0);
  platform::Payload shrunk =
      platform::SharedBytes{std::make_shared<const util::UniqueFd>(std::move(fd)), 1024};
  auto body = account::cloud_body(std::move(shrunk));
  // Unlike the array with 256 above, there is no fallback to text here: the caller gets an error
  // and no body.
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "expected bytes");
}
