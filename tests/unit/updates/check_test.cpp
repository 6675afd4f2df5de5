/*
 * Runs the whole update path against a local HTTPS server: fetch the feed, compare versions, ask
 * the user, download, verify, replace the program file, request a restart. The fixture keeps a
 * fake installed program, signs releases with throwaway keys, and publishes feed and package so
 * that a test can spoil one detail. Questions are answered from a script and restarts are merely
 * recorded, so the tests can see how far a check got. Most failures must leave the installed file,
 * its mode and its folder exactly as they were.
 */
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "../../support/feed_server.h"
#include "../../support/scripted_update_questions.h"
#include "../../support/text_files.h"
#include "error_of.h"
#include "updates/check.h"
#include "updates/feed.h"
#include "updates/fetch.h"
#include "updates/install.h"
#include "updates/replies.h"
#include "updates/startup.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FeedServer;
using testing_support::ReleaseKey;
using testing_support::ScriptedQuestions;
using testing_support::ServedReply;
using updates::Outcome;

// A release as the tests publish it; each field can be bent to make one kind of bad release.
struct Release {
  std::string version = "0.5.0";
  // Left empty, publish fills in a default package of some 3000 bytes.
  std::string package;
  std::optional<std::string> served;       // bytes served instead of the package's
  std::optional<std::uint64_t> feed_size;  // size claimed by the feed
  std::optional<std::string> feed_sha;     // sha256 claimed by the feed
  std::optional<std::string> comment;      // the signature's trusted comment
  bool other_key = false;
  // Applied to the finished signature text, so it can damage what was validly signed.
  std::function<std::string(std::string)> bend_sig;
  ServedReply reply;  // how the package is served (its body is filled in)
};

// Keys are made once for the suite and shared; folder, server, script and restart list are new for
// each test. The environment holds a pointer to the script and a callback bound to the fixture, so
// it must not be used after the test object is gone.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library must be initialised before its functions are used. A negative result is a
    // failure, while 1 means it had been initialised already.
    ASSERT_GE(sodium_init(), 0);
    keys_folder_ =
        new fs::path(fs::temp_directory_path() / ("qm-update-keys-" + std::to_string(::getpid())));
    key_ = new testing_support::ReleaseKey(*keys_folder_ / "release");
    other_key_ = new testing_support::ReleaseKey(*keys_folder_ / "other");
  }
  static void TearDownTestSuite() {
    // The folder is removed while its path object still exists; the pointers are freed afterwards.
    fs::remove_all(*keys_folder_);
    delete key_;
    delete other_key_;
    delete keys_folder_;
  }

  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("qm-update-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The program gets a folder to itself, so a download left beside it shows up as a second
    // entry.
    fs::create_directories(folder_ / "install");
    target_ = folder_ / "install" / "Orvane.AppImage";
    testing_support::write_text(target_, kOld);
    fs::permissions(target_, fs::perms(0755));
    env_.product_name = "quillmar-orvane";
    env_.running_version = "0.4.0";
    env_.target = std::string(updates::this_target());
    // The server's certificate is accepted through this file; the system's own authorities do not
    // know it.
    env_.fetch.ca_file = server_.ca_file();
    env_.appimage = target_.string();
    env_.questions = &questions_;
    // Records the program to be started and reports success, so the test process itself keeps
    // running.
    env_.restart = [this](const fs::path& program) {
      restarts_.push_back(program);
      return std::expected<void, std::string>();
    };
  }
  void TearDown() override { fs::remove_all(folder_); }

  updates::Updates feed_settings(const std::string& pubkey) {
    // The automatic flag is false, yet both the direct and the startup checks below run with these
    // settings: neither call depends on it.
    return updates::Updates(updates::UpdateConfig{server_.url("/feed.json"), false, pubkey},
                            std::nullopt, std::nullopt);
  }

  // Signs and serves one release, replacing the one served before. Hash and size are taken from
  // the real package first; the overrides then change what the feed claims, what the signature
  // says or what is sent, each on its own, so a test can make exactly one of them disagree.
  void publish(Release r) {
    if (r.package.empty()) r.package = "new program " + std::string(3000, 'x');
    std::string sha = testing_support::sha256_hex(r.package);
    auto file = folder_ / "package";
    testing_support::write_text(file, r.package);
    const ReleaseKey& key = r.other_key ? *other_key_ : *key_;
    std::string sig =
        key.sign(file, r.comment.value_or("version:" + r.version + " target:" + env_.target +
                                          " sha256:" + r.feed_sha.value_or(sha)));
    if (r.bend_sig) sig = r.bend_sig(sig);
    ServedReply reply = r.reply;
    // Only the bytes sent change here; the size, hash and signature still describe the original
    // package.
    reply.body = r.served.value_or(r.package);
    server_.put("/package", reply);
    server_.put("/feed.json",
                {200, testing_support::feed_json(r.version, env_.target, server_.url("/package"),
                                                 r.feed_size.value_or(r.package.size()),
                                                 r.feed_sha.value_or(sha), sig)});
  }

  // Builds new settings for every call. The flag says whether someone is waiting for the answer:
  // it decides whether an up-to-date result is shown.
  std::expected<Outcome, std::string> check(bool interactive = true) {
    auto up = feed_settings(key_->public_key());
    return updates::run_update_check(up, env_, interactive);
  }

  // Compares content, mode and the number of entries in the install folder, so a half-finished
  // download fails the test even when the program file is intact.
  void expect_untouched() {
    EXPECT_EQ(testing_support::read_text(target_), kOld);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "install"), fs::directory_iterator()),
              1)
        << "a download was left behind";
    EXPECT_TRUE(restarts_.empty());
  }

  static constexpr std::string_view kOld = "old program";
  static fs::path* keys_folder_;
  static testing_support::ReleaseKey* key_;
  static testing_support::ReleaseKey* other_key_;
  FeedServer server_;
  fs::path folder_;
  fs::path target_;
  ScriptedQuestions questions_;
  std::vector<fs::path> restarts_;
  updates::CheckEnv env_;
};

