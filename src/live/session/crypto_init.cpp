#include "live/session/crypto_init.h"

#include <sodium.h>

#include "util/fatal.h"

namespace live {

void require_crypto() {
  // A function-local static: initialised once, by whichever thread gets here first.
  [[maybe_unused]] static const bool ready = [] {
    if (sodium_init() < 0) util::stop_process(kCryptoInitFailure);
    return true;
  }();
}

}  // namespace live
