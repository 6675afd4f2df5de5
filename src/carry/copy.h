#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace carry {

// Names never copied from an older profile, at any depth: caches, crash reports, service-worker
// stores and the lock files of a running profile. The web storage lies outside them.
inline constexpr std::array<std::string_view, 19> kSkippedNames = {
    "WebKitCache",    "CacheStorage",      "mediakeys",
    "Cache",          "Code Cache",        "GPUCache",
    "GrShaderCache",  "ShaderCache",       "GraphiteDawnCache",
    "DawnCache",      "DawnGraphiteCache", "DawnWebGPUCache",
    "Crashpad",       "Service Worker",    "component_crx_cache",
    "BrowserMetrics", "lockfile",          "SingletonLock",
    "LOCK",
};

// The most file content one profile's copy may hold.
inline constexpr std::uint64_t kCopyCap = 2ull * 1024 * 1024 * 1024;
inline constexpr std::string_view kTooBigText = "too_big";

// Copies the older profile `source` into `target` (created with mode 0700, its missing parents
// as usual): folders and regular files only, skipped names left out, file contents counted into
// `total`, which may not pass `cap`. Source entries are opened without following links and every
// copy is made inside `target`. Gives the failure's text; what was copied so far remains.
std::expected<void, std::string> copy_profile_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& target,
                                                   std::uint64_t& total,
                                                   std::uint64_t cap = kCopyCap);

}  // namespace carry
