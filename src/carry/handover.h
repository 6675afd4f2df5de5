#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "carry/carry.h"

namespace carry {

inline constexpr std::string_view kReaderLabelPrefix = "carry-";
inline constexpr std::string_view kCarryHook = "__qmCarry";

std::string reader_label(std::string_view slug);

// Keeps the text a reader handed over for `slug`, replacing an earlier one.
void put_data(Carry& carry, const std::string& slug, std::string data);

// The text waiting for `slug`, given once.
std::optional<std::string> take_data(Carry& carry, const std::string& slug);

// The older grants file noted for `slug` by the plan, given once.
std::optional<std::string> take_grants_path(Carry& carry, const std::string& slug);

// Records the hub's outcome for `slug` and writes carried.json: "done" as reported, the result as
// {"grants": count, "page": result}; the tries stay.
void record_completion(Carry& carry, const std::string& slug, bool ok, std::size_t grants,
                       nlohmann::json page_result);

}  // namespace carry
