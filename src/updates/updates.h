#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_config.h"

namespace updates {

class Updates;

// Holds the one running check: while it lives, other checks find the updater busy.
class CheckSlot {
 public:
  CheckSlot(CheckSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  CheckSlot(const CheckSlot&) = delete;
  CheckSlot& operator=(const CheckSlot&) = delete;
  CheckSlot& operator=(CheckSlot&&) = delete;
  ~CheckSlot();

 private:
  friend class Updates;
  explicit CheckSlot(Updates* owner) : owner_(owner) {}
  Updates* owner_;
};

// The update settings: the feed (only a usable one is kept), shell.json's default, the person's
// own choice from updates.json, and whether a check is running. The choice and the busy flag
// each have their own lock, held only for a read or a write (the choice's also across writing
// updates.json), so neither waits for the other.
class Updates {
 public:
  Updates(const std::optional<UpdateConfig>& config,
          std::optional<std::filesystem::path> choice_file, std::optional<bool> choice);

  const std::optional<std::string>& endpoint() const { return endpoint_; }
  const std::string& public_key() const { return public_key_; }
  bool default_auto() const { return default_auto_; }
  const std::optional<std::filesystem::path>& choice_file() const { return choice_file_; }
  std::optional<bool> choice() const;

  // Records the person's choice and writes it to updates.json when that file is known. A failed
  // write is silent: the choice holds in memory until the program ends.
  void set_choice(bool on);

  // The slot of a new check, or none while another check holds it.
  std::optional<CheckSlot> begin_check();

 private:
  friend class CheckSlot;
  void finish_check();

  std::optional<std::string> endpoint_;
  std::string public_key_;
  bool default_auto_ = false;
  std::optional<std::filesystem::path> choice_file_;
  mutable std::mutex choice_mutex_;
  std::optional<bool> choice_;
  std::mutex busy_mutex_;
  bool busy_ = false;
};

// updates.json's "auto" when it is a boolean; none for anything else, a missing file included.
std::optional<bool> read_prefs(const std::optional<std::filesystem::path>& path);
std::optional<bool> parse_prefs(std::string_view text);
// The bytes of updates.json for a choice: {"auto":true} or {"auto":false}.
std::string prefs_text(bool on);

bool updates_auto_effective(const Updates& updates);

// The answer of the status commands: {"available":<bool>,"auto":<bool>}, compact, in that order.
std::string updates_status_reply(const Updates& updates);

}  // namespace updates
