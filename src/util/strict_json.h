#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

// Reading of JSON that the shell takes from files and pages. Stricter than a plain parse:
// a byte-order mark, invalid UTF-8, text after the value, nesting deeper than `max_depth` and a
// member given twice in one object all make the text unusable. Objects whose path
// `merge_duplicates` accepts keep the last value of a repeated member instead (shell.json's
// "headers").
struct StrictJsonOptions {
  std::size_t max_depth = 128;
  // Path of an object as the member names leading to it from the top ("" elements for arrays).
  std::function<bool(const std::vector<std::string>& object_path)> merge_duplicates;
};

std::optional<nlohmann::json> parse_strict_json(std::string_view text,
                                                const StrictJsonOptions& options = {});

// Whether JSON text escapes half of a surrogate pair without the other half ("\uD800" alone, or a
// low half first): text a page made from a string that has no UTF-8 form. Such text is not
// JSON the shell reads; this tells that case from other malformed text.
bool has_lone_surrogate_escape(std::string_view text);

// The most a state or settings file of the shell may hold.
inline constexpr std::size_t kSmallFileLimit = 16 * 1024 * 1024;

// Reads a whole small regular file; none when it is missing, cannot be read, is not a regular file
// (a FIFO is never waited on) or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path,
                                           std::size_t limit = kSmallFileLimit);

}  // namespace util
