/*
 * Runs the sign-in, cancel, sign-out and open-device calls of an account against scripted site
 * answers and checks what is returned, stored, sent and pushed to the page. sign_in asks for the
 * code at once and hands its polling over as a thread body; the rig only collects that body, so a
 * test can inspect the waiting state first and then run the polling to its end on its own thread.
 * SignInSite supplies the answers, and last_push reads back the final status. The fake clock
 * records its sleeps, which makes the poll intervals checkable without real waiting. The last test
 * alone uses real threads and the real clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../../support/hang_guard.h"
#include "account/sign_in.h"
#include "account_fakes.h"

namespace {

using account::PollAgain;
using account::PollEnded;
using account_fakes::json_answer;
using account_fakes::Rig;
using nlohmann::json;
using namespace std::chrono_literals;

// One row of the poll rules: an HTTP status, a raw body and the current interval in seconds go in,
// a verdict comes out. The body is text, not parsed JSON, so that rows can hold answers that do
// not parse.
struct VerdictCase {
  const char* what;
  int status;
  const char* body;
  std::uint64_t interval;
  std::variant<PollAgain, PollEnded> verdict;
};

// A slow_down takes the larger of the asked interval and the current one plus 1: at 5, asking 3
// gives 6 and asking 20 gives 20. With no usable number it adds 5, giving 10. A 429 adds 5 as
// well, 7 to 12, unless its code says pending. Any other failure ends the poll, with the site's
// message if that is text and a default sentence if not.
const VerdictCase kVerdicts[] = {
    {"pending", 400, R"({"code":"authorization_pending"})", 5, PollAgain{5}},
    {"slow_down, asked less than +1", 400, R"({"code":"slow_down","interval":3})", 5, PollAgain{6}},
    {"slow_down, asked more", 400, R"({"code":"slow_down","interval":20})", 5, PollAgain{20}},
    {"slow_down, no interval", 400, R"({"code":"slow_down"})", 5, PollAgain{10}},
    {"slow_down, interval as text", 400, R"({"code":"slow_down","interval":"9"})", 5,
     PollAgain{10}},
    {"429 pending keeps the interval", 429, R"({"code":"authorization_pending"})", 7, PollAgain{7}},
    {"429 other code adds 5", 429, R"({"code":"busy"})", 7, PollAgain{12}},
    {"429 not JSON adds 5", 429, "<html>", 7, PollAgain{12}},
    {"denied", 400, R"({"code":"access_denied"})", 5,
     PollEnded{"denied", "The sign-in was turned down on the website."}},
    {"expired", 400, R"({"code":"expired_token"})", 5,
     PollEnded{"expired", "The code ran out before it was approved. Ask for a new one."}},
    {"unknown code, message", 400, R"({"code":"weird","message":"Nope."})", 5,
     PollEnded{"error", "Nope."}},
    {"no code, message not text", 500, R"({"message":5})", 5,
     PollEnded{"error", "The sign-in did not work. Try again."}},
    {"not JSON", 502, "bad gateway", 5, PollEnded{"error", "The sign-in did not work. Try again."}},
};

TEST(PollVerdict, FollowsTheAnswerTable) {
  for (const auto& c : kVerdicts) {
    // With exceptions turned off, a body that does not parse comes back as a discarded value. The
    // call below swaps that for a null json, so the judge sees an answer without members.
    const json body = json::parse(c.body, nullptr, false);
    const auto verdict =
        account::judge_token_answer(c.status, body.is_discarded() ? json() : body, c.interval);
    // The expected alternative decides which branch runs. The ASSERT comes before std::get because
    // reading the wrong alternative would throw and hide which row failed.
    if (const auto* again = std::get_if<PollAgain>(&c.verdict)) {
      ASSERT_TRUE(std::holds_alternative<PollAgain>(verdict)) << c.what;
      EXPECT_EQ(std::get<PollAgain>(verdict), *again) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<PollEnded>(verdict)) << c.what;
      EXPECT_EQ(std::get<PollEnded>(verdict), std::get<PollEnded>(c.verdict)) << c.what;
    }
  }
  // Approval is checked apart from the table, whose variant has no place for it: a 200 with an
  // access token must give PollApproved.
  EXPECT_TRUE(std::holds_alternative<account::PollApproved>(
      account::judge_token_answer(200, json{{"data", {{"access_token", "qmu_x"}}}}, 5)));
}

// The site of one sign-in: a code, then token answers in order (the last repeats), then /me.
struct SignInSite {
  // The complete answer, with every member the code request can use. Tests that look at defaults
  // or deadlines replace this string with a shorter one.
  std::string code_answer = R"({"data":{"device_code":"DEV","user_code":"AB-12",)"
                            R"("verification_uri":"https://site.test/device",)"
                            R"("verification_uri_complete":"https://site.test/device?code=AB-12",)"
                            R"("expires_in":600,"interval":5}})";
  int code_status = 200;
  // An unexpected entry stands for a transport failure, where no HTTP answer came at all. The list
  // needs at least one entry before the first token request, since at() throws on an empty one.
  std::vector<std::expected<net::HttpAnswer, std::string>> token_answers;
  // Counts the token requests so far. The tests pass the site by std::ref, so this count and the
  // answers live in the test's own object and not in a copy.
  std::size_t next = 0;
  int me_status = 200;

  // Routes by the end of the URL, so the base address does not matter. An address outside these
  // four comes back as a transport failure, not as an HTTP status.
  std::expected<net::HttpAnswer, std::string> operator()(const net::HttpRequest& r) {
    if (r.url.ends_with("/device/code")) return json_answer(code_status, code_answer);
    if (r.url.ends_with("/device/token")) {
      // The index stops at the last entry: with three answers, requests 0, 1 and 2 take their own
      // and request 3 takes index 2 again. A single pending answer thus lasts for as long as the
      // poll keeps asking.
      auto a = token_answers.at(std::min(next, token_answers.size() - 1));
      ++next;
      return a;
    }
    if (r.url.ends_with("/me"))
      return json_answer(me_status, R"({"data":{"user":{"name":"Ana","email":"a@x.test"}}})");
    if (r.url.ends_with("/logout")) return json_answer(204, "");
    return std::unexpected("unexpected request");
  }
};

// Cuts the JSON argument out of the newest pushed script. The 19 is the length of the searched
// text including its bracket, so open points at the first character of the argument, and the
// length leaves out one last character, the closing bracket. A script ending in anything more
// would no longer parse, and there must be at least one push.
json last_push(const Rig& rig) {
  const std::string& script = rig.pushes.back();
  const auto open = script.find("__qmDesktopAccount(") + 19;
  return json::parse(script.substr(open, script.size() - open - 1));
}

TEST(SignIn, ApprovedAfterPendingStoresTheTokenAndPushesTheUser) {
  Rig rig;
  SignInSite site;
  // The three answers walk the poll through its main turns: keep the interval, lengthen it,
  // finish.
  site.token_answers = {json_answer(400, R"({"code":"authorization_pending"})"),
                        json_answer(400, R"({"code":"slow_down"})"),
                        json_answer(200, R"({"data":{"access_token":"qmu_tok"}})")};
  rig.site.answer = std::ref(site);
  auto acct = rig.make();

  // Only the code request has gone out when this returns. The answer is compared as exact text,
  // which also fixes the order of the members and that missing values are written as null.
  const auto answer = account::sign_in(*acct);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer,
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":)"
            R"("https://site.test/device","expiresAt":1700000600,"reason":null,"message":null})");
  // The raw string needs the j delimiter because the body contains a bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(rig.site.sent[0].body, R"j({"client_name":"Test App (box)","platform":"linux"})j");
  // The complete address, with the code already in it, is the one opened, while the returned
  // status shows the plain address for typing by hand.
  EXPECT_EQ(rig.opened, std::vector<std::string>{"https://site.test/device?code=AB-12"});
  ASSERT_EQ(rig.threads.size(), 1u);
  // Runs the whole poll here, on the test's thread, so everything below sees its finished result.
  rig.threads[0]();

  // Each poll is preceded by a sleep: 5 from the code answer, 5 again because pending changes
  // nothing, then 10 because slow_down without a number adds 5.
  EXPECT_EQ(rig.clock.sleeps, (std::vector<std::uint64_t>{5, 5, 10}));
  // Request 0 was the code, so request 1 is the first poll.
  EXPECT_EQ(rig.site.sent[1].body, R"({"device_code":"DEV"})");
  EXPECT_EQ(rig.stored(), "qmu_tok");
  const json pushed = last_push(rig);
  EXPECT_EQ(pushed["state"], "signed_in");
  EXPECT_EQ(pushed["user"], (json{{"email", "a@x.test"}, {"name", "Ana"}}));
  // The user is fetched after approval, with the new token in the last header. A header added
  // after it would break this check.
  const auto& me = rig.site.sent.back();
  EXPECT_EQ(me.method, "GET");
  EXPECT_EQ(me.headers.back(),
            (std::pair<std::string, std::string>{"Authorization", "Bearer qmu_tok"}));
}

TEST(SignIn, CodeAnswerDefaultsAndTheBrowserRule) {
  struct Case {
    const char* data;
    std::uint64_t first_sleep;
    std::uint64_t expires_at;
    bool opened;
  };
  // The fake clock stands at 1'700'000'000, so expiresAt is that plus the lifetime. Missing
  // members, or a lifetime given as text, fall back to 5 and 600 seconds, and an interval of 0 is
  // raised to 1. The browser opens only when the site's address is followed by a path or a query:
  // the third row merely starts with the same letters and belongs to another host, and the fourth
  // has nothing after the host.
  const Case cases[] = {
      {R"({"device_code":"D","verification_uri_complete":"https://site.test/device?c=1"})", 5,
       1'700'000'600, true},
      {R"({"device_code":"D","interval":0,"expires_in":"30"})", 1, 1'700'000'600, false},
      {R"({"device_code":"D","interval":2,"expires_in":30,)"
       R"("verification_uri_complete":"https://site.test.evil.example/device"})",
       2, 1'700'000'030, false},
      {R"({"device_code":"D","verification_uri_complete":"https://site.test"})", 5, 1'700'000'600,
       false},
      {R"({"device_code":"D","verification_uri_complete":"https://site.test?code=1"})", 5,
       1'700'000'600, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    SignInSite site;
    site.code_answer = std::string(R"({"data":)") + c.data + "}";
    // A refusal on the first poll ends the thread after exactly one sleep, which is the interval
    // under test.
    site.token_answers = {json_answer(400, R"({"code":"access_denied"})")};
    rig.site.answer = std::ref(site);
    auto acct = rig.make();
    const auto answer = account::sign_in(*acct);
    ASSERT_TRUE(answer) << c.data;
    EXPECT_EQ(json::parse(*answer)["expiresAt"], c.expires_at) << c.data;
    // None of the rows has a user_code, and that is reported as null without failing the sign-in.
    EXPECT_EQ(json::parse(*answer)["code"], nullptr) << c.data;
    EXPECT_EQ(rig.opened.size(), c.opened ? 1u : 0u) << c.data;
    rig.threads.at(0)();
    EXPECT_EQ(rig.clock.sleeps.at(0), c.first_sleep) << c.data;
    EXPECT_EQ(last_push(rig)["reason"], "denied");
  }
}

TEST(SignIn, RefusalsOfTheCodeRequest) {
  struct Case {
    int status;
    const char* body;
    std::string reason;
    std::string message;
  };
  // The status picks the reason, throttled for 429 and error otherwise, while the text comes from
  // the site's message or, failing that, the default. The third row shows that a 200 does not help
  // when device_code is a number: it counts as no code.
  const Case cases[] = {
      {429, R"({"message":"Slow down."})", "throttled", "Slow down."},
      {429, "", "throttled", std::string(account::kNoCodeMessage)},
      {200, R"({"data":{"device_code":7}})", "error", std::string(account::kNoCodeMessage)},
      {500, R"({"message":"Down."})", "error", "Down."},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.site.answer = [&](const net::HttpRequest&) { return json_answer(c.status, c.body); };
    auto acct = rig.make();
    EXPECT_EQ(account::sign_in(*acct), std::unexpected(c.message));
    EXPECT_EQ(last_push(rig)["reason"], c.reason);
    // With no code there is nothing to poll for, so no thread may be started.
    EXPECT_TRUE(rig.threads.empty());
  }
}

TEST(SignIn, TransportFailureLeavesTheStatusButStopsTheOlderThread) {
  Rig rig;
  SignInSite site;
  site.token_answers = {json_answer(400, R"({"code":"authorization_pending"})")};
  bool reachable = true;
  // The return type is spelled out because the two returns have different types and the compiler
  // could not settle on one.
  rig.site.answer = [&](const net::HttpRequest& r) -> std::expected<net::HttpAnswer, std::string> {
    if (!reachable) return std::unexpected("Could not connect");
    return site(r);
  };
  auto acct = rig.make();
  ASSERT_TRUE(account::sign_in(*acct));
  reachable = false;
  // The second attempt fails before it has any code, yet it already replaces the first one. The
  // error goes to the caller only, and the shown status stays waiting.
  EXPECT_EQ(account::sign_in(*acct), std::unexpected(std::string("network: Could not connect")));
  EXPECT_EQ(acct->state(), "waiting");
  const std::size_t pushes = rig.pushes.size();
  rig.threads.at(0)();  // the first attempt's thread ends at its first check, without a word
  EXPECT_EQ(rig.pushes.size(), pushes);
  // Both are code requests, the failed one included. The older thread sent no poll.
  EXPECT_EQ(rig.site.sent.size(), 2u);
}

TEST(SignIn, PollEndings) {
  struct Case {
    const char* what;
    std::vector<std::expected<net::HttpAnswer, std::string>> answers;
    bool refuse_store;
    bool no_store;
    std::string state;
    std::string reason;
    std::string message;
  };
  const std::string keystore_refused =
      "This computer's credential store refused the sign-in (credential store: locked).";
  // Each row ends the poll in a different way, and all of them must leave the user signed out with
  // a reason, a message and an empty store. In the first two the answer never changes, so only the
  // deadline can end the loop.
  const Case cases[] = {
      {"transport failures until the deadline",
       {std::unexpected("timed out")},
       false,
       false,
       "signed_out",
       "expired",
       std::string(account::kExpiredMessage)},
      {"pending until the deadline",
       {json_answer(400, R"({"code":"authorization_pending"})")},
       false,
       false,
       "signed_out",
       "expired",
       std::string(account::kExpiredMessage)},
      {"approved without a token",
       {json_answer(200, R"({"data":{}})")},
       false,
       false,
       "signed_out",
       "error",
       std::string(account::kNoTokenMessage)},
      {"store refused",
       {json_answer(200, R"({"data":{"access_token":"qmu_t"}})")},
       true,
       false,
       "signed_out",
       "keystore",
       keystore_refused},
      {"no store",
       {json_answer(200, R"({"data":{"access_token":"qmu_t"}})")},
       false,
       true,
       "signed_out",
       "keystore",
       "This computer's credential store refused the sign-in (no credential store)."},
  };
  for (const auto& c : cases) {
    Rig rig;
    SignInSite site;
    // A lifetime of 20 seconds at 5 seconds a poll leaves room for just a few rounds before the
    // deadline.
    site.code_answer = R"({"data":{"device_code":"D","expires_in":20,"interval":5}})";
    site.token_answers = c.answers;
    rig.site.answer = std::ref(site);
    rig.store->refuse = c.refuse_store;
    auto acct = rig.make();
    ASSERT_TRUE(account::sign_in(*acct)) << c.what;
    // Set only after sign_in has returned, so the attempt starts with a store that can be reached
    // and the poll is what finds it missing.
    rig.store->unreachable = c.no_store;
    rig.threads.at(0)();
    const json pushed = last_push(rig);
    EXPECT_EQ(pushed["state"], c.state) << c.what;
    EXPECT_EQ(pushed["reason"], c.reason) << c.what;
    EXPECT_EQ(pushed["message"], c.message) << c.what;
    EXPECT_TRUE(rig.store->entries.empty()) << c.what;
    // A token that could not be kept must not stay valid on the site, so the last request has to
    // be the logout.
    if (c.reason == "keystore") {
      EXPECT_TRUE(rig.site.sent.back().url.ends_with("/logout"));
    }
  }
}

TEST(SignIn, NewerAttemptDuringARequestDropsTheAnswer) {
  Rig rig;
  SignInSite site;
  site.token_answers = {json_answer(200, R"({"data":{"access_token":"qmu_t"}})")};
  // The site's answer is set up before the account exists, so it reaches the account through this
  // pointer. It is filled in before the poll, its only user, runs.
  account::Account* acct_ptr = nullptr;
  rig.site.answer = [&](const net::HttpRequest& r) {
    // Starts a newer attempt while the poll's request is still under way. The approval that comes
    // back then belongs to an outdated attempt and must be neither stored nor shown.
    if (r.url.ends_with("/device/token")) acct_ptr->next_sign_in_attempt();
    return site(r);
  };
  auto acct = rig.make();
  acct_ptr = acct.get();
  ASSERT_TRUE(account::sign_in(*acct));
  rig.threads.at(0)();
  EXPECT_EQ(acct->state(), "waiting");
  EXPECT_TRUE(rig.store->entries.empty());
}

TEST(Account, CancelSignOutAndStatus) {
  Rig rig;
  bool site_up = true;
  // Captured by reference, so the test can take the site down halfway through.
  rig.site.answer = [&](const net::HttpRequest& r) -> std::expected<net::HttpAnswer, std::string> {
    if (!site_up) return std::unexpected("Could not resolve host");
    if (r.url.ends_with("/me"))
      return json_answer(200, R"({"data":{"user":{"email":"a@x.test"}}})");
    return json_answer(204, "");
  };
  auto acct = rig.make();

  // Unknown resolves silently.
  EXPECT_EQ(json::parse(account::status(*acct))["state"], "signed_out");
  // Finding out for the first time that nobody is signed in is no change worth telling the page.
  EXPECT_TRUE(rig.pushes.empty());

  // Cancel with and without a token; no user until the next status.
  EXPECT_EQ(json::parse(account::cancel(*acct))["state"], "signed_out");
  // Entries are keyed by app id and site host. Writing one directly gives the account a token
  // without a sign-in.
  rig.store->entries[{"com.test.app", "site.test"}] = "qmu_t";
  EXPECT_EQ(account::cancel(*acct), account::account_status_json(account::status_of("signed_in")));
  // Unlike cancel, status asks the site who the token belongs to. The answer has no name, which
  // becomes null and not a missing member.
  EXPECT_EQ(json::parse(account::status(*acct))["user"],
            (json{{"email", "a@x.test"}, {"name", nullptr}}));
  EXPECT_EQ(last_push(rig)["user"]["email"], "a@x.test");

  // Sign-out with the site down says so, and forgets the token all the same.
  site_up = false;
  const json out = json::parse(account::sign_out(*acct));
  EXPECT_EQ(out["reason"], "offline_signout");
  EXPECT_EQ(out["message"], account::offline_sign_out_message(*acct));
  EXPECT_FALSE(rig.stored());

  // Without a token the site is never asked.
  const std::size_t sent = rig.site.sent.size();
  // Compared with a plain signed_out status: no reason is given, since there was nothing to
  // revoke.
  EXPECT_EQ(account::sign_out(*acct),
            account::account_status_json(account::status_of("signed_out")));
  EXPECT_EQ(rig.site.sent.size(), sent);

  // A stored value without the prefix is no token.
  rig.store->entries[{"com.test.app", "site.test"}] = "abc";
  EXPECT_EQ(json::parse(account::cancel(*acct))["state"], "signed_out");
}

TEST(Account, OffBuildAnswersAndNeverChanges) {
  Rig rig;
  // The false turns the account feature off. Calls that would start something fail with one fixed
  // text, the others report the state off, and neither kind may reach the site or the page.
  auto acct = rig.make("https://site.test", false);
  EXPECT_EQ(account::sign_in(*acct), std::unexpected(std::string(account::kOffNoSignIn)));
  EXPECT_EQ(account::open_device(*acct), std::unexpected(std::string(account::kOffNoSignIn)));
  EXPECT_EQ(json::parse(account::cancel(*acct))["state"], "off");
  EXPECT_EQ(json::parse(account::sign_out(*acct))["state"], "off");
  EXPECT_EQ(json::parse(account::status(*acct))["state"], "off");
  EXPECT_TRUE(rig.site.sent.empty());
  EXPECT_TRUE(rig.pushes.empty());
}

TEST(Account, OpenDeviceKeepsOnlyCodeCharacters) {
  Rig rig;
  auto acct = rig.make();
  EXPECT_EQ(account::open_device(*acct), std::unexpected(std::string(account::kNoCodeWaiting)));
  account::AccountStatus waiting = account::status_of("waiting");
  acct->store_status(waiting);
  // Waiting alone is not enough: the status must also hold a code.
  EXPECT_EQ(account::open_device(*acct), std::unexpected(std::string(account::kNoCodeWaiting)));
  // The space, the angle brackets, the ampersand and the quote are dropped, while letters of both
  // cases, digits and the hyphen stay. This keeps the code from changing the address it is put
  // into.
  waiting.code = "AB-12 CD<&\"x>";
  acct->store_status(waiting);
  EXPECT_TRUE(account::open_device(*acct));
  EXPECT_EQ(rig.opened.back(), "https://site.test/device?code=AB-12CDx");
}

// This process's threads, as the kernel lists them.
std::size_t thread_count() {
  // The count includes the main thread and any helper threads, so only the difference between two
  // counts means anything.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The real poll thread and clock against a site that keeps saying "pending": the account's end
// (the app quitting mid sign-in) ends its poll with it, so nothing is left to wake on the freed
// account. The site asks for an hour between polls, so no poll can come first however slow the
// machine: the end must wake the poll's sleep, not outlast it.
TEST(SignIn, AnAccountThatGoesTakesItsPollWithIt) {
  // The 120 seconds lie far below the hour of the poll's sleep, so an end that waits the sleep out
  // cannot pass as a slow machine.
  testing_support::HangGuard guard("an account's end waiting out its poll's sleep", 120s);
  Rig rig;
  SignInSite site;
  // The lifetime of 7200 seconds is longer than the interval of 3600, so the deadline cannot end
  // the poll first either.
  site.code_answer = R"({"data":{"device_code":"DEV","user_code":"AB-12","expires_in":7200,)"
                     R"("interval":3600}})";
  site.token_answers = {json_answer(400, R"({"code":"authorization_pending"})")};
  rig.site.answer = std::ref(site);
  // The clock and the thread starter stay real, as they are what is tested. The store, the network
  // and the browser are replaced so that the run touches nothing outside.
  account::Services services = account::system_services();
  services.store = rig.store;
  services.http = rig.site.http();
  services.open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  auto acct = std::make_unique<account::Account>("https://site.test", "com.test.app", "Test App",
                                                 "Test App (box)", true, std::move(services));
  // Taken after the guard is set up, so a thread of its own would already be counted and the one
  // extra below is the poll.
  const std::size_t before = thread_count();
  ASSERT_TRUE(account::sign_in(*acct));
  EXPECT_EQ(thread_count(), before + 1);
  acct.reset();
  // The poll thread has been joined; the kernel lists it until it has finished exiting, a moment
  // later on a busy machine.
  bool gone = false;
  // Waits at least ten seconds in steps of a millisecond before giving up, and stops as soon as
  // the count is back.
  for (int i = 0; i < 10000 && !gone; ++i) {
    gone = thread_count() == before;
    if (!gone) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(rig.site.sent.size(), 1u);  // the code, and no poll
}

}  // namespace
