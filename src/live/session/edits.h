#pragma once

// The edit pipeline: each client's queue with its flood limits and rate, the session's queue, the
// checks against locks, holds and revisions, the replica's verdict, the commit and the refusal.
// The engine never looks inside an edit's operations; it only checks the keys the edit names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/session.h"

namespace live {

// An "edit" from a member that may edit: queued on the sender, the flood limits applied on the
// connection it came on, then drained under the sender's rate.
void accept_edit(LiveSession& session, ClientId sender, ConnectionId connection, Envelope edit,
                 Millis now, SessionActions& actions);

// Moves the client's pending edits into the session's queue as far as its rate allows. Edits that
// are not newer than the last one taken are dropped without a word (a resumed client resends).
void drain_edit_queue(LiveSession& session, ClientId client, Millis now);

// The entries of a "touched" array; at most the first 100,000 items are looked at.
std::vector<TouchedEntry> collect_touched_keys(const Value& touched);

// Checks and commits queued edits until the queue is empty or an edit is with the replica. Does
// nothing while a hand-over is pending, a verdict is awaited, or after the session ended.
void run_edit_pipeline(LiveSession& session, SessionActions& actions);

// Commits one edit: the next seq, the key revisions, the log, and "commit" to everybody.
void apply_edit(LiveSession& session, QueuedEdit edit, SessionActions& actions);

// "refuse" to the author alone, kept so that a returning author can ask for it again.
void refuse_edit(LiveSession& session, std::uint64_t n, ClientId author, std::string_view reason,
                 std::optional<ClientId> by, SessionActions& actions);

// Puts the edit under validation back at the front of the session's queue, for the next run of
// the pipeline to check again (and to ask whichever replica there is then).
void take_back_judged_edit(LiveSession& session);

// The replica's "valid" for the edit under validation.
void handle_valid(LiveSession& session, const Value& body, SessionActions& actions);

// The log's bounds: at most the config's `log_limit` commits and kMaxLogBytes held, the oldest
// dropped first. Appending keeps `log_bytes` with the log.
void append_to_log(LiveSession& session, LogEntry entry);
void trim_log(LiveSession& session);

// Held bytes, as the session's bounds count them: of a key-table entry whose key text has
// `key_size` bytes, of a pending edit, of a log entry.
std::size_t key_entry_bytes(std::size_t key_size);
std::size_t pending_edit_bytes(const Envelope& edit);
std::size_t log_entry_bytes(const LogEntry& entry);

// "commit" with c = author, n, q and {"c", "n", "label", "ops", "touched"}.
Envelope commit_message(const LogEntry& entry);

// One "refuse" per kept refusal whose n is at least `from`, oldest first.
std::vector<Envelope> resend_refusals(const SessionClient& client, std::uint64_t from);

}  // namespace live
