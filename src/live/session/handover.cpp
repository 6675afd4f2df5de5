#include "live/session/handover.h"

#include <set>
#include <string>

#include "live/session/admission.h"
#include "live/session/chunks.h"
#include "live/session/session_texts.h"
#include "live/session/state.h"

namespace live {
namespace {

bool connection_keyed(const LiveSession& session, const SessionClient& client) {
  if (!client.connection) return false;
  const auto record = session.connections.find(*client.connection);
  return record != session.connections.end() && record->second.keyed;
}

bool may_take_over(const LiveSession& session, ClientId sender, ClientId target) {
  const auto found = session.clients.find(target);
  if (found == session.clients.end() || target == sender) return false;
  const SessionClient& client = found->second;
  return client.presence == Presence::in &&
         (client.role == Role::editor || client.role == Role::viewer);
}

// A client on a keyed connection keeps the ticket of its own handshake, which it already holds.
// Every other client gets a fresh one: the new host will only know the tickets in the state.
void refresh_tickets(LiveSession& session, ClientId target) {
  for (auto& [id, client] : session.clients) {
    if (id == target || client.role == Role::replica) continue;
    if (!client.ticket.empty() && connection_keyed(session, client)) continue;
    client.ticket.assign(kTicketBytes, 0);
    session.entropy().fill(client.ticket);
  }
}

bool has_relay(const LiveSession& session) {
  for (const auto& [kid, key] : session.keys)
    if (key.kind == KeyKind::relay) return true;
  return has_relay_client(session.clients);
}

// The addresses that may be passed on, at most 16 of 1 to 64 bytes, in the order given.
Array usable_addresses(const Value& body) {
  Array kept;
  for (const Value& item : map_get_array(body, "addrs")) {
    if (kept.size() == kMoveAddressesMax) break;
    const auto address = item.as_str();
    if (address && !address->empty() && address->size() <= kMoveAddressBytesMax)
      kept.emplace_back(*address);
  }
  return kept;
}

}  // namespace

void start_handover(LiveSession& session, ClientId sender, const Envelope& envelope,
                    SessionActions& actions) {
  if (session.handover_target) return;
  const auto target = static_cast<ClientId>(map_get_u64(envelope.b, "to").value_or(0));
  if (!may_take_over(session, sender, target)) {
    Envelope off = new_envelope(kKindHandoverOff);
    off.b = BodyBuilder().add("to", Value(target)).add("reason", Value(kHandoverUnknown)).done();
    send_to_client(session.clients, sender, off, actions);
    return;
  }
  session.handover_target = target;
  refresh_tickets(session, target);
  // A target whose connection id was just taken over by another peer hears nothing.
  const auto found = session.clients.find(target);
  if (found == session.clients.end() || !found->second.connection) return;
  const ConnectionId connection = *found->second.connection;
  const Bytes state = encode_state(export_state(session, target));
  const bool relay = has_relay(session);

  const std::size_t count = chunk_count(state.size());
  for (std::size_t i = 0; i < count; ++i) {
    BodyBuilder body;
    body.add("from", Value(sender))
        .add("i", Value(i))
        .add("of", Value(count))
        .add("data", Value::bin(chunk_at(state, i)));
    if (i == 0) body.add("bytes", Value(state.size())).add("relay", Value(relay));
    Envelope chunk = new_envelope(kKindHandover);
    chunk.b = body.done();
    send_on(connection, std::move(chunk), actions);
  }
}

void handle_moved(LiveSession& session, ClientId sender, const Envelope& envelope,
                  SessionActions& actions) {
  if (session.handover_target != sender || session.session_moved) return;
  const Value& body = envelope.b;
  Array addresses = usable_addresses(body);
  const auto port = map_get_u64(body, "port");
  if (!port || addresses.empty() || *port == 0 || *port > kMovePortMax) return;
  session.session_moved = true;

  std::optional<std::string> room;
  if (const auto given = map_get_str(body, "room"); given && given->size() <= kMoveRoomBytesMax)
    room = std::string(*given);
  const Value addrs = Value::array(std::move(addresses));

  for (const auto& [id, client] : session.clients) {
    if (id == sender || client.presence != Presence::in || client.role == Role::replica ||
        !client.connection)
      continue;
    BodyBuilder move;
    move.add("addrs", addrs).add("port", Value(*port)).add("host", Value(sender));
    if (room) move.add("room", Value(*room));
    // A connection the engine no longer knows is treated as keyed: a ticket never goes out on a
    // connection whose protection is unknown.
    const auto record = session.connections.find(*client.connection);
    const bool keyed = record == session.connections.end() || record->second.keyed;
    if (!keyed && !client.ticket.empty()) move.add("ticket", Value::bin(client.ticket));
    Envelope e = new_envelope(kKindMove);
    e.b = move.done();
    send_on(*client.connection, std::move(e), actions);
  }
}

}  // namespace live
