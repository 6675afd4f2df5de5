/*
 * Finds named arguments in a request's payload, reads JSON scalars with strict type and range
 * checks, and words the reason when one does not fit. The decode templates call the read
 * functions, which return a bare reason; Args::error then wraps it with the key and command name.
 * Two kinds of reason are kept apart: "invalid type" for the wrong JSON kind, "invalid value" for
 * an integer out of range.
 */
#include "commands/args.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace commands {

namespace detail {
namespace {

using nlohmann::json;

// A float as the JSON reader's messages show it: the shortest text that reads back to the same
// number, never in exponent form, and always with a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed form can be long: the largest double has 309 digits before the point, and the smallest
  // positive one, 5e-324, has 324 places after it. 512 characters hold any finite value.
  std::array<char, 512> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::fixed);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // A whole number comes out without a point, so 3.0 gives "3" and is completed to "3.0", which
  // keeps it distinct from the integer 3 in a message.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      // dump adds the quotes and escapes. With its default handler it would throw on invalid
      // UTF-8; `replace` substitutes the bad bytes, so building an error message does not itself
      // fail on them.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_value(const json& found, std::string_view wanted) {
  return "invalid value: " + found_text(found) + ", expected " + std::string(wanted);
}

}  // namespace

std::string invalid_type(const json& found, std::string_view wanted) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(wanted);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

// For a record sent as an array, `length` is the index of the first required member that is
// absent: one element for a record of two required members gives "invalid length 1, expected
// struct R with 2 elements".
std::string invalid_length(std::size_t length, std::string_view wanted) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(wanted);
}

std::string record_wanted(std::string_view record) {
  return "struct " + std::string(record);
}

std::string record_elements_wanted(std::string_view record, std::size_t fields) {
  return "struct " + std::string(record) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string fewer_elements_wanted() {
  return "fewer elements in array";
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
std::expected<double, std::string> read_f64(const json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

// With a `max` of 255, 300 and -1 are invalid values, while 1.0 is an invalid type even though it
// is whole. The unsigned test comes first because is_number_integer is also true for unsigned
// numbers.
std::expected<std::uint64_t, std::string> read_unsigned(const json& v, std::uint64_t max,
                                                        std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, type_name));
    return n;
  }
  // A negative integer is of the right kind but out of range; a float is of the wrong kind.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to unsigned becomes 2^64-1, which would pass
    // when `max` is the u64 limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(invalid_value(v, type_name));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, type_name));
}

std::expected<std::int64_t, std::string> read_signed(const json& v, std::int64_t min,
                                                     std::int64_t max, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned, before any cast, because a number above the i64 limit would turn
    // negative when cast and could slip under `max`. This relies on `max` not being negative.
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, type_name));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value(v, type_name));
    return n;
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace detail

// The view points into the stored header text, so it lasts only as long as the request's headers.
std::optional<std::string_view> Args::header(std::string_view name) const {
  const auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The pointer leads into the payload itself and is valid only while that lives. A payload that is
// not JSON is an error even for an optional key, whereas JSON that is not an object, such as an
// array, counts as having no keys.
std::expected<const nlohmann::json*, ArgError> Args::find(std::string_view key,
                                                          bool optional) const {
  if (!std::holds_alternative<nlohmann::json>(payload_)) {
    return std::unexpected(error(key, "command " + std::string(command_) +
                                          " expected a value for key " + std::string(key) +
                                          " but the IPC call used a bytes payload"));
  }
  const auto& json = std::get<nlohmann::json>(payload_);
  if (json.is_object()) {
    const auto it = json.find(key);
    if (it != json.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(
      error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

ArgError Args::error(std::string_view key, std::string_view reason) const {
  return ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                  "`: " + std::string(reason)};
}

// Stops at the first failure, and an empty list passes. The checks keep only the error, not the
// decoded value, so a command that needs the value decodes it again.
std::optional<std::string> first_arg_error(std::span<const ArgSpec> takes, const Args& args) {
  for (const ArgSpec& spec : takes)
    if (auto error = spec.check(args, spec.key)) return error;
  return std::nullopt;
}

}  // namespace commands
