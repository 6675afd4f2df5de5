#pragma once

// A whole session written out as one MessagePack map, and a session started again from such a
// map: the page's export, the state a window starts a session from, and what a hand-over sends
// to the new host. The same bytes are a stored format and a wire format, so the map's entries and
// their order are fixed.
//
// The state carries every client's resume token and ticket and every live invite's secret: it is
// as secret as the keys themselves. It is never written to a log, and neither is an import's input.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/msg/bytes.h"
#include "live/msg/value.h"
#include "live/session/session.h"

namespace live {

inline constexpr std::string_view kStateFormat = "quillmar-live-state";
inline constexpr std::uint64_t kStateVersion = 1;

// The refusals of an import.
inline constexpr std::string_view kImportNotState = "not a session state";
inline constexpr std::string_view kImportOtherApp = "another app or schema";
inline constexpr std::string_view kImportClientId = "client id";
inline constexpr std::string_view kImportLogSeq = "log seq";
inline constexpr std::string_view kImportKey = "key";
inline constexpr std::string_view kImportKeyName = "key name";
inline constexpr std::string_view kImportProp = "prop";
inline constexpr std::string_view kImportPropKey = "prop key";

// An imported session id keeps this many characters.
inline constexpr std::size_t kImportedIdChars = 64;
// Commits are numbered by a plain increment. A state may not start the count beyond the largest
// integer that a page's number holds exactly: far above any real session, so the count can never
// run out and wrap back to numbers the clients already hold.
inline constexpr std::uint64_t kMaxImportedSeq = (std::uint64_t{1} << 53) - 1;
// `next_client` past the last id: no client can be created any more.
inline constexpr std::uint64_t kClientIdsExhausted = std::uint64_t{UINT32_MAX} + 1;

struct ImportError {
  std::string text;
  bool operator==(const ImportError&) const = default;
};

// The state map of a running session. With a target (a hand-over), the target is written as the
// host and every other host as an editor. Reads the session without changing it.
Value export_state(const LiveSession& session, std::optional<ClientId> target = std::nullopt);

// The MessagePack bytes of a state map; the process stops with "state encodes" when the map is
// larger than MessagePack can describe.
Bytes encode_state(const Value& state);

// A new session from a state map, at `now`: every client away, each with a rejoin key when it has
// a ticket, the live invites carried over. Secrets, codes and tokens of the new session are drawn
// from `entropy`, which must outlive it.
std::expected<LiveSession, ImportError> import_state(SessionConfig config, const Value& state,
                                                     Millis now, Entropy& entropy = os_entropy());

// The records of the state map.
Value client_record_value(const SessionClient& client, Role role, std::uint64_t last_n);
Value log_entries_value(const std::deque<LogEntry>& log);
Value revision_record_value(const std::string& key, const KeyRevision& revision,
                            std::uint64_t writes);
Value invite_record_value(const SessionKey& invite, Millis now);

// The clients that hold a ticket, ascending, with their tickets.
std::vector<std::pair<ClientId, const Bytes*>> ticket_owners(const LiveSession& session);

}  // namespace live
