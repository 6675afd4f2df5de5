/*
 * Turns feed text into a Feed, or into a text naming the first problem found. parse_feed checks
 * the top level and passes each entry of packages to read_package, so one malformed package
 * refuses the whole feed, even if it is meant for another platform. Addresses and signatures are
 * taken as plain strings here, and their contents are left to the code that uses them.
 */
#include "updates/feed.h"

#include <sodium.h>

#include "updates/semver.h"
#include "util/strict_json.h"

namespace updates {
namespace {

using nlohmann::json;

std::unexpected<std::string> bad(std::string text) {
  return std::unexpected(std::move(text));
}

std::expected<Package, std::string> read_package(const std::string& target, const json& v) {
  auto where = "the package for " + target;
  if (!v.is_object()) return bad(where + " is not an object");
  Package p;
  auto url = v.find("url");
  if (url == v.end() || !url->is_string()) return bad(where + " has no url");
  p.url = url->get<std::string>();
  auto size = v.find("size");
  // A negative number, a fraction or a number written as a string fails this test, so the
  // conversion below cannot wrap or round.
  if (size == v.end() || !size->is_number_unsigned()) return bad(where + " has no size");
  p.size = size->get<std::uint64_t>();
  // The upper bound is inclusive: 2147483648 bytes pass and 2147483649 do not.
  if (p.size == 0 || p.size > kMaxPackageBytes) return bad(where + " has a size out of range");
  auto sha = v.find("sha256");
  if (sha == v.end() || !sha->is_string()) return bad(where + " has no sha256");
  const auto& hex = sha->get_ref<const std::string&>();
  std::size_t length = 0;
  const char* end = nullptr;
  // The 32 bytes need exactly 64 digits. Because end is passed, sodium_hex2bin does not treat
  // stopping at a bad character as a failure, so the decoded length has to be compared too: 64
  // characters with a "g" in eleventh place decode to 5 bytes and are refused.
  if (hex.size() != 2 * p.sha256.size() ||
      sodium_hex2bin(p.sha256.data(), p.sha256.size(), hex.data(), hex.size(), nullptr, &length,
                     &end) != 0 ||
      length != p.sha256.size())
    return bad(where + " has a malformed sha256");
  auto sig = v.find("sig");
  if (sig == v.end() || !sig->is_string()) return bad(where + " has no sig");
  p.sig = sig->get<std::string>();
  if (p.sig.size() > kMaxSignatureBytes) return bad(where + " has an oversized sig");
  return p;
}

}  // namespace

std::expected<Feed, std::string> parse_feed(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxFeedBytes) return bad("the feed is too large");
  auto doc = util::parse_strict_json(text, {.max_depth = 8});
  if (!doc || !doc->is_object()) return bad("the feed is not a JSON object");
  Feed feed;
  auto version = doc->find("version");
  // The string test must come before get_ref, which throws on a value of another type.
  if (version == doc->end() || !version->is_string() ||
      !parse_semver(version->get_ref<const std::string&>()))
    return bad("the feed has no semantic version");
  feed.version = version->get<std::string>();
  // Notes may be absent and then stay empty, but notes of another type refuse the feed.
  if (auto notes = doc->find("notes"); notes != doc->end()) {
    if (!notes->is_string()) return bad("the feed's notes are not text");
    feed.notes = notes->get<std::string>();
  }
  auto packages = doc->find("packages");
  if (packages == doc->end() || !packages->is_object()) return bad("the feed has no packages");
  for (const auto& [target, value] : packages->items()) {
    auto package = read_package(target, value);
    if (!package) return std::unexpected(std::move(package.error()));
    feed.packages.emplace(target, std::move(*package));
  }
  return feed;
}

// Fixed when the program is compiled, not read from the machine: a 32-bit x86 build on a 64-bit
// system still asks for "linux-i686".
std::string_view this_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

}  // namespace updates
