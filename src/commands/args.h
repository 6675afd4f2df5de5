#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.h"
#include "platform/invoke.h"

namespace commands {

// A named argument that did not decode. `text` is the whole error the page receives:
// "invalid args `<key>` for command `<command>`: <reason>".
struct ArgError {
  std::string text;
};

// One member of a record argument: its key, the struct member it fills and, for a member that
// pages may also send under a second key, that key (sending both is a repeated member).
template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  std::string_view alias = {};
  // May be absent from an object or missing from the end of an array; it then keeps the value the
  // record starts with. Null is still read as a value of the member's type.
  bool defaulted = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view alias = {}) {
  return {name, member, alias};
}

template <class R, class M>
constexpr Field<R, M> field_or_default(std::string_view name, M R::*member) {
  return {name, member, {}, true};
}

// Specialise for each record argument, next to the command that takes it:
//
//   template <> struct commands::Record<RelayArgs> {
//     static constexpr std::string_view name = "RelayArgs";
//     static constexpr auto fields =
//         std::tuple{commands::field("url", &RelayArgs::url), commands::field("ticket",
//         &RelayArgs::ticket)};
//   };
//
// A record arrives as an object (members by key, unknown keys skipped) or as an array (members by
// position, in the order of `fields`). A member of type std::optional<T> may be absent from an
// object, or null; a `field_or_default` member may be absent, or left off the end of an array;
// every other member must be there.
template <class T>
struct Record;

template <class T>
concept RecordType = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// The reader's words. Every reason a page can see is written by one of these.
std::string invalid_type(const nlohmann::json& found, std::string_view wanted);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view wanted);
std::string record_wanted(std::string_view record);
std::string record_elements_wanted(std::string_view record, std::size_t fields);
std::string fewer_elements_wanted();

std::expected<bool, std::string> read_bool(const nlohmann::json& v);
std::expected<std::string, std::string> read_string(const nlohmann::json& v);
std::expected<double, std::string> read_f64(const nlohmann::json& v);
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                        std::string_view type_name);
std::expected<std::int64_t, std::string> read_signed(const nlohmann::json& v, std::int64_t min,
                                                     std::int64_t max, std::string_view type_name);

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr std::array<std::string_view, 4> kUnsigned{"u8", "u16", "u32", "u64"};
  constexpr std::array<std::string_view, 4> kSigned{"i8", "i16", "i32", "i64"};
  constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  static_assert(sizeof(T) <= 8);
  return std::is_signed_v<T> ? kSigned[index] : kUnsigned[index];
}

template <class Tuple, class F, std::size_t... I>
void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(fields)), ...);
}

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  for_each_field(fields, std::forward<F>(f),
                 std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

}  // namespace detail

// Decodes one JSON value as T, answering the reason when it does not fit. T is one of: bool,
// std::string, an integer type, double, nlohmann::json (any value), std::optional<T>,
// std::vector<T>, or a record (see `Record`).
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& v);

template <RecordType T>
std::expected<T, std::string> decode_record(const nlohmann::json& v) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string_view record = Record<T>::name;
  T out{};
  std::string error;

  if (v.is_object()) {
    std::array<bool, count> seen{};
    // Members are met in key order, so of two faults the one under the smaller key is reported.
    for (const auto& [key, value] : v.items()) {
      std::size_t index = 0;
      bool matched = false;
      detail::for_each_field(fields, [&](const auto& f) {
        const std::size_t i = index++;
        if (matched || (key != f.name && (f.alias.empty() || key != f.alias))) return;
        matched = true;
        if (seen[i]) {
          error = detail::duplicate_field(f.name);
          return;
        }
        seen[i] = true;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto decoded = decode<M>(value);
        if (decoded)
          out.*(f.member) = std::move(*decoded);
        else
          error = std::move(decoded.error());
      });
      if (!error.empty()) return std::unexpected(std::move(error));
    }
    std::size_t index = 0;
    detail::for_each_field(fields, [&](const auto& f) {
      const std::size_t i = index++;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (error.empty() && !seen[i] && !detail::IsOptional<M>::value && !f.defaulted)
        error = detail::missing_field(f.name);
    });
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
  }

  if (v.is_array()) {
    std::size_t index = 0;
    detail::for_each_field(fields, [&](const auto& f) {
      const std::size_t i = index++;
      if (!error.empty()) return;
      if (i >= v.size()) {
        if (!f.defaulted)
          error = detail::invalid_length(i, detail::record_elements_wanted(record, count));
        return;
      }
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      auto decoded = decode<M>(v[i]);
      if (decoded)
        out.*(f.member) = std::move(*decoded);
      else
        error = std::move(decoded.error());
    });
    if (!error.empty()) return std::unexpected(std::move(error));
    if (v.size() > count)
      return std::unexpected(detail::invalid_length(v.size(), detail::fewer_elements_wanted()));
    return out;
  }

  return std::unexpected(detail::invalid_type(v, detail::record_wanted(record)));
}

