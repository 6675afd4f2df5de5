#include "live/session/action_executor.h"

#include <type_traits>

#include "live/msg/envelope.h"

namespace live {

void ActionExecutor::push(Entry& entry, Outbound item) {
  if (entry.sink) entry.sink(std::move(item));
}

bool ActionExecutor::keyed(ConnectionId id) const {
  const auto found = table_.find(id);
  return found != table_.end() && found->second.keys.has_value();
}

void ActionExecutor::open(ConnectionId id, std::string_view via, bool local, OutboundSink sink,
                          Millis now) {
  table_.insert_or_assign(id, Entry{std::nullopt, std::move(sink), local});
  execute(session_.on_connection_open(id, local, via, now));
}

void ActionExecutor::frame(ConnectionId id, ByteView bytes, Millis now) {
  const auto found = table_.find(id);
  if (found == table_.end()) return;
  if (bytes.size() > kMaxInboundFrameBytes) {
    drop(id, found->second.keys ? frame_error_text(FrameError::bad_frame) : kTooLargeError, now);
    return;
  }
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
    push(found->second, outbound::Close{std::string(reason)});
    table_.erase(found);
  }
  execute(session_.on_connection_closed(id, now));
}

void ActionExecutor::execute(SessionActions actions) {
  for (SessionAction& action : actions) {
    std::visit(
        [this](auto& a) {
          using A = std::decay_t<decltype(a)>;
          const auto found = table_.find(a.connection);
          if (found == table_.end()) return;
          Entry& entry = found->second;
          if constexpr (std::is_same_v<A, actions::Send>) {
            Bytes bytes = encode_envelope(a.envelope);
            if (entry.keys) {
              auto sealed = seal_frame(*entry.keys, FrameKind::data, bytes);
              if (!sealed) {
                // The entry stays until the transport reports its end.
                push(entry, outbound::Close{std::string(frame_error_text(sealed.error()))});
                return;
              }
              bytes = std::move(*sealed);
            }
            push(entry, outbound::Data{std::move(bytes)});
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
