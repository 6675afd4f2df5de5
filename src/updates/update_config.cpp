/*
 * Turns a parsed JSON value into an UpdateConfig, checking types only; whether the endpoint and
 * key are usable is decided by the Updates constructor.
 */
#include "updates/update_config.h"

namespace updates {

std::expected<std::optional<UpdateConfig>, std::string> read_update_config(
    const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(std::string("\"updates\" is not an object"));
  UpdateConfig config;
  // True also when the member is missing, leaving `out` at its default; false means only a wrong
  // type, so each caller can name its member in the error.
  auto text = [&](const char* key, std::string& out) {
    auto it = value.find(key);
    if (it == value.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("endpoint", config.endpoint))
    return std::unexpected(std::string("\"endpoint\" is not a string"));
  if (!text("pubkey", config.pubkey))
    return std::unexpected(std::string("\"pubkey\" is not a string"));
  if (auto it = value.find("auto"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("\"auto\" is not a boolean"));
    config.auto_check = it->get<bool>();
  }
  return config;
}

}  // namespace updates
