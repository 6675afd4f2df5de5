#pragma once

// The session's keys: invites with their display codes, relay keys given by a host page,
// assistant keys for programs that act for a person, and the notices that tell the host pages
// when a code stops working.

#include <optional>
#include <string>
#include <string_view>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// Makes one invite and tells the host pages its "code". `replaces` names the invite that wrong
// tries burnt. False, with nothing made or sent, when no free kid turned up within the draw limit.
bool create_invite(LiveSession& session, bool one_time, Millis ttl,
                   const std::optional<std::string>& replaces, Millis now, SessionActions& actions);

// Announces the invites that an import carried over, once, to the host pages connected now.
void send_invite_list(LiveSession& session, SessionActions& actions);

// "code-gone" {"kid", "reason"}.
Envelope code_gone_message(std::string_view kid, std::string_view reason);

// A host page's "key": registers a relay key when the body is well formed; otherwise nothing.
void register_relay_key(LiveSession& session, const Value& body, Millis now);

// A host page's "invite": the ttl bounded, one_time read, then `create_invite`.
void handle_invite_request(LiveSession& session, const Value& body, Millis now,
                           SessionActions& actions);

// A host page's "uninvite": one kid, or every key that is not a rejoin key, each announced
// "stopped".
void withdraw_keys(LiveSession& session, const Value& body, SessionActions& actions);

// "assistant" from a client: answers "assistant-key" with a fresh key or a refusal, on the
// connection the request came on.
void issue_assistant_key(LiveSession& session, ClientId sender, ConnectionId connection, Millis now,
                         SessionActions& actions);

}  // namespace live
