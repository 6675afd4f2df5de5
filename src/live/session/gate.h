#pragma once

// The handshake in the engine's gate: a connection that has not passed the gate may only run the
// four "pake" messages against one of the session's keys.

#include <string>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// One "pake" message on a connection that has not passed the gate.
void handshake_step(LiveSession& session, ConnectionId connection, const Envelope& envelope,
                    Millis now, SessionActions& actions);

// A wrong try against the key `kid`: the third in a row withdraws it (an invite is replaced by a
// fresh one, announced with the burnt kid).
void count_wrong_try(LiveSession& session, const std::string& kid, Millis now,
                     SessionActions& actions);

}  // namespace live
