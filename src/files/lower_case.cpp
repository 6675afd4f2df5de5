#include "files/lower_case.h"

#include <unicode/ucasemap.h>

#include <cstdlib>
#include <memory>

namespace files {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's mapping, made once and then only read (safe from several threads).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> made(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !made) std::abort();  // the library's own data is missing
    return made;
  }();
  return map.get();
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string lower(text.size(), '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(root_case_map(), lower.data(), static_cast<int32_t>(lower.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lower.resize(static_cast<std::size_t>(length));
    return lower;
  }
}

}  // namespace files
