/*
 * Takes an update check through its steps in a fixed order: settings, feed, version, consent,
 * install and restart. Each step can end the check, either with an Outcome or with an error text,
 * and nothing beyond the feed is downloaded until the person agrees. Failures from the feed's
 * download onwards go through fail, which puts the stage in front of the text.
 */
#include "updates/check.h"

#include "updates/feed.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "util/url.h"

namespace updates {
namespace {

std::unexpected<std::string> fail(std::string_view code, std::string_view text) {
  return std::unexpected(std::string(code) + ": " + std::string(text));
}

}  // namespace

// There is no default case, so a compiler can warn when an Outcome is added without a text; the
// return after the switch serves only values outside the enum.
std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::off:
      return "off";
    case Outcome::busy:
      return "busy";
    case Outcome::current:
      return "current";
    case Outcome::declined:
      return "declined";
    case Outcome::installed:
      return "installed";
  }
  return "off";
}

std::string no_update_text(const CheckEnv& env) {
  return env.product_name + " " + env.running_version + " is the newest version.";
}

std::string update_question_text(const CheckEnv& env, std::string_view offered) {
  return env.product_name + " " + std::string(offered) + " is available (you have " +
         env.running_version + ").\n\nInstall it now? " + env.product_name +
         " closes and opens again; save your work first.";
}

std::expected<Outcome, std::string> run_update_check(Updates& updates, const CheckEnv& env,
                                                     bool interactive) {
  if (!updates.endpoint()) return Outcome::off;
  // The slot stays in this local until the function returns, so it is held through the question
  // and the install as well. A caller that gets none is told busy instead of waiting.
  auto slot = updates.begin_check();
  if (!slot) return Outcome::busy;

  const std::string& endpoint = *updates.endpoint();
  if (auto url = util::parse_url(endpoint); !url || !url->has_host || url->host.empty())
    return std::unexpected(std::string("bad feed address"));
  // Parsed before the fetch, so an unusable key ends the check without any network traffic.
  auto key = parse_minisign_key(updates.public_key());
  if (!key) return std::unexpected(std::move(key.error()));

  auto body = fetch_text(env.fetch, endpoint, kMaxFeedBytes);
  if (!body) return fail("network", body.error());
  auto feed = parse_feed(*body);
  if (!feed) return fail("network", feed.error());

  // Only this notice depends on interactive; the install question further down is asked either
  // way.
  if (!version_differs(env.running_version, feed->version)) {
    if (interactive && env.questions) env.questions->tell_current(no_update_text(env));
    return Outcome::current;
  }
  // Looked up before the question, so nobody is asked to install a version that has no package for
  // their platform.
  auto package = feed->packages.find(env.target);
  if (package == feed->packages.end())
    return fail("network", "the feed has no package for " + env.target);

  // Having nobody to ask counts as a no: with questions null, nothing is installed.
  if (!env.questions || !env.questions->ask_install(update_question_text(env, feed->version)))
    return Outcome::declined;

  auto target = install_target(env.appimage ? env.appimage->c_str() : nullptr);
  if (!target) return fail("install", target.error());
  PackageCheck check{package->second, *key, feed->version, env.target};
  if (auto installed = download_and_install(env.fetch, check, *target); !installed)
    return fail("install", installed.error());
  // The file on disk has already been replaced here, so a failed restart leaves the new version
  // installed while the old one keeps running.
  if (auto restarted = env.restart ? env.restart(*target)
                                   : std::expected<void, std::string>(
                                         std::unexpected(std::string("no way to restart")));
      !restarted)
    return fail("install", "the new version could not start: " + restarted.error());
  return Outcome::installed;
}

}  // namespace updates
