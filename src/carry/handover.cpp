/*
 * Passes text between the reader pages and the hub through one locked map, and records how a
 * carry-over ended. A reader's data lies under the plain slug and the grants path under a prefixed
 * key, so both can wait for one app. Progress has its own mutex, and no method here holds both.
 */
#include "carry/handover.h"

#include <mutex>

#include "carry/plan.h"

namespace carry {

std::string reader_label(std::string_view slug) {
  return std::string(kReaderLabelPrefix) + std::string(slug);
}

void put_data(Carry& carry, const std::string& slug, std::string data) {
  std::lock_guard lock(carry.carried_mutex);
  carry.carried[slug] = std::move(data);
}

namespace {

std::optional<std::string> take_entry(Carry& carry, const std::string& key) {
  std::lock_guard lock(carry.carried_mutex);
  // Finding and removing under one lock means two callers cannot both get the same entry.
  auto node = carry.carried.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace

std::optional<std::string> take_data(Carry& carry, const std::string& slug) {
  return take_entry(carry, slug);
}

std::optional<std::string> take_grants_path(Carry& carry, const std::string& slug) {
  return take_entry(carry, std::string(kGrantsKeyPrefix) + slug);
}

void record_completion(Carry& carry, const std::string& slug, bool ok, std::size_t grants,
                       nlohmann::json page_result) {
  std::lock_guard lock(carry.progress_mutex);
  Record& record = record_of(carry.progress, slug);
  // With ok false the app stays due at later starts until its tries run out.
  record.done = ok;
  // "grants" before "page": written in this order whatever the names.
  record.result = nlohmann::json::object();
  record.result["grants"] = grants;
  record.result["page"] = std::move(page_result);
  write_carry_progress(carry);
}

}  // namespace carry
