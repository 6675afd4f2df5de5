#pragma once

#include <string>
#include <string_view>

namespace util {

// The shell's own pages: served through its own scheme, from its own host.
inline constexpr std::string_view kOwnScheme = "quillmar";
inline constexpr std::string_view kOwnHost = "localhost";
inline constexpr std::string_view kOwnBase = "quillmar://localhost/";

// Whether an address is one of the shell's own pages: scheme exactly "quillmar" and host exactly
// "localhost", after URL parsing. Only these pages get the invoke function, and a command is
// taken only from a view that shows one (the web process and the shell ask the same question).
bool is_own_page(std::string_view uri);

// Whether an address belongs to the suite (own pages may navigate; others go to the browser):
// data and about addresses, the shell's scheme, http(s) on "quillmar.localhost", and a blob
// address only when the origin written inside it is one of these web origins.
bool is_own_origin(std::string_view url);

// `script` made to run only in one of the shell's own pages. The script tests the document it
// lands in itself, in the same turn, on Location's properties (which a page cannot redefine): the
// view may have moved on since the shell looked at its address.
std::string own_page_only(std::string_view script);

}  // namespace util