template <class T>
std::expected<T, std::string> decode(const nlohmann::json& v) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::same_as<T, bool>) {
    return detail::read_bool(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::read_string(v);
  } else if constexpr (std::same_as<T, double>) {
    return detail::read_f64(v);
  } else if constexpr (detail::Integer<T> && std::is_unsigned_v<T>) {
    auto n = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  } else if constexpr (detail::Integer<T>) {
    auto n = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = decode<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = decode<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (RecordType<T>) {
    return decode_record<T>(v);
  } else {
    static_assert(RecordType<T>, "no argument reader for this type");
  }
}

// The named arguments and request headers of one command request. A view: the command name,
// payload and headers must outlive it.
//
//   auto path = args.required<std::string>("path");
//   if (!path) return answer_error(path.error().text);
class Args {
 public:
  Args(std::string_view command, const platform::Payload& payload, const platform::Headers& headers)
      : command_(command), payload_(payload), headers_(headers) {}
  Args(std::string_view, platform::Payload&&, const platform::Headers&) = delete;
  Args(std::string_view, const platform::Payload&, platform::Headers&&) = delete;

  // The argument under `key`; missing, mistyped or a raw-bytes payload is an error.
  // required<std::optional<T>> is the same as optional<T>.
  template <class T>
  std::expected<T, ArgError> required(std::string_view key) const {
    if constexpr (detail::IsOptional<T>::value) {
      return optional<typename T::value_type>(key);
    } else {
      auto value = find(key, false);
      if (!value) return std::unexpected(std::move(value.error()));
      auto decoded = decode<T>(**value);
      if (!decoded) return std::unexpected(error(key, decoded.error()));
      return std::move(*decoded);
    }
  }

  // None when the key is absent, when its value is null and when the payload is JSON but not an
  // object; a raw-bytes payload is still an error.
  template <class T>
  std::expected<std::optional<T>, ArgError> optional(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    auto decoded = decode<T>(**value);
    if (!decoded) return std::unexpected(error(key, decoded.error()));
    return std::optional<T>{std::move(*decoded)};
  }

  // A request header by name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;

  std::string_view command() const { return command_; }
  const platform::Payload& payload() const { return payload_; }
  const platform::Headers& headers() const { return headers_; }

 private:
  // The member under `key`; nullptr when an optional argument is absent.
  std::expected<const nlohmann::json*, ArgError> find(std::string_view key, bool optional) const;
  ArgError error(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const platform::Payload& payload_;
  const platform::Headers& headers_;
};

// The check of a named argument of type `T` (std::optional<T> for an optional one): its
// argument error, or none.
template <class T>
std::optional<std::string> check_arg(const Args& args, std::string_view key) {
  auto value = args.required<T>(key);
  if (!value) return std::move(value.error().text);
  return std::nullopt;
}

// A row's named argument of type `T` under `key`.
template <class T>
constexpr ArgSpec arg(std::string_view key) {
  return {key, &check_arg<T>};
}

// The first argument error of `takes`, read in order, or none.
std::optional<std::string> first_arg_error(std::span<const ArgSpec> takes, const Args& args);

}  // namespace commands
