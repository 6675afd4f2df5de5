#pragma once

// The hello on a gated connection: its checks in order, the three ways in (a new person, the
// host or replica, a returning client), assistants, the client record, and the welcome.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// The whole admission of one message on a gated connection that has no client yet.
void handle_hello(LiveSession& session, ConnectionId connection, const Envelope& envelope,
                  Millis now, SessionActions& actions);

// Whether an id is left for a new client. Ids are never reused, so a session whose counter has
// passed the last id (which only an imported state can bring about) refuses new clients "full".
bool client_ids_left(const LiveSession& session);

// Creates a waiting client bound to the connection, from the hello's body. Only called when
// `client_ids_left`; none when the connection is not in the table.
std::optional<ClientId> create_client(LiveSession& session, ConnectionId connection,
                                      const Value& hello, Role role, Millis now);

// Fills a new client's allowances of presence changes and holds.
void start_allowances(SessionClient& client, Millis now);

// Makes a waiting or new client a member: welcome, rejoin key, invite list, "peer".
void admit_client(LiveSession& session, ClientId client, SessionActions& actions);

// The welcome with its catch-up choice; `resume_q` counts only when `resumed`.
void send_welcome(LiveSession& session, ClientId client, bool resumed, std::uint64_t resume_q,
                  SessionActions& actions);

// Gives a keyed client with a ticket its key for a later handshake without an invite.
void register_rejoin_key(LiveSession& session, ClientId client);

// Removes the connection, then "deny" {"reason"} and a Close with the same reason.
void send_deny(ConnectionId connection, LiveSession& session, SessionActions& actions,
               std::string_view reason);

bool resume_token_matches(std::string_view token, const SessionClient& client);
bool find_live_host(const std::map<ClientId, SessionClient>& clients);
bool has_relay_client(const std::map<ClientId, SessionClient>& clients);

// The client id in base 23 with the digits "abcdefghjkmnpqrstuvwxyz", no leading zeros.
std::string client_prefix(ClientId id);

// The kid of a client's rejoin key.
std::string rejoin_kid(ClientId client);

}  // namespace live
