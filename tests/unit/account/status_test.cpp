/*
 * Feeds host name sources, tokens and account statuses to the account code and compares the
 * resulting text exactly. The host cases go through lambdas that stand in for the environment and
 * the file, so the result does not depend on the machine running the tests. The status cases start
 * from a bare state, fill in a few members and compare the whole JSON string, which fixes the key
 * order and the nulls. The last test goes one step further: it runs the generated script and
 * compares the calls that were logged.
 */
#include <gtest/gtest.h>

#include <map>

#include "../../support/page_script.h"
#include "account/client_name.h"
#include "account/credentials.h"
#include "account/status.h"

namespace {

using account::AccountStatus;

// A variable missing from env is unset, which differs from one present with an empty value; a file
// without a value gives no text at all.
struct HostCase {
  std::map<std::string, std::string> env;
  std::optional<std::string> file;
  std::string client;
};

// The first row keeps letters and the dot and loses blanks, underscore and exclamation mark,
// giving my.hostname; the file is not consulted because HOSTNAME is set. COMPUTERNAME wins over
// HOSTNAME. A name of 50 letters is cut to 40, and when the filter leaves nothing the brackets go
// too.
const HostCase kHostCases[] = {
    {{{"HOSTNAME", "  my.host_name! \n"}}, "other", "App (my.hostname)"},
    {{{"COMPUTERNAME", "pc-1"}, {"HOSTNAME", "box"}}, std::nullopt, "App (pc-1)"},
    // Set but empty counts as it is: no fall-through to the next source.
    {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "file", "App"},
    // Not UTF-8: the next source.
    {{{"COMPUTERNAME", "\xFF\xFE"}, {"HOSTNAME", "box"}}, std::nullopt, "App (box)"},
    {{}, "from-file\n", "App (from-file)"},
    {{}, "\xC0\xAF", "App"},
    {{}, std::nullopt, "App"},
    {{{"HOSTNAME", "!!! ___ ***"}}, std::nullopt, "App"},
    {{{"HOSTNAME", std::string(50, 'a')}}, std::nullopt, "App (" + std::string(40, 'a') + ")"},
    {{{"HOSTNAME", "\xC3\xA9t\xC3\xA9-1"}}, std::nullopt, "App (t-1)"},
};

TEST(ClientName, FollowsTheSourcesAndTheFilter) {
  for (const auto& c : kHostCases) {
    account::HostNameSources sources{
        .env = [&](const char* name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        .hostname_file = [&] { return c.file; },
    };
    EXPECT_EQ(account::client_name("App", account::host_name(sources)), c.client) << c.client;
  }
}

// The prefix alone is enough, but it must stand at the very start and in lower case.
TEST(Token, NeedsThePrefix) {
  EXPECT_TRUE(account::is_user_token("qmu_"));
  EXPECT_TRUE(account::is_user_token("qmu_abc"));
  EXPECT_FALSE(account::is_user_token("qmu"));
  EXPECT_FALSE(account::is_user_token(""));
  EXPECT_FALSE(account::is_user_token("QMU_abc"));
  EXPECT_FALSE(account::is_user_token("xqmu_abc"));
}

TEST(StatusJson, SevenKeysInTheirOrder) {
  EXPECT_EQ(account::account_status_json(account::status_of("signed_in")),
            R"({"state":"signed_in","user":null,"code":null,"verificationUri":null,)"
            R"("expiresAt":null,"reason":null,"message":null})");

  AccountStatus waiting = account::status_of("waiting");
  waiting.code = "AB-12";
  waiting.verification_uri = "https://site.test/device";
  waiting.expires_at = 1'700'000'600;
  EXPECT_EQ(account::account_status_json(waiting),
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":)"
            R"("https://site.test/device","expiresAt":1700000600,"reason":null,"message":null})");

  AccountStatus in = account::status_of("signed_in");
  // The name is given before the email but comes out after it, because nlohmann::json sorts object
  // members by key.
  in.user = nlohmann::json{{"name", "Ana \"A\" <b>"}, {"email", nullptr}};
  EXPECT_EQ(account::account_status_json(in),
            R"({"state":"signed_in","user":{"email":null,"name":"Ana \"A\" <b>"},"code":null,)"
            R"("verificationUri":null,"expiresAt":null,"reason":null,"message":null})");

  EXPECT_EQ(account::account_status_json(account::signed_out_status("error", "No.")),
            R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,)"
            R"("expiresAt":null,"reason":"error","message":"No."})");
}

// The script run in a page: the hook gets the status as the page reads it, and a page without
// the hook is left alone (nothing called, nothing thrown).
TEST(StatusJson, PushScriptCallsTheHookOnlyWhenDefined) {
  AccountStatus in = account::status_of("signed_in");
  // These characters are awkward inside a script: the closing tag would end an inline script
  // element, U+2028 counts as a line break in older JavaScript, and the quotes could end a string
  // literal.
  in.user = nlohmann::json{{"name", "Ana </script>\u2028\"'"}, {"email", nullptr}};
  const std::string script = account::account_status_script(in);
  const auto hooked = testing_support::run_page_script(script, "__qmDesktopAccount", true);
  ASSERT_TRUE(hooked) << hooked.error();
  EXPECT_EQ(*hooked,
            nlohmann::json::parse(R"([{"hook":[{"state":"signed_in",)"
                                  R"("user":{"email":null,"name":"Ana </script>\u2028\"'"},)"
                                  R"("code":null,"verificationUri":null,"expiresAt":null,)"
                                  R"("reason":null,"message":null}]}])"));
  const auto alone = testing_support::run_page_script(script, "__qmDesktopAccount", false);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(*alone, nlohmann::json::array());
}

}  // namespace
