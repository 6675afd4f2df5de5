// The updater's readers of what a feed server sends, on arbitrary bytes: the feed, a package's
// signature, a public key, a version and a trusted comment must each be read or refused, never
// crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/feed.h"
#include "updates/minisign.h"
#include "updates/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto feed = updates::parse_feed(text)) {
    for (const auto& [target, package] : feed->packages)
      if (package.size == 0 || package.size > updates::kMaxPackageBytes) __builtin_trap();
  }
  (void)updates::parse_minisign_key(text);
  if (auto sig = updates::parse_minisign_signature(text)) {
    const std::array<std::uint8_t, 32> sha{};
    (void)updates::check_trusted_comment(sig->trusted_comment, "1.0.0", "linux-x86_64", sha);
  }
  if (auto version = updates::parse_semver(text)) {
    if (updates::version_differs(text, text)) __builtin_trap();
  }
  return 0;
}
