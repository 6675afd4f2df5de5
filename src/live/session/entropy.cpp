/*
 * Fills buffers from the kernel's random source through one shared object, and stops the process
 * on any error but an interrupted call.
 */
#include "live/session/entropy.h"

#include <sys/random.h>

#include <cerrno>

#include "live/session/crypto_init.h"
#include "util/fatal.h"

namespace live {

void OsEntropy::fill(std::span<std::uint8_t> out) {
  require_crypto();
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      util::stop_process(kOsRandomnessFailure);
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind them.
    done += static_cast<std::size_t>(got);
  }
}

Entropy& os_entropy() {
  static OsEntropy source;
  return source;
}

}  // namespace live
