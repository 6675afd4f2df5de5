/*
 * Draws random bytes from the kernel and encodes them as text, base64url for the token and
 * hexadecimal for session ids. Both go through random_bytes, which returns a full array or stops
 * the process, so callers need no error path.
 */
#include "control/ids.h"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "util/fatal.h"

namespace control {
namespace {

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> out{};
  std::size_t done = 0;
  while (done < N) {
    // May give fewer bytes than asked, so each round continues at `done`.
    const ssize_t got = getrandom(out.data() + done, N - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      util::stop_process(kRandomSourceFailure);
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace

std::string new_control_token() {
  auto bytes = random_bytes<kTokenBytes>();
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating NUL: 44 here, of which kTokenLength keeps 43.
  std::array<char, sodium_base64_ENCODED_LEN(kTokenBytes, kVariant)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  // A plain memset before the array goes out of scope could be optimized away.
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(text.data(), kTokenLength);
}

std::string new_session_id() {
  const auto bytes = random_bytes<kSessionIdBytes>();
  std::array<char, kSessionIdBytes * 2 + 1> text{};
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  return std::string(text.data(), kSessionIdBytes * 2);
}

}  // namespace control
