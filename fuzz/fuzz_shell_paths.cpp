// Request paths of the "quillmar" scheme and page paths of the file commands, on arbitrary bytes:
// a resolved file is always inside the site folder, and cleaning never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/grants.h"
#include "protocol/site.h"
#include "util/own_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::filesystem::path root = "/usr/share";
  if (auto file = protocol::resolve_site_path(root, text)) {
    auto relative = file->lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") __builtin_trap();
  }
  (void)files::clean_path(text);
  (void)util::is_own_origin(text);
  (void)protocol::content_type_for_file(text);
  return 0;
}
