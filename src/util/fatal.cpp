/*
 * Prints a message, bounded by its length since a view need not end in a NUL, then aborts.
 */
#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace util {

void stop_process(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace util
