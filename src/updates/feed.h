#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace updates {

// Bounds on what a feed may say, checked before anything is fetched or allocated.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{2} << 30;
inline constexpr std::size_t kMaxSignatureBytes = 4096;

using Sha256 = std::array<std::uint8_t, 32>;

// One installable package: where it is, how long it is, its SHA-256 and its detached minisign
// signature (the whole .minisig file as text).
struct Package {
  std::string url;
  std::uint64_t size = 0;
  Sha256 sha256{};
  std::string sig;
};

// The update feed: {"version", "notes", "packages": {<target>: {"url", "size", "sha256", "sig"}}}.
struct Feed {
  std::string version;
  std::string notes;
  std::map<std::string, Package, std::less<>> packages;
};

// Reads a feed strictly (one JSON object, no member twice, nothing after it). Unknown members are
// skipped so that later feeds can say more. The error says what is wrong, for "network: " texts.
std::expected<Feed, std::string> parse_feed(std::string_view text);

// The package name of this build's platform, e.g. "linux-x86_64".
std::string_view this_target();

}  // namespace updates
