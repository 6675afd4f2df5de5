// The site client and the account commands against a real HTTP server on loopback.

#include <gtest/gtest.h>

#include <fstream>

#include "../../support/fake_site.h"
#include "account/cloud.h"
#include "account/sign_in.h"
#include "account/site.h"
#include "account_fakes.h"

namespace {

using fake_site::Reply;
using fake_site::Seen;
using nlohmann::json;

Reply json_reply(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The account on a loopback site, with the real client and a store in memory.
struct LoopbackRig {
  // Shared with the account, so a test can put a token in or look for one while the account is
  // using the same store.
  std::shared_ptr<account_fakes::MemoryStore> store =
      std::make_shared<account_fakes::MemoryStore>();
  account_fakes::FakeClock clock;
  std::vector<std::string> pushes;
  std::vector<std::function<void()>> threads;
  // Read anew for each request, so a test can change it at any time before the call it matters
  // for.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  std::string ca_file;

  // The services hold pointers to this rig, so the rig must outlive the account. The tests declare
  // it first, which destroys it last.
  std::unique_ptr<account::Account> make(const std::string& base) {
    account::Services services{
        .store = store,
        .http =
            [this](const net::HttpRequest& r, const net::HttpLimits& limits) {
              // The caller's limits are constant, so a copy is changed. Only the time limit and
              // the authority file differ; the size limit and the rest stay as the account set
              // them.
              net::HttpLimits l = limits;
              l.time_limit = time_limit;
              l.ca_file = ca_file;
              return net::perform(r, l);
            },
        .clock = clock.clock(),
        .open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; },
        .push_script = [this](const std::string& s) { pushes.push_back(s); },
        .start_thread =
            [this](std::function<void(std::stop_token)> body) {
              // Keeps the poll for the test to run by hand. It gets an empty stop token, which
              // never asks it to stop, so the poll ends only by its own rules.
              threads.push_back([body = std::move(body)] { body({}); });
            },
    };
    return std::make_unique<account::Account>(base, "com.test.app", "Test App", "Test App (box)",
                                              true, std::move(services));
  }
};

// A site where everything succeeds on the first try. Some replies carry more than the account
// should pass on: an id in the user, and a cookie and an ETag on the sync answer. The sync body
// starts with a zero byte, so its length is given explicitly.
Reply whole_site(const Seen& seen) {
  if (seen.target == "/api/v1/device/code")
    return json_reply(200, R"({"data":{"device_code":"DEV-1","user_code":"WXYZ-1234",)"
                           R"("verification_uri":"x","expires_in":900,"interval":1}})");
  if (seen.target == "/api/v1/device/token")
    return json_reply(200, R"({"data":{"access_token":"qmu_secret"}})");
  if (seen.target == "/api/v1/me")
    return json_reply(200, R"({"data":{"user":{"name":"Ana","email":"ana@x.test","id":7}}})");
  if (seen.target == "/api/v1/logout") return Reply{204, {}, ""};
  if (seen.target.starts_with("/api/v1/sync/"))
    return Reply{200,
                 {{"Content-Type", "application/octet-stream"},
                  {"X-Quillmar-Version", "12"},
                  {"Set-Cookie", "s=1"},
                  {"ETag", "\"e\""}},
                 std::string("\0\x01\x02zz", 5)};
  return json_reply(404, "{}");
}

TEST(SiteLoopback, WholeSignInProxyAndSignOut) {
  fake_site::Server site(whole_site);
  LoopbackRig rig;
  auto acct = rig.make(site.base_url());

  const auto waiting = account::sign_in(*acct);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(json::parse(*waiting)["code"], "WXYZ-1234");
  ASSERT_EQ(rig.threads.size(), 1u);
  // The first poll is approved at once, so this one call takes the account through token, user and
  // store.
  rig.threads[0]();
  EXPECT_EQ(acct->state(), "signed_in");
  EXPECT_EQ(acct->status_snapshot().user, (json{{"email", "ana@x.test"}, {"name", "Ana"}}));

  // A snapshot, read again further down once more requests have been sent. The three are the code,
  // the token and the user.
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"j({"client_name":"Test App (box)","platform":"linux"})j");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillmar-desktop/" QM_VERSION);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // No token exists yet at this point, so the code request must go out without one.
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[1].body, R"({"device_code":"DEV-1"})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer qmu_secret");

  // A proxy round trip: the body both ways as raw bytes, only the four copied headers.
  const auto blob = account::cloud_request(*acct, {"POST", "/api/v1/sync/f?x=1", "text/y"},
                                           std::string("\xFF\0in", 4));
  ASSERT_TRUE(blob) << blob.error();
  const std::string headers =
      R"({"content-type":"application/octet-stream","x-quillmar-version":"12"})";
  // The blob starts with the status as two bytes, high byte first, then the length of the header
  // JSON as four bytes, then that JSON and the body. Here that is 0, 200, then 0, 0, 0, 69, so 6 +
  // 69 + 5 = 80 bytes. Writing the length into one byte works only while the JSON stays below 256
  // bytes.
  std::vector<std::uint8_t> expected = {0, 200, 0, 0, 0, static_cast<std::uint8_t>(headers.size())};
  expected.insert(expected.end(), headers.begin(), headers.end());
  for (char c : std::string("\0\x01\x02zz", 5)) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(*blob, expected);
  seen = site.seen();
  // The query string has to arrive unchanged along with the path.
  EXPECT_EQ(seen.back().target, "/api/v1/sync/f?x=1");
  EXPECT_EQ(seen.back().body, std::string("\xFF\0in", 4));
  EXPECT_EQ(seen.back().header("Content-Type"), "text/y");
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer qmu_secret");

  const json out = json::parse(account::sign_out(*acct));
  EXPECT_EQ(out["state"], "signed_out");
  // The site answered the logout, so no reason is given, unlike a sign-out with the site down.
  EXPECT_EQ(out["reason"], nullptr);
  EXPECT_EQ(site.seen().back().target, "/api/v1/logout");
  EXPECT_EQ(site.seen().back().header("Authorization"), "Bearer qmu_secret");
  EXPECT_TRUE(rig.store->entries.empty());
}

