#pragma once

#include <string>
#include <string_view>

namespace files {

// The text lower-cased with the full Unicode mapping (one character may become several; a final
// capital sigma becomes a final small sigma), independent of the person's locale. The text must
// be well-formed UTF-8.
std::string unicode_lower(std::string_view text);

}  // namespace files
