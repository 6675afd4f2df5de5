/*
 * Keeps two maps under separate locks: the paths waiting for a window, by its label, and the
 * latest place of an app, by its slug. Paths are handed over once and removed, while places stay
 * until a newer one overwrites them.
 */
#include "windows/suite.h"

#include "util/atomic_file.h"

namespace windows {

Suite::Suite(std::filesystem::path root, std::optional<std::filesystem::path> places_path,
             Places places, bool suite)
    : root(std::move(root)),
      places_path(std::move(places_path)),
      suite(suite),
      places_(std::move(places)) {}

void Suite::queue_paths(const std::string& label, std::vector<std::string> paths) {
  const std::lock_guard lock(pending_paths_mutex_);
  // A second call for the same label replaces the waiting paths; it does not add to them.
  pending_paths_[label] = std::move(paths);
}

std::optional<std::vector<std::string>> Suite::take_paths(std::string_view label) {
  const std::lock_guard lock(pending_paths_mutex_);
  auto it = pending_paths_.find(label);
  if (it == pending_paths_.end()) return std::nullopt;
  auto paths = std::move(it->second);
  pending_paths_.erase(it);
  return paths;
}

std::optional<Place> Suite::saved_place(std::string_view slug) const {
  const std::lock_guard lock(places_mutex_);
  auto it = places_.find(slug);
  if (it == places_.end()) return std::nullopt;
  // Returned as a copy, so the caller holds nothing that another thread could change after the
  // lock is released.
  return it->second;
}

void Suite::remember_place(const std::string& slug, const Place& place) {
  const std::lock_guard lock(places_mutex_);
  places_[slug] = place;
}

void Suite::store_place(const std::string& slug, const Place& place) {
  // The write happens under the lock so the file always holds one whole map.
  const std::lock_guard lock(places_mutex_);
  places_[slug] = place;
  if (places_path) util::write_state_file(*places_path, places_json_text(places_));
}

}  // namespace windows
