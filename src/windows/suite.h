#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/places.h"

namespace windows {

// The suite's windows: where the site lives, the saved place of each app, the paths waiting for
// each app window and the app-window counter. Open windows themselves are the window registry's;
// this keeps no list of them. Shared by the event-loop thread and command tasks; each map has its
// own lock and no operation holds both.
class Suite {
 public:
  Suite(std::filesystem::path root, std::optional<std::filesystem::path> places_path, Places places,
        bool suite);
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  // The number of the next app window: 1, 2, 3 ... across all apps. Never given twice.
  std::uint32_t take_app_number() { return next_app_number_.fetch_add(1); }

  // Paths an app window is opened with, waiting for its first qm_launch_files.
  void queue_paths(const std::string& label, std::vector<std::string> paths);
  // The window's waiting paths, removed; none when nothing waits.
  std::optional<std::vector<std::string>> take_paths(std::string_view label);

  std::optional<Place> saved_place(std::string_view slug) const;
  // Follows a move or resize: memory only.
  void remember_place(const std::string& slug, const Place& place);
  // Records the place and rewrites places.json (a failed write is dropped: memory stays right).
  void store_place(const std::string& slug, const Place& place);

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> places_path;
  const bool suite;

 private:
  std::atomic<std::uint32_t> next_app_number_{1};
  std::mutex pending_paths_mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> pending_paths_;
  mutable std::mutex places_mutex_;
  Places places_;
};

}  // namespace windows
