#include "live/session/crypto_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace live {

void require_crypto() {
  // A function-local static: initialised once, by whichever thread gets here first.
  [[maybe_unused]] static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs(kCryptoInitFailure, stderr);
      std::fputc('\n', stderr);
      std::abort();
    }
    return true;
  }();
}

}  // namespace live
