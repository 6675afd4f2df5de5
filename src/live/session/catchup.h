#pragma once

// Catch-up by snapshot for joiners whose welcome said "snapshot". The engine does not hold the
// document: it asks a client that does (the replica, else the lowest host that is in) and relays
// the answer to the joiner in bounded pieces, preceded by the revisions it covers and followed by
// the commits made after it. Joiners are served one at a time, in the order they came.

#include "live/session/session.h"

namespace live {

// Serves the queue from its front: asks a source for the next joiner's snapshot, or serves
// joiners at once when there is no source to ask. While a request is out nothing else starts,
// unless the source asked has gone, in which case its joiner goes back to the front and the next
// source is asked.
void serve_next_snapshot(LiveSession& session, SessionActions& actions);

// A source's "snap". Taken only from the source asked, for the joiner it was asked about.
void handle_snapshot(LiveSession& session, ClientId sender, const Envelope& envelope,
                     SessionActions& actions);

// Passes over a source that has not answered within the limit and asks the next one.
void expire_snapshot_request(LiveSession& session, Millis now, SessionActions& actions);

}  // namespace live
