#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace windows {

// The suite's windows: where the site lives, where places are saved and the app-window counter.
// Open windows themselves are the window registry's; this keeps no list of them.
struct Suite {
  Suite(std::filesystem::path site_root, std::optional<std::filesystem::path> places_path,
        bool suite)
      : site_root(std::move(site_root)), places_path(std::move(places_path)), suite(suite) {}

  const std::filesystem::path site_root;
  const std::optional<std::filesystem::path> places_path;
  std::atomic<std::uint32_t> app_counter{1};
  const bool suite;
};

}  // namespace windows
