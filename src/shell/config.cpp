/*
 * Turns shell.json into a ShellConfig and derives two strings from it. Reading a file leads into
 * parsing its text, which is strict about repeated members, and then into decode, where small
 * readers check each value's JSON type and report a mismatch as false. One false discards the
 * whole record, so a caller gets either all the recognised values or plain defaults.
 */
#include "shell/config.h"

#include "util/strict_json.h"

namespace shell {
namespace {

using nlohmann::json;

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_headers(const json& v, platform::HeaderList& out) {
  if (!v.is_object()) return false;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return false;
    out.emplace_back(name, value.get<std::string>());  // json objects iterate in byte order
  }
  return true;
}

// Null leaves out unset, just as an absent key does. The config is filled aside and moved over
// only after its members pass, so {"auto": 1} returns false with out untouched.
bool read_updates(const json& v, std::optional<updates::UpdateConfig>& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  updates::UpdateConfig config;
  if (auto it = v.find("endpoint"); it != v.end() && !read_text(*it, config.endpoint)) return false;
  if (auto it = v.find("auto"); it != v.end() && !read_bool(*it, config.auto_check)) return false;
  if (auto it = v.find("pubkey"); it != v.end() && !read_text(*it, config.pubkey)) return false;
  out = std::move(config);
  return true;
}

std::optional<ShellConfig> decode(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  ShellConfig config;
  bool ok = true;
  // A key that matches no branch leaves ok true and is skipped, so extra members do not spoil the
  // file.
  for (const auto& [key, value] : doc.items()) {
    if (key == "app")
      ok = read_text(value, config.app);
    else if (key == "name")
      ok = read_text(value, config.name);
    else if (key == "version")
      ok = read_text(value, config.version);
    else if (key == "suite")
      ok = read_bool(value, config.suite);
    else if (key == "store")
      ok = read_bool(value, config.store);
    else if (key == "headers")
      ok = read_headers(value, config.headers);
    else if (key == "account") {
      // Null keeps account unset, which stays distinct from false: shell_flags_script turns unset
      // into true.
      if (value.is_boolean())
        config.account = value.get<bool>();
      else
        ok = value.is_null();
    } else if (key == "updates")
      ok = read_updates(value, config.updates);
    if (!ok) return std::nullopt;
  }
  return config;
}

}  // namespace

ShellConfig parse_shell_config(std::string_view text) {
  util::StrictJsonOptions options;
  // Only a repeated header name is tolerated (the later value wins); any other repeated member
  // makes the file unusable.
  options.merge_duplicates = [](const std::vector<std::string>& path) {
    return path.size() == 1 && path[0] == "headers";
  };
  auto doc = util::parse_strict_json(text, options);
  if (!doc) return {};
  return decode(*doc).value_or(ShellConfig{});
}

ShellConfig read_shell_config(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = util::read_small_file(path->string());
  if (!text) return {};
  return parse_shell_config(*text);
}

// Only the words true and false are inserted, so nothing needs escaping. An unset account with
// suite false gives {account:true,suite:false,live:true,mobile:false}.
std::string shell_flags_script(std::optional<bool> account, bool suite) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string script = "window.__qmShellFlags=Object.freeze({account:";
  script += flag(account.value_or(true));
  script += ",suite:";
  script += flag(suite);
  script += ",live:true,mobile:false});";
  return script;
}

std::string display_name(const ShellConfig& config) {
  return config.name.empty() ? std::string(kProductName) : config.name;
}

}  // namespace shell
