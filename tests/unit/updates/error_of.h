#pragma once

#include <expected>
#include <string>

// The error text of a result, or `ok` when it succeeded: one comparison shows both.
template <class T>
std::string error_of(const std::expected<T, std::string>& result, std::string ok = "") {
  return result ? ok : result.error();
}
