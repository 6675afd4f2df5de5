#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace updates {

// shell.json "updates": where the update feed lives and whether checks run on their own.
struct UpdateConfig {
  std::string endpoint;
  bool auto_check = false;
  std::string pubkey;

  bool operator==(const UpdateConfig&) const = default;
};

// The "updates" value of shell.json: null gives none; an object gives the record, its missing
// members their defaults and its unknown members skipped. A known member of another type is an
// error, which makes the whole of shell.json unusable. (A member given twice never gets here:
// the strict JSON reader refuses it.)
std::expected<std::optional<UpdateConfig>, std::string> read_update_config(
    const nlohmann::json& value);

}  // namespace updates
