#pragma once

// Handing a running session to another participant: the host asks, the engine refreshes the
// tickets that the participants will need at the new host, streams the exported state to the
// participant's page in bounded pieces and pauses its edits; once the new host reports where it
// can be reached, every other participant is told to move there.

#include "live/session/session.h"

namespace live {

// A host's "handover" {"to": client id}.
void start_handover(LiveSession& session, ClientId sender, const Envelope& envelope,
                    SessionActions& actions);

// "moved" {"addrs", "port", "room"}: acted on only from the pending hand-over's target.
void handle_moved(LiveSession& session, ClientId sender, const Envelope& envelope,
                  SessionActions& actions);

}  // namespace live
