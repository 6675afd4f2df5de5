#pragma once

#include <string>
#include <string_view>

namespace util {

// A failure of the file system: an error number, or for failures that carry none a fixed
// description.
struct IoError {
  int code = 0;
  std::string_view description;

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError fixed(std::string_view description) { return IoError{0, description}; }
};

inline constexpr std::string_view kShortWriteText = "failed to write whole buffer";
inline constexpr std::string_view kNulInPathText = "path contains a NUL byte";
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// The system's text of a failure: "<description> (os error <n>)", or the fixed description.
std::string io_error_description(const IoError& error);

// The command error of a failure: "not_found: " or "permission_denied: " before the system's text
// for those two kinds, the system's text alone for the others.
std::string io_error_text(const IoError& error);

}  // namespace util
