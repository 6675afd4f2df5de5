#pragma once

// How a client stops taking part, and how the whole session ends.

#include <string_view>

#include "live/session/session.h"

namespace live {

enum class LeaveMode { gone, removed };

// The client goes away: its connection closes with "gone" or "removed", its holds are cleared,
// the others are told, and a host that leaves in the gone mode ends the session. A waiting client
// is forgotten at once; an admitted one stays, away, so that it can resume with its token.
void client_leave(LiveSession& session, ClientId client, Millis now, LeaveMode mode,
                  SessionActions& actions);

// The assistants that act for `owner` are removed with it, and its assistant keys withdrawn.
void remove_assistants(LiveSession& session, ClientId owner, Millis now, SessionActions& actions);

// Every keyed connection, in ascending id order: Rekey, then a bare "rekey".
void rekey_all(const LiveSession& session, SessionActions& actions);

// "end" to everybody, every connection closed "ended", every key gone. Once only.
void end_session(LiveSession& session, std::string_view reason, SessionActions& actions);

}  // namespace live
