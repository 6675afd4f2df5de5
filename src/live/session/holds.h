#pragma once

// Holds and locks on keys of the shared document. A hold is a short lease that any member takes on
// keys it is about to change; a lock is the host's and stops every edit of the key.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// "holds" {"set": key → holder in the order given, "clear": [keys]}; both are always present.
Envelope holds_message(const std::vector<std::pair<std::string, ClientId>>& set,
                       const std::vector<std::string>& clear);
// A MessagePack array of the texts.
Value key_list_value(const std::vector<std::string>& keys);
// The keys that the client holds, in key order.
std::vector<std::string> held_by(const LiveSession& session, ClientId client);

// "hold": takes the free keys, renews the sender's own without a word, skips everybody else's.
void hold_keys(LiveSession& session, ClientId sender, const Value& body, Millis now,
               SessionActions& actions);
// "release": {"all": true} or {"keys": [...]}; only the sender's own holds are released.
void release_keys(LiveSession& session, ClientId sender, const Value& body,
                  SessionActions& actions);
// The host's "lock" and "unlock"; only actual changes are announced, in one "locks".
void lock_keys(LiveSession& session, const Value& body, SessionActions& actions);
void unlock_keys(LiveSession& session, const Value& body, SessionActions& actions);

// Takes the free `key` for `holder` until `expires` when the holder has room left under its share
// of the holds; false (and nothing taken) otherwise.
bool take_hold(LiveSession& session, SessionClient& holder, const std::string& key, Millis expires);
// Removes one hold, giving its holder's share back.
void erase_hold(LiveSession& session, std::map<std::string, Hold>::iterator hold);

// Removes the holds of `client`, and tells everybody in one "holds" when there were any.
void drop_holds_of(LiveSession& session, ClientId client, SessionActions& actions);
// Removes the holds whose lease ended before `now`, with one "holds" when there were any.
void expire_holds(LiveSession& session, Millis now, SessionActions& actions);

}  // namespace live
