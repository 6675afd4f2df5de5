// The host's side of a live handshake and of sealed frames, driven line by line over stdin and
// stdout, so that an independent joiner can talk to our code:
//   host: "code <display code>"
//   joiner: "m1 <hex>"           host: "m2 <hex>" or "close <reason>"
//   joiner: "confirm <hex>"      host: "confirm <hex>" then "audience <text>", or "close <reason>"
//   joiner: "frame <hex>"        host: "frame <hex>" sealing "echo:" + the payload
//   joiner: "rekey"              host: "frame <hex>" (the marker), "frame <hex>" sealing "rekey"
//   joiner: "end"
// Any failure ends with "close <reason>". The invite key's context is "lan:" + its kid.
#include <sodium.h>

#include <iostream>
#include <optional>
#include <string>

#include "hex.h"
#include "live/session/codes.h"
#include "live/session/frames.h"
#include "live/session/pake.h"

namespace {

using interop::from_hex;
using interop::to_hex;

// Reads "<word> <hex>" and gives the bytes when the word matches.
std::optional<live::Bytes> expect(const std::string& word) {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (line.rfind(word + " ", 0) != 0) return std::nullopt;
  return from_hex(line.substr(word.size() + 1));
}

int close(std::string_view reason) {
  std::cout << "close " << reason << std::endl;
  return 0;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 2;
  const std::string code = live::new_code(live::os_entropy());
  const auto parsed = live::parse_code(code);
  if (!parsed) return 2;
  const std::string context = "lan:" + parsed->kid;
  std::cout << "code " << code << std::endl;

  const auto first = expect("m1");
  if (!first) return close(live::kBadHandshake);
  const live::Bytes secret(parsed->secret.begin(), parsed->secret.end());
  const auto state = live::host_pake_reply(secret, context, *first, live::os_entropy());
  if (!state) return close(live::kBadHandshake);
  std::cout << "m2 " << to_hex(state->host_message) << std::endl;

  const auto confirmation = expect("confirm");
  const auto confirmed =
      live::confirm_peer(*state, live::PakeSide::host, confirmation.value_or(live::Bytes{}));
  if (!confirmed) return close(live::kWrongCode);
  std::cout << "confirm " << to_hex(confirmed->confirmation.view()) << "\naudience "
            << confirmed->audience << std::endl;

  live::FrameKeys keys = confirmed->frame_keys;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "end") return 0;
    if (line == "rekey") {
      const auto marker = live::rekey_host(keys);
      if (!marker) return close(live::frame_error_text(marker.error()));
      const std::string word = "rekey";
      const auto sealed = live::seal_frame(
          keys, live::FrameKind::data,
          live::ByteView(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
      if (!sealed) return close(live::frame_error_text(sealed.error()));
      std::cout << "frame " << to_hex(*marker) << "\nframe " << to_hex(*sealed) << std::endl;
      continue;
    }
    if (line.rfind("frame ", 0) != 0) return close("unexpected line");
    const auto frame = from_hex(line.substr(6));
    if (!frame) return close("bad hex");
    const auto opened = live::open_frame(keys, *frame);
    if (!opened) return close(live::frame_error_text(opened.error()));
    live::Bytes echo{'e', 'c', 'h', 'o', ':'};
    echo.insert(echo.end(), opened->payload.begin(), opened->payload.end());
    const auto sealed = live::seal_frame(keys, live::FrameKind::data, echo);
    if (!sealed) return close(live::frame_error_text(sealed.error()));
    std::cout << "frame " << to_hex(*sealed) << std::endl;
  }
  return 0;
}
