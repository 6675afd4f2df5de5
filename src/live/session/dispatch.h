#pragma once

// Messages of clients that passed their hello.

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// One message from a known client. Anything the sender may not send is dropped without a trace.
void dispatch_message(LiveSession& session, ClientId sender, ConnectionId connection,
                      Envelope envelope, Millis now, SessionActions& actions);

}  // namespace live
