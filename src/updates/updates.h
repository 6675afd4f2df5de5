#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "updates/update_config.h"

namespace updates {

// The update settings: the feed (only a usable one is kept), shell.json's default and the person's
// own choice from updates.json.
class Updates {
 public:
  Updates(const std::optional<UpdateConfig>& config,
          std::optional<std::filesystem::path> choice_file, std::optional<bool> choice);

  const std::optional<std::string>& endpoint() const { return endpoint_; }
  const std::string& public_key() const { return public_key_; }
  bool default_auto() const { return default_auto_; }
  const std::optional<std::filesystem::path>& choice_file() const { return choice_file_; }
  std::optional<bool> choice() const;

 private:
  std::optional<std::string> endpoint_;
  std::string public_key_;
  bool default_auto_ = false;
  std::optional<std::filesystem::path> choice_file_;
  mutable std::mutex choice_mutex_;
  std::optional<bool> choice_;
};

// updates.json's "auto" when it is a boolean; none for anything else, a missing file included.
std::optional<bool> read_prefs(const std::optional<std::filesystem::path>& path);
std::optional<bool> parse_prefs(std::string_view text);

bool updates_auto_effective(const Updates& updates);

}  // namespace updates