TEST(SiteLoopback, RevocationForgetsTheToken) {
  fake_site::Server site(
      [](const Seen&) { return json_reply(401, R"({"code":"token_revoked"})"); });
  LoopbackRig rig;
  auto acct = rig.make(site.base_url());
  // The host comes from the account because the loopback address differs from the fixed one in the
  // other tests.
  rig.store->entries[{"com.test.app", acct->site_host()}] = "qmu_t";
  const auto blob = account::cloud_request(*acct, {"GET", "/api/v1/me", {}}, "");
  // An HTTP error is still an answer: the caller gets the 401 in the blob, and the sign-out
  // happens beside it.
  ASSERT_TRUE(blob);
  // Puts the two status bytes together again: 1 * 256 + 145 = 401.
  EXPECT_EQ((*blob)[0] << 8 | (*blob)[1], 401);
  EXPECT_TRUE(rig.store->entries.empty());
  EXPECT_EQ(acct->status_snapshot().reason, "revoked");
  EXPECT_EQ(acct->status_snapshot().message, account::revoked_message(*acct));
}

TEST(SiteLoopback, HostileAnswersEndInTheDefaultTexts) {
  // One byte over the limit, the smallest answer that must be refused for its size.
  const std::string big(account::kMaxSiteAnswerBytes + 1, ' ');
  struct Case {
    const char* what;
    Reply reply;
  };
  // None of these may yield a code or a text of the site's own. A repeated member spoils the whole
  // answer, where taking the first or last value would have given a usable code.
  const Case cases[] = {
      {"not JSON", Reply{200, {}, "<html>"}},
      {"10 MiB + 1", Reply{200, {}, big}},
      {"wrong types", json_reply(200, R"({"data":{"device_code":["x"]},"message":{}})")},
      {"duplicate members", json_reply(200, R"({"data":{"device_code":"a","device_code":"b"}})")},
      {"redirect", Reply{302, {{"Location", "/api/v1/device/code2"}}, ""}},
  };
  for (const auto& c : cases) {
    fake_site::Server site([&](const Seen&) { return c.reply; });
    LoopbackRig rig;
    auto acct = rig.make(site.base_url());
    EXPECT_EQ(account::sign_in(*acct), std::unexpected(std::string(account::kNoCodeMessage)))
        << c.what;
    // Exactly one request shows that the redirect was not followed and that nothing was tried
    // again.
    EXPECT_EQ(site.seen().size(), 1u) << c.what;
  }
}

TEST(SiteLoopback, SlowDripEndsAtTheTimeLimit) {
  fake_site::Server site([](const Seen&) {
    return Reply{200, {}, std::string(40, ' '), std::chrono::milliseconds(50)};
  });
  LoopbackRig rig;
  // At 50 ms for each of the 40 spaces the body would take 2 seconds. Bytes keep arriving all the
  // while, so only a limit on the whole request can end it this early.
  rig.time_limit = std::chrono::milliseconds(300);
  auto acct = rig.make(site.base_url());
  const auto answer = account::sign_in(*acct);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
  // The failure changed nothing: the account is still in the state it started with.
  EXPECT_EQ(acct->state(), "unknown");
}

TEST(SiteLoopback, NothingListensIsANetworkError) {
  std::string base;
  {
    // The server lives only inside this block. Its address is kept, so the account then calls a
    // port where nobody listens any more.
    fake_site::Server gone([](const Seen&) { return Reply{}; });
    base = gone.base_url();
  }
  LoopbackRig rig;
  auto acct = rig.make(base);
  const auto answer = account::sign_in(*acct);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
}

TEST(SiteLoopback, TlsWithTheTestAuthorityOnly) {
  const auto pki = fake_site::TestPki::make();
  fake_site::Server site(whole_site, &pki);
  // The process id keeps test runs going on at the same time from writing to each other's file.
  const auto ca_path = std::filesystem::temp_directory_path() /
                       ("qm-test-ca-" + std::to_string(::getpid()) + ".pem");
  // The unnamed stream is destroyed at the end of this statement, which writes the file out and
  // closes it before the client reads it.
  std::ofstream(ca_path) << pki.ca_pem;

  LoopbackRig trusting;
  trusting.ca_file = ca_path.string();
  auto acct = trusting.make(site.base_url());
  trusting.store->entries[{"com.test.app", acct->site_host()}] = "qmu_t";
  const auto me = account::fetch_me(*acct, "qmu_t");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["name"], "Ana");

  // The system's authorities do not know the test one: the token is never sent.
  LoopbackRig system;
  auto untrusted = system.make(site.base_url());
  // The first rig has already sent a request to this server, so the check compares with this count
  // and not with zero. The certificate is refused during the handshake, before any request is
  // sent.
  const std::size_t seen = site.seen().size();
  const auto refused = account::fetch_me(*untrusted, "qmu_t");
  EXPECT_FALSE(refused);
  EXPECT_EQ(site.seen().size(), seen);
  std::filesystem::remove(ca_path);
}

}  // namespace
