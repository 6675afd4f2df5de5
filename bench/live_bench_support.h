#pragma once

// What the live benchmarks share: building the messages a page sends, and a joiner's side of the
// key exchange with an invite code.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "live/msg/envelope.h"
#include "live/session/codes.h"
#include "live/session/frames.h"
#include "live/session/pake.h"
#include "live/session/session_texts.h"

namespace live::bench {

// The bench cannot go on: its set-up went wrong.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "bench setup: %s\n", what);
  std::abort();
}

inline Value map_of(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  BodyBuilder b;
  for (const auto& [k, v] : entries) b.add(k, v);
  return b.done();
}

inline Envelope message(std::string_view kind, Value body = {}) {
  Envelope e = new_envelope(kind);
  e.b = std::move(body);
  return e;
}

// The body of a "board" page's hello, with `extra` entries after the usual ones.
inline Value hello(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
  BodyBuilder b;
  b.add("v", Value(1)).add("app", Value("board")).add("schema", Value(1));
  for (const auto& [k, v] : extra) b.add(k, v);
  return b.done();
}

// A joiner's key exchange with the invite `code`: `send` hands the host a plain envelope, `next`
// gives the host's next plain envelope to this joiner. The joiner's frame keys.
template <class Send, class Next>
FrameKeys join_with_code(const ParsedCode& code, Send send, Next next) {
  JoinerPake joiner(
      ByteView(reinterpret_cast<const std::uint8_t*>(code.secret.data()), code.secret.size()),
      std::string(kInviteContextPrefix) + code.kid, os_entropy());
  send(message(kKindPake, map_of({{"kid", Value(code.kid)}, {"m", Value::bin(joiner.message())}})));
  const Envelope reply = next();
  const Value* host_m = map_get(reply.b, "m");
  if (host_m == nullptr || !host_m->as_bin()) fail("no host message");
  auto state = joiner.finish(*host_m->as_bin());
  if (!state) fail("host message refused");
  const Key32 confirmation = key_confirmation(*state, PakeSide::joiner);
  send(message(kKindPake, map_of({{"m", Value::bin(confirmation.view())}})));
  const Envelope last = next();
  const Value* host_confirmation = map_get(last.b, "m");
  auto confirmed = confirm_peer(
      *state, PakeSide::joiner,
      host_confirmation && host_confirmation->as_bin() ? *host_confirmation->as_bin() : ByteView{});
  if (!confirmed) fail("host confirmation differs");
  return confirmed->frame_keys;
}

}  // namespace live::bench
