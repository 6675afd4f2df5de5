/*
 * Turns an IoError into text in two layers: a description with its number, then a prefix for some
 * codes. Code 0 marks a fixed description, which passes through both unchanged.
 */
#include "util/io_error.h"

#include <cerrno>
#include <cstring>

namespace util {

std::string io_error_description(const IoError& error) {
  if (error.code == 0) return std::string(error.description);
  // The untranslated description: pages see the same words whatever the person's locale.
  const char* description = ::strerrordesc_np(error.code);
  // The lookup answers null for a number it does not know: 9999 becomes "Unknown error 9999 (os
  // error 9999)".
  std::string text =
      description ? std::string(description) : "Unknown error " + std::to_string(error.code);
  return text + " (os error " + std::to_string(error.code) + ")";
}

std::string io_error_text(const IoError& error) {
  std::string text = io_error_description(error);
  if (error.code == ENOENT) return "not_found: " + text;
  if (error.code == EACCES || error.code == EPERM) return "permission_denied: " + text;
  return text;
}

}  // namespace util
