/*
 * Links transports to the session engine: inbound bytes are opened, decoded and handed to the
 * engine, and the list of actions it returns is carried out into the outbound sinks. Both
 * directions share one table, whose entry holds a connection's keys and sink. The entry has to be
 * there before the engine is told of a connection, and is gone before the engine is told of its
 * end. Actions for an id without an entry are skipped.
 */
#include "live/session/action_executor.h"

#include <type_traits>
#include <utility>

#include "live/msg/envelope.h"
#include "live/session/session_texts.h"

namespace live {

void ActionExecutor::push(Entry& entry, Outbound item) {
  // An entry may have been opened with an empty sink, and calling an empty std::function throws.
  if (entry.sink) entry.sink(std::move(item));
}

bool ActionExecutor::keyed(ConnectionId id) const {
  const auto found = table_.find(id);
  return found != table_.end() && found->second.keys.has_value();
}

void ActionExecutor::open(ConnectionId id, std::string_view via, bool local, OutboundSink sink,
                          Millis now, std::function<void()> admitted) {
  // Stored before the engine is called, because its answer may already hold Sends or keys for this
  // id and execute skips ids it can't find.
  table_.insert_or_assign(id, Entry{std::nullopt, std::move(sink), local, std::move(admitted)});
  execute(session_.on_connection_open(id, local, via, now));
}

void ActionExecutor::frame(ConnectionId id, ByteView bytes, Millis now) {
  const auto found = table_.find(id);
  if (found == table_.end()) return;
  if (bytes.size() > kMaxInboundFrameBytes) {
    drop(id, found->second.keys ? frame_error_text(FrameError::bad_frame) : kTooLargeError, now);
    return;
  }
  // Declared out here because payload becomes a view into it, which the decoder reads after the
  // keyed block has ended.
  Bytes plain;
  ByteView payload = bytes;
  if (found->second.keys) {
    auto opened = open_frame(*found->second.keys, bytes);
    if (!opened) {
      drop(id, frame_error_text(opened.error()), now);
      return;
    }
    // A rekey marker only moves the keys on; a host's key block never receives one.
    if (opened->kind == FrameKind::rekey) return;
    plain = std::move(opened->payload);
    payload = plain;
  }
  auto envelope = decode_envelope(payload);
  if (!envelope) {
    drop(id, envelope.error().text, now);
    return;
  }
  execute(session_.on_frame(id, std::move(*envelope), now));
}

void ActionExecutor::close(ConnectionId id, Millis now) {
  table_.erase(id);
  execute(session_.on_connection_closed(id, now));
}

void ActionExecutor::host_event(const Envelope& envelope) {
  SessionActions actions;
  notify_hosts(session_, envelope, actions);
  execute(std::move(actions));
}

void ActionExecutor::tick(Millis now) {
  execute(session_.tick(now));
}

void ActionExecutor::drop(ConnectionId id, std::string_view reason, Millis now) {
  if (const auto found = table_.find(id); found != table_.end()) {
    // The close item is queued first, since erasing the entry destroys the sink it needs.
    push(found->second, outbound::Close{std::string(reason)});
    table_.erase(found);
  }
  execute(session_.on_connection_closed(id, now));
}

void ActionExecutor::execute(SessionActions actions) {
  // The envelope whose bytes `encoded_` holds. Held, so that its address cannot be reused by
  // another envelope while the list is carried out.
  std::shared_ptr<const Envelope> encoded_for;
  for (SessionAction& action : actions) {
    std::visit(
        [this, &encoded_for](auto& a) {
          using A = std::decay_t<decltype(a)>;
          // Looked up afresh for each action: an earlier Close in the same list may have erased
          // the entry.
          const auto found = table_.find(a.connection);
          if (found == table_.end()) return;
          Entry& entry = found->second;
          if constexpr (std::is_same_v<A, actions::Send>) {
            // A broadcast is encoded once; each member's copy is sealed from the same bytes.
            if (encoded_for != a.envelope) {
              encoded_.clear();
              encode_envelope_into(*a.envelope, encoded_);
              encoded_for = a.envelope;
            }
            Bytes bytes;
            if (entry.keys) {
              if (auto sealed = seal_frame_into(*entry.keys, FrameKind::data, encoded_, bytes);
                  !sealed) {
                // The entry stays until the transport reports its end.
                push(entry, outbound::Close{std::string(frame_error_text(sealed.error()))});
                return;
              }
            } else {
              // Copied, not moved, as the next Send of the same envelope reads these bytes again.
              bytes = encoded_;
            }
            push(entry, outbound::Data{std::move(bytes)});
            // Every way into a session ends in its welcome.
            if (entry.admitted && a.envelope->t == kKindWelcome) {
              // Emptied before it runs, so a later welcome does not call it a second time.
              std::exchange(entry.admitted, {})();
            }
          } else if constexpr (std::is_same_v<A, actions::Close>) {
            push(entry, outbound::Close{std::move(a.reason)});
            table_.erase(found);
          } else if constexpr (std::is_same_v<A, actions::InstallKeys>) {
            // The window's own page is never sealed.
            if (!entry.local) entry.keys = std::move(a.keys);
          } else {
            if (!entry.keys) return;
            auto marker = rekey_host(*entry.keys);
            if (!marker) {
              push(entry, outbound::Close{std::string(frame_error_text(marker.error()))});
              return;
            }
            push(entry, outbound::Data{std::move(*marker)});
          }
        },
        action);
  }
}

}  // namespace live
