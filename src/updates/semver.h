#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// A semantic version, MAJOR.MINOR.PATCH with an optional "-" pre-release and "+" build metadata.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  bool operator==(const SemVer&) const = default;
};

// None unless the text is a semantic version: numbers without leading zeros, dot-separated
// identifiers of ASCII letters, digits and "-", no numeric pre-release identifier with a leading
// zero.
std::optional<SemVer> parse_semver(std::string_view text);

// Whether an offered version is an update: true unless both are the same version in major, minor,
// patch, pre-release and build metadata. A lower offered version is an update too, so a release
// can be withdrawn. Texts that are not semantic versions differ unless they are the same text.
bool version_differs(std::string_view running, std::string_view offered);

}  // namespace updates
