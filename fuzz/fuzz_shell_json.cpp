// The shell's strict JSON reader and the readers built on it, on arbitrary bytes: they must answer
// a value or the defaults, never crash or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/grants.h"
#include "shell/config.h"
#include "updates/updates.h"
#include "util/strict_json.h"
#include "windows/window_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = util::parse_strict_json(text)) {
    // Whatever the reader accepts must write out and read back to the same value.
    auto again = util::parse_strict_json(doc->dump());
    if (!again || *again != *doc) __builtin_trap();
  }
  (void)shell::parse_shell_config(text);
  (void)updates::parse_prefs(text);
  (void)files::parse_grants_json(text);
  (void)windows::parse_window_state(text);
  (void)windows::window_state_has_hub(text);
  return 0;
}
