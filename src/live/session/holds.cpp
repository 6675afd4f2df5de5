#include "live/session/holds.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "live/session/session_texts.h"

namespace live {
namespace {

// The text items of the body's "keys" array, other items skipped, at most `limit` of them.
std::vector<std::string> key_texts(const Value& body, std::size_t limit) {
  std::vector<std::string> keys;
  for (const Value& item : map_get_array(body, "keys")) {
    if (keys.size() == limit) break;
    if (const auto text = item.as_str()) keys.emplace_back(*text);
  }
  return keys;
}

void announce_cleared(const LiveSession& session, const std::vector<std::string>& cleared,
                      SessionActions& actions) {
  if (cleared.empty()) return;
  broadcast(session, holds_message({}, cleared), std::nullopt, actions);
}

}  // namespace

Envelope holds_message(const std::vector<std::pair<std::string, ClientId>>& set,
                       const std::vector<std::string>& clear) {
  Map entries;
  entries.reserve(set.size());
  for (const auto& [key, holder] : set) entries.emplace_back(Value(key), Value(holder));
  Envelope e = new_envelope(kKindHolds);
  e.b = BodyBuilder()
            .add("set", Value::map(std::move(entries)))
            .add("clear", key_list_value(clear))
            .done();
  return e;
}

Value key_list_value(const std::vector<std::string>& keys) {
  Array items;
  items.reserve(keys.size());
  for (const std::string& key : keys) items.emplace_back(key);
  return Value::array(std::move(items));
}

std::vector<std::string> held_by(const LiveSession& session, ClientId client) {
  std::vector<std::string> keys;
  for (const auto& [key, hold] : session.holds)
    if (hold.holder == client) keys.push_back(key);
  return keys;
}

bool take_hold(LiveSession& session, SessionClient& holder, const std::string& key,
               Millis expires) {
  if (holder.holds_count >= kMaxHoldsPerClient ||
      key.size() >
          kMaxHeldKeyBytesPerClient - std::min(kMaxHeldKeyBytesPerClient, holder.held_key_bytes))
    return false;
  if (!session.holds.try_emplace(key, Hold{holder.id, expires}).second) return false;
  holder.holds_count += 1;
  holder.held_key_bytes += key.size();
  return true;
}

void erase_hold(LiveSession& session, std::map<std::string, Hold>::iterator hold) {
  // Saturating: a hold put in the table by other means was never counted.
  if (const auto holder = session.clients.find(hold->second.holder);
      holder != session.clients.end()) {
    SessionClient& client = holder->second;
    client.holds_count -= std::min<std::size_t>(client.holds_count, 1);
    client.held_key_bytes -= std::min(client.held_key_bytes, hold->first.size());
  }
  session.holds.erase(hold);
}

void hold_keys(LiveSession& session, ClientId sender, const Value& body, Millis now,
               SessionActions& actions) {
  const auto found = session.clients.find(sender);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;
  if (!take_token(client.hold_tokens, client.hold_tokens_at, now, kHoldRatePerSecond, kHoldBurst))
    return;
  const Millis expires = add_ms(now, kHoldLease);
  std::vector<std::pair<std::string, ClientId>> taken;
  for (std::string& key : key_texts(body, kHoldKeysLimit)) {
    const auto hold = session.holds.find(key);
    if (hold == session.holds.end()) {
      if (take_hold(session, client, key, expires)) taken.emplace_back(std::move(key), sender);
    } else if (hold->second.holder == sender) {
      // A renewal only moves the lease on; the others already know the key is held.
      hold->second.expires = expires;
    }
  }
  if (!taken.empty()) broadcast(session, holds_message(taken, {}), std::nullopt, actions);
}

void release_keys(LiveSession& session, ClientId sender, const Value& body,
                  SessionActions& actions) {
  const Value* all = map_get(body, "all");
  const bool everything = all != nullptr && all->as_bool() == true;
  const std::vector<std::string> asked =
      everything ? held_by(session, sender) : key_texts(body, SIZE_MAX);
  std::vector<std::string> cleared;
  for (const std::string& key : asked) {
    const auto hold = session.holds.find(key);
    if (hold == session.holds.end() || hold->second.holder != sender) continue;
    erase_hold(session, hold);
    cleared.push_back(key);
  }
  announce_cleared(session, cleared, actions);
}

void lock_keys(LiveSession& session, const Value& body, SessionActions& actions) {
  std::vector<std::string> added;
  for (std::string& key : key_texts(body, kLockKeysLimit))
    if (session.locks.insert(key).second) added.push_back(std::move(key));
  if (added.empty()) return;
  Envelope e = new_envelope(kKindLocks);
  e.b = BodyBuilder().add("add", key_list_value(added)).add("del", Value::array()).done();
  broadcast(session, e, std::nullopt, actions);
}

void unlock_keys(LiveSession& session, const Value& body, SessionActions& actions) {
  std::vector<std::string> removed;
  for (std::string& key : key_texts(body, kLockKeysLimit))
    if (session.locks.erase(key) != 0) removed.push_back(std::move(key));
  if (removed.empty()) return;
  Envelope e = new_envelope(kKindLocks);
  e.b = BodyBuilder().add("add", Value::array()).add("del", key_list_value(removed)).done();
  broadcast(session, e, std::nullopt, actions);
}

void drop_holds_of(LiveSession& session, ClientId client, SessionActions& actions) {
  std::vector<std::string> cleared;
  for (auto hold = session.holds.begin(); hold != session.holds.end();) {
    if (hold->second.holder == client) {
      cleared.push_back(hold->first);
      erase_hold(session, hold++);
    } else {
      ++hold;
    }
  }
  announce_cleared(session, cleared, actions);
}

void expire_holds(LiveSession& session, Millis now, SessionActions& actions) {
  std::vector<std::string> cleared;
  for (auto hold = session.holds.begin(); hold != session.holds.end();) {
    if (hold->second.expires < now) {
      cleared.push_back(hold->first);
      erase_hold(session, hold++);
    } else {
      ++hold;
    }
  }
  announce_cleared(session, cleared, actions);
}

}  // namespace live