fs::path* UpdateCheck::keys_folder_;
testing_support::ReleaseKey* UpdateCheck::key_;
testing_support::ReleaseKey* UpdateCheck::other_key_;

TEST_F(UpdateCheck, AValidUpdateReplacesTheProgramAndAsksForARestart) {
  publish({.package = "the new program"});
  // The old file's narrower mode is not carried over: the new program has 0755 afterwards.
  fs::permissions(target_, fs::perms(0700));
  EXPECT_EQ(check(), Outcome::installed);
  EXPECT_EQ(testing_support::read_text(target_), "the new program");
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "install"), fs::directory_iterator()),
            1);
  EXPECT_EQ(restarts_, std::vector<fs::path>{target_});
  EXPECT_EQ(questions_.asked,
            std::vector<std::string>{"quillmar-orvane 0.5.0 is available (you have 0.4.0).\n\n"
                                     "Install it now? quillmar-orvane closes and opens again; save "
                                     "your work first."});
}

TEST_F(UpdateCheck, ABadReleaseLeavesTheProgramAsItWas) {
  struct Bad {
    std::string_view name;
    Release release;
    std::string_view error;
  };
  const std::string package = "the new program " + std::string(200000, 'p');
  std::string flipped = package;
  // Changes one bit and keeps the length, so the size check passes and the hash has to catch it.
  flipped[1000] ^= 1;
  // Each row bends one thing, and its error tells which check caught it. The package is 200016
  // bytes long, well over the 5000 after which the truncated row cuts the transfer.
  const Bad cases[] = {
      {"flipped byte",
       {.package = package, .served = flipped},
       "install: the package's SHA-256 does not match the feed"},
      {"another key",
       {.package = package, .other_key = true},
       "install: the package is signed with another key"},
      {"signed for another version",
       {.package = package,
        .comment = "version:0.5.1 target:" + env_.target +
                   " sha256:" + testing_support::sha256_hex(package)},
       "install: the signature is for another version"},
      {"signed for another target",
       {.package = package,
        .comment = "version:0.5.0 target:other sha256:" + testing_support::sha256_hex(package)},
       "install: the signature is for another target"},
      {"signed for another file",
       {.package = package,
        .comment = "version:0.5.0 target:" + env_.target +
                   " sha256:" + testing_support::sha256_hex("other")},
       "install: the signature is for another sha256"},
      {"feed claims more bytes",
       {.package = package, .feed_size = package.size() + 1},
       "install: the package's size does not match the feed"},
      {"feed claims another hash",
       {.package = package, .feed_sha = testing_support::sha256_hex("other")},
       "install: the package's SHA-256 does not match the feed"},
      {"truncated",
       {.package = package, .reply = {.cut_after = 5000}},
       "install: download failed: "},
      {"oversized, announced",
       {.package = package, .served = package + "more"},
       "install: download failed: the download is larger than announced"},
      {"oversized, not announced",
       {.package = package, .served = package + "more", .reply = {.close_delimited = true}},
       "install: download failed: the download is larger than announced"},
      {"bad base64",
       {.package = package,
        .bend_sig =
            [](std::string sig) {
              // The first line is a comment and the base64 text follows it. Ten past the line
              // break is the tenth character of that text, and an asterisk is not in the base64
              // alphabet.
              sig[sig.find('\n') + 10] = '*';
              return sig;
            }},
       "install: the signature is not valid base64 of the right length"},
      {"comment changed after signing",
       {.package = package,
        .bend_sig =
            [](std::string sig) {
              // The searched text is 18 characters long with its line break, so the insertion
              // lands at the start of the comment's content. Version, target and hash can still be
              // read there, but the signature over the comment no longer fits.
              return sig.insert(sig.find("\ntrusted comment: ") + 18, "timestamp:1 ");
            }},
       "install: the signature's trusted comment does not verify"},
      {"package missing",
       {.package = package, .reply = {.status = 404}},
       "install: download failed: the server answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    auto got = check();
    ASSERT_FALSE(got);
    // Just the beginning is compared, because the truncated row ends in a message from the
    // transfer that the table leaves open.
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    // Checked after every row, so damage is reported under the release that caused it and the next
    // row starts from the old program.
    expect_untouched();
  }
}

TEST_F(UpdateCheck, TheRunningVersionIsCurrentAndOnlyAPageHearsSo) {
  publish({.version = "0.4.0"});
  // The same result twice: a check nobody waits for stays silent, an interactive one tells the
  // user.
  EXPECT_EQ(check(false), Outcome::current);
  EXPECT_TRUE(questions_.told.empty());
  EXPECT_EQ(check(true), Outcome::current);
  EXPECT_EQ(questions_.told,
            std::vector<std::string>{"quillmar-orvane 0.4.0 is the newest version."});
  EXPECT_TRUE(questions_.asked.empty());
  expect_untouched();
}

TEST_F(UpdateCheck, ALowerVersionIsOfferedAndMayBeDeclined) {
  // A version is offered because it differs from the running one, not because it is higher, so a
  // feed can also lead back to an older release. The user is told both numbers.
  publish({.version = "0.3.9"});
  questions_.answer = false;
  EXPECT_EQ(check(false), Outcome::declined);
  ASSERT_EQ(questions_.asked.size(), 1u);
  EXPECT_TRUE(
      questions_.asked[0].starts_with("quillmar-orvane 0.3.9 is available (you have 0.4.0)"));
  expect_untouched();
}

TEST_F(UpdateCheck, AFeedThatCannotBeReadIsANetworkError) {
  struct Case {
    std::string_view name;
    ServedReply feed;
    std::string_view error;
  };
  // A malformed entry for another platform spoils the whole feed, while a well-formed one is
  // accepted and the search for this platform then fails. The last row is one byte over the limit.
  const Case cases[] = {
      {"missing", {404, "gone"}, "network: the server answered 404"},
      {"not JSON", {200, "<html>"}, "network: the feed is not a JSON object"},
      {"no package for us",
       {200, R"({"version": "0.5.0", "packages": {"other": {}}})"},
       "network: the package for other has no url"},
      {"another platform only",
       {200, R"({"version": "0.5.0", "packages": {"other": {"url": "https://x/p", "size": 1, )"
             R"("sha256": "0000000000000000000000000000000000000000000000000000000000000000", )"
             R"("sig": "s"}}})"},
       "network: the feed has no package for "},
      {"too large",
       {200, std::string(updates::kMaxFeedBytes + 1, ' ')},
       "network: the download is larger than announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.put("/feed.json", c.feed);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
  // All of these fail while the feed is being read, before there is anything to offer.
  EXPECT_TRUE(questions_.asked.empty());
  expect_untouched();
}

TEST_F(UpdateCheck, CertificatesAreCheckedAndOnlyHttpsIsFetched) {
  publish({});
  env_.fetch = {};  // the system's authorities do not know the test server
  auto got = check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("network: ")) << got.error();
  // A redirect may not leave https, not even to this machine.
  server_.put("/moved", {302, "", {}, false, {}, "Location: http://127.0.0.1:1/feed.json\r\n"});
  // The counterpart that must work: it shows that redirects are followed, so the refusal of the
  // other one is due to its scheme.
  server_.put("/moved-ok",
              {302, "", {}, false, {}, "Location: " + server_.url("/feed.json") + "\r\n"});
  updates::FetchPolicy trusted{.ca_file = server_.ca_file().string()};
  EXPECT_TRUE(updates::fetch_text(trusted, server_.url("/moved-ok"), 100000));
  auto downgraded = updates::fetch_text(trusted, server_.url("/moved"), 100000);
  ASSERT_FALSE(downgraded);
  // The exact wording is left open; it has to mention the scheme.
  EXPECT_NE(downgraded.error().find("http"), std::string::npos) << downgraded.error();
  EXPECT_EQ(error_of(updates::fetch_text({}, "http://127.0.0.1:1/feed.json", 100), ""),
            "only https addresses are fetched");
  EXPECT_EQ(error_of(updates::fetch_text({}, "file:///etc/passwd", 100), ""),
            "only https addresses are fetched");
  // The loopback exception covers this machine alone: with it set, plain http to another host is
  // still refused.
  EXPECT_EQ(
      error_of(updates::fetch_text({.allow_loopback_http = true}, "http://example.com/f", 100)),
      "only https addresses are fetched");
}

TEST_F(UpdateCheck, OffBusyAndTheSettingsErrors) {
  // A plain http address does not count as a feed, so the check ends as off and not as an error.
  updates::Updates no_feed(updates::UpdateConfig{"http://x", true, "k"}, std::nullopt,
                           std::nullopt);
  EXPECT_EQ(updates::run_update_check(no_feed, env_, true), Outcome::off);

  auto bad_key = feed_settings("not a key");
  EXPECT_EQ(error_of(updates::run_update_check(bad_key, env_, true), ""),
            "the public key is not valid base64 of the right length");
  // This address passes the https and key rules, so the check starts, but it has no host and fails
  // as an address.
  updates::Updates bad_address(updates::UpdateConfig{"https://", false, key_->public_key()},
                               std::nullopt, std::nullopt);
  EXPECT_EQ(error_of(updates::run_update_check(bad_address, env_, true), ""), "bad feed address");

  publish({});
  questions_.answer = false;
  // Keeps the first check waiting in its question. The answer is set before the thread starts, so
  // the two threads do not race for it.
  questions_.hold();
  auto up = feed_settings(key_->public_key());
  auto first =
      std::async(std::launch::async, [&] { return updates::run_update_check(up, env_, true); });
  // Without this wait the second check could start first, and the result would depend on timing.
  questions_.wait_until_asked();
  // Both calls share the same settings object. The second returns at once instead of queuing
  // behind the open question.
  EXPECT_EQ(updates::run_update_check(up, env_, false), Outcome::busy);
  questions_.release();
  EXPECT_EQ(first.get(), Outcome::declined);
  // The slot is free again once the first check has ended.
  EXPECT_EQ(updates::run_update_check(up, env_, false), Outcome::declined);
}

TEST_F(UpdateCheck, ACopyThatCannotReplaceItselfSaysSoAfterTheQuestion) {
  publish({});
  // In turn: unset, empty, a relative path, a system program, a folder and a missing file. The
  // release is valid each time, so the error comes from the install step alone.
  for (std::optional<std::string> appimage :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/Orvane.AppImage"),
        std::optional<std::string>("/usr/bin/true"),
        std::optional<std::string>((folder_ / "install").string()),
        std::optional<std::string>((folder_ / "install" / "missing").string())}) {
    env_.appimage = appimage;
    EXPECT_EQ(error_of(check()), "install: this copy cannot update itself")
        << appimage.value_or("(none)");
  }
  // A link is refused even though it leads to the real program file.
  fs::create_symlink(target_, folder_ / "install" / "link");
  env_.appimage = (folder_ / "install" / "link").string();
  EXPECT_EQ(error_of(check()), "install: this copy cannot update itself");
  // The link has to go before the last check, which expects a single entry in the folder.
  fs::remove(folder_ / "install" / "link");
  expect_untouched();
}

TEST_F(UpdateCheck, TheStartupCheckShowsNothingWithoutAnUpdateAndAsksWhenThereIsOne) {
  // A copy of the environment as it is now. Its pointer still leads to the same script, so the
  // questions asked can be read from the fixture.
  auto env = std::make_shared<const updates::CheckEnv>(env_);
  auto up = feed_settings(key_->public_key());
  // Uses a new context and pool for every run, because a context that has run out of work stays
  // stopped and a joined pool takes no more.
  auto run_startup_check = [&] {
    boost::asio::io_context runtime;
    boost::asio::thread_pool pool(1);
    updates::startup_update_check(runtime, pool, up, env, std::chrono::milliseconds(0));
    runtime.run();  // returns once the timer has handed the check to the pool
    // Waits for the check itself to end. Only then can the script be read without racing the
    // pool's thread.
    pool.join();
  };
  publish({.version = "0.4.0"});
  run_startup_check();
  EXPECT_TRUE(questions_.told.empty());
  EXPECT_TRUE(questions_.asked.empty());

  publish({.version = "0.5.0"});
  questions_.answer = false;
  run_startup_check();
  EXPECT_EQ(questions_.asked.size(), 1u);
  expect_untouched();
}

TEST(CheckReply, OutcomesAreJsonStringsAndAnInstallIsNotAnswered) {
  using R = std::expected<Outcome, std::string>;
  // The reply has two layers: the outer one is empty when nothing is to be answered, the inner one
  // holds either the JSON text or an error. This flattens both into one string to compare.
  auto text = [](const R& result) -> std::string {
    auto reply = updates::check_reply(result);
    if (!reply) return "(no answer)";
    return *reply ? **reply : "error " + reply->error();
  };
  // The quotes belong to the answer, which is a JSON string and not a bare word.
  EXPECT_EQ(text(Outcome::current), "\"current\"");
  EXPECT_EQ(text(Outcome::declined), "\"declined\"");
  EXPECT_EQ(text(Outcome::off), "\"off\"");
  EXPECT_EQ(text(Outcome::busy), "\"busy\"");
  EXPECT_EQ(text(std::unexpected("network: x")), "error network: x");
  EXPECT_EQ(text(Outcome::installed), "(no answer)");
}

}  // namespace
