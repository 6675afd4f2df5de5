#include "live/session/invites.h"

#include <algorithm>
#include <vector>

#include "live/session/codes.h"
#include "live/session/session_texts.h"
#include "util/fatal.h"

namespace live {
namespace {

constexpr std::string_view kOwnCodeParses = "own code parses";

Envelope code_message(std::string_view code, std::string_view kid, Millis expires_in,
                      bool one_time) {
  Envelope e = new_envelope(kKindCode);
  e.b = BodyBuilder()
            .add("code", Value(code))
            .add("tag", Value(kid))
            .add("expires", Value(expires_in))
            .add("one_time", Value(one_time))
            .done();
  return e;
}

}  // namespace

bool create_invite(LiveSession& session, bool one_time, Millis ttl,
                   const std::optional<std::string>& replaces, Millis now,
                   SessionActions& actions) {
  for (int draw = 0; draw < kInviteDrawLimit; ++draw) {
    const std::string code = new_code(session.entropy());
    const auto parsed = parse_code(code);
    if (!parsed) util::stop_process(kOwnCodeParses);
    if (session.keys.contains(parsed->kid)) continue;

    SessionKey key;
    key.secret = Bytes(parsed->secret.begin(), parsed->secret.end());
    key.context = std::string(kInviteContextPrefix) + parsed->kid;
    key.kind = KeyKind::invite;
    key.code = code;
    key.ttl = ttl;
    key.expires = add_ms(now, ttl);
    key.one_time = one_time;
    session.insert_key(parsed->kid, std::move(key));

    Envelope announce = code_message(code, parsed->kid, ttl, one_time);
    if (replaces) {
      auto* body = announce.b.as_map();
      body->emplace_back(Value("reason"), Value(kGoneWrongTries));
      body->emplace_back(Value("replaces"), Value(*replaces));
    }
    notify_hosts(session, announce, actions);
    return true;
  }
  return false;
}

void send_invite_list(LiveSession& session, SessionActions& actions) {
  const std::vector<std::string> carried = std::exchange(session.carried_invites, {});
  for (const std::string& kid : carried) {
    const auto key = session.keys.find(kid);
    if (key == session.keys.end() || key->second.kind != KeyKind::invite) continue;
    Envelope announce = code_message(
        key->second.code, kid, elapsed_ms(key->second.expires, session.now), key->second.one_time);
    announce.b.as_map()->emplace_back(Value("carried"), Value(true));
    notify_hosts(session, announce, actions);
  }
}

Envelope code_gone_message(std::string_view kid, std::string_view reason) {
  Envelope e = new_envelope(kKindCodeGone);
  e.b = BodyBuilder().add("kid", Value(kid)).add("reason", Value(reason)).done();
  return e;
}

void register_relay_key(LiveSession& session, const Value& body, Millis now) {
  const Value* kid_value = map_get(body, "kid");
  const Value* secret_value = map_get(body, "secret");
  const auto kid = kid_value ? kid_value->as_str() : std::nullopt;
  const auto secret = secret_value ? secret_value->as_bin() : std::nullopt;
  const auto context = map_get_str(body, "context");
  if (!kid || kid->empty() || kid->size() > kRelayKidMax) return;
  if (!secret || secret->size() < kRelaySecretMin) return;
  if (!context || context->size() < kRelayContextMin || !context->starts_with(kRelayContextPrefix))
    return;
  const Millis ttl = map_get_u64(body, "ttl").value_or(kRelayTtlDefault);
  const Value* one_time = map_get(body, "one_time");

  SessionKey key;
  key.secret = Bytes(secret->begin(), secret->end());
  key.context = std::string(*context);
  key.kind = KeyKind::relay;
  key.ttl = ttl;
  key.expires = add_ms(now, ttl);
  key.one_time = one_time && one_time->as_bool().value_or(false);
  session.insert_key(std::string(*kid), std::move(key));
}

void handle_invite_request(LiveSession& session, const Value& body, Millis now,
                           SessionActions& actions) {
  const Value* one_time_value = map_get(body, "one_time");
  const bool one_time = one_time_value && one_time_value->as_bool().value_or(false);
  const auto asked = map_get_u64(body, "ttl");
  const Millis ttl = asked ? std::clamp(*asked, kInviteTtlMin, kInviteTtlMax) : kInviteTtlDefault;
  create_invite(session, one_time, ttl, std::nullopt, now, actions);
}

void withdraw_keys(LiveSession& session, const Value& body, SessionActions& actions) {
  std::vector<std::string> kids;
  if (const auto kid = map_get_str(body, "kid")) {
    kids.emplace_back(*kid);
  } else {
    for (const auto& [kid, key] : session.keys)
      if (key.kind != KeyKind::rejoin) kids.push_back(kid);
  }
  for (const std::string& kid : kids) {
    if (session.keys.erase(kid) == 0) continue;
    notify_hosts(session, code_gone_message(kid, kGoneStopped), actions);
  }
}

void issue_assistant_key(LiveSession& session, ClientId sender, ConnectionId connection, Millis now,
                         SessionActions& actions) {
  Envelope reply = new_envelope(kKindAssistantKey);
  const auto found = session.clients.find(sender);
  if (found == session.clients.end()) return;
  const SessionClient& owner = found->second;
  const bool may_ask = (owner.role == Role::host || owner.role == Role::editor) && owner.of == 0;
  if (!may_ask) {
    reply.b = BodyBuilder().add("reason", Value(kDenyRole)).done();
    send_on(connection, std::move(reply), actions);
    return;
  }
  std::size_t count = 0;
  for (const auto& [id, client] : session.clients)
    if (client.of == sender && client.presence != Presence::away) ++count;
  for (const auto& [kid, key] : session.keys)
    if (key.kind == KeyKind::assistant && key.owner == sender && now < key.expires) ++count;
  if (count >= kMaxAssistantsPerOwner) {
    reply.b = BodyBuilder().add("reason", Value("limit")).done();
    send_on(connection, std::move(reply), actions);
    return;
  }

  const std::string kid = std::string(kAssistantKidPrefix) + std::to_string(sender) + ":" +
                          random_hex_id(session.entropy(), kAssistantKidHexBytes);
  SessionKey key;
  key.secret.resize(kAssistantSecretSize);
  session.entropy().fill(key.secret);
  key.context = std::string(kAssistantContextPrefix) + session.id;
  key.kind = KeyKind::assistant;
  key.owner = sender;
  key.ttl = kAssistantTtl;
  key.expires = add_ms(now, kAssistantTtl);
  key.one_time = true;
  reply.b = BodyBuilder()
                .add("kid", Value(kid))
                .add("secret", Value::bin(key.secret))
                .add("context", Value(key.context))
                .done();
  session.insert_key(kid, std::move(key));
  send_on(connection, std::move(reply), actions);
}

}  // namespace live
