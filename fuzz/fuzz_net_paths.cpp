// Request paths of the LAN file server on arbitrary bytes: a resolved file is always a regular file
// inside the served folder, and the redirect head never carries a control byte or names a host.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "live/net/lan_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::filesystem::path root = "/usr/share";
  if (auto file = live::net::resolve_served_path(root, text)) {
    const auto relative = file->lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") __builtin_trap();
    if (!std::filesystem::is_regular_file(*file)) __builtin_trap();
  }
  if (auto head = live::net::lan_redirect_head(text)) {
    const std::string_view location = std::string_view(*head).substr(42);  // after "Location: "
    if (location.starts_with("//")) __builtin_trap();
    for (char c : location.substr(0, location.find("\r\n"))) {
      if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
  }
  (void)live::net::decode_request_path(text);
  (void)live::net::content_type_for_extension(text);
  (void)live::net::insert_live_meta_tag(std::string(text));
  return 0;
}
