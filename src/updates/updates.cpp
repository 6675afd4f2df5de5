/*
 * Keeps the update settings and the one-check-at-a-time flag, and converts the person's choice to
 * and from JSON. The feed and the default are set at construction and have no setter, so they are
 * read without a lock, while the choice and the busy flag change under their mutexes. begin_check
 * hands out a slot whose destructor clears the flag.
 */
#include "updates/updates.h"

#include <algorithm>

#include "util/atomic_file.h"
#include "util/strict_json.h"

namespace updates {
namespace {

// Also true for an empty string, so a missing key counts as blank.
bool is_blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

CheckSlot::~CheckSlot() {
  // A moved-from slot has no owner, so only the last holder frees the updater.
  if (owner_) owner_->finish_check();
}

Updates::Updates(const std::optional<UpdateConfig>& config,
                 std::optional<std::filesystem::path> choice_file, std::optional<bool> choice)
    : choice_file_(std::move(choice_file)), choice_(choice) {
  if (config) {
    default_auto_ = config->auto_check;
    // Only an https feed with a signing key counts; anything else means no updates at all.
    if (config->endpoint.starts_with("https://") && !is_blank(config->pubkey)) {
      endpoint_ = config->endpoint;
      public_key_ = config->pubkey;
    }
  }
}

std::optional<bool> Updates::choice() const {
  std::lock_guard lock(choice_mutex_);
  return choice_;
}

void Updates::set_choice(bool on) {
  // Held across the write, so two concurrent calls leave the same choice in memory and in the
  // file.
  std::lock_guard lock(choice_mutex_);
  choice_ = on;
  if (choice_file_) util::write_state_file(*choice_file_, prefs_text(on));
}

std::optional<CheckSlot> Updates::begin_check() {
  std::lock_guard lock(busy_mutex_);
  if (busy_) return std::nullopt;
  busy_ = true;
  // Moving into the optional empties this temporary; otherwise its destructor would call
  // finish_check and lock busy_mutex_ a second time.
  return CheckSlot(this);
}

void Updates::finish_check() {
  std::lock_guard lock(busy_mutex_);
  busy_ = false;
}

std::optional<bool> parse_prefs(std::string_view text) {
  auto doc = util::parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("auto");
  if (it == doc->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<bool> read_prefs(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = util::read_small_file(path->string());
  if (!text) return std::nullopt;
  return parse_prefs(*text);
}

std::string prefs_text(bool on) {
  return on ? R"({"auto":true})" : R"({"auto":false})";
}

bool updates_auto_effective(const Updates& updates) {
  // Without a usable feed the answer is no, even if the person chose yes; otherwise their choice,
  // either way, beats the default.
  if (!updates.endpoint()) return false;
  return updates.choice().value_or(updates.default_auto());
}

std::string updates_status_reply(const Updates& updates) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string reply = R"({"available":)";
  reply += flag(updates.endpoint().has_value());
  reply += R"(,"auto":)";
  reply += flag(updates_auto_effective(updates));
  reply += "}";
  return reply;
}

}  // namespace updates
