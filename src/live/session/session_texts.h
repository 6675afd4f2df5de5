#pragma once

// The engine's fixed texts and limits. The pages' own live client reads these words, so they are
// part of the wire protocol.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "live/session/session_types.h"

namespace live {

// Close reasons (the frame errors and "bad handshake"/"wrong code" live with their modules).
inline constexpr std::string_view kCloseEnded = "ended";
inline constexpr std::string_view kCloseHandshakeExpected = "handshake expected";
inline constexpr std::string_view kCloseUnknownCode = "unknown code";
inline constexpr std::string_view kCloseHelloExpected = "hello expected";
inline constexpr std::string_view kCloseReplaced = "replaced";
inline constexpr std::string_view kCloseTimeout = "timeout";
inline constexpr std::string_view kCloseDenied = "denied";
inline constexpr std::string_view kCloseBye = "bye";
inline constexpr std::string_view kCloseGone = "gone";
inline constexpr std::string_view kCloseRemoved = "removed";

// Reasons of "deny".
inline constexpr std::string_view kDenyProtocol = "protocol";
inline constexpr std::string_view kDenyApp = "app";
inline constexpr std::string_view kDenySchema = "schema";
inline constexpr std::string_view kDenyRole = "role";
inline constexpr std::string_view kDenyHostTaken = "host-taken";
inline constexpr std::string_view kDenyFull = "full";
inline constexpr std::string_view kDenyResume = "resume";
inline constexpr std::string_view kDenyByHost = "host";

// Reasons of "code-gone".
inline constexpr std::string_view kGoneUsed = "used";
inline constexpr std::string_view kGoneExpired = "expired";
inline constexpr std::string_view kGoneWrongTries = "wrong-tries";
inline constexpr std::string_view kGoneStopped = "stopped";

// Message kinds.
inline constexpr std::string_view kKindPake = "pake";
inline constexpr std::string_view kKindHello = "hello";
inline constexpr std::string_view kKindDeny = "deny";
inline constexpr std::string_view kKindWaiting = "waiting";
inline constexpr std::string_view kKindJoin = "join";
inline constexpr std::string_view kKindWelcome = "welcome";
inline constexpr std::string_view kKindPeer = "peer";
inline constexpr std::string_view kKindHolds = "holds";
inline constexpr std::string_view kKindCode = "code";
inline constexpr std::string_view kKindCodeGone = "code-gone";
inline constexpr std::string_view kKindCommit = "commit";
inline constexpr std::string_view kKindRefuse = "refuse";
inline constexpr std::string_view kKindPing = "ping";
inline constexpr std::string_view kKindPong = "pong";
inline constexpr std::string_view kKindBye = "bye";
inline constexpr std::string_view kKindEnd = "end";
inline constexpr std::string_view kKindRemoved = "removed";
inline constexpr std::string_view kKindRekey = "rekey";
inline constexpr std::string_view kKindKey = "key";
inline constexpr std::string_view kKindInvite = "invite";
inline constexpr std::string_view kKindUninvite = "uninvite";
inline constexpr std::string_view kKindAssistant = "assistant";
inline constexpr std::string_view kKindAssistantKey = "assistant-key";
inline constexpr std::string_view kKindApprove = "approve";
inline constexpr std::string_view kKindSnapreq = "snapreq";
inline constexpr std::string_view kKindLocks = "locks";
inline constexpr std::string_view kKindHold = "hold";
inline constexpr std::string_view kKindRelease = "release";
inline constexpr std::string_view kKindLock = "lock";
inline constexpr std::string_view kKindUnlock = "unlock";
inline constexpr std::string_view kKindEdit = "edit";
inline constexpr std::string_view kKindValid = "valid";
inline constexpr std::string_view kKindValidate = "validate";
inline constexpr std::string_view kKindWarn = "warn";
inline constexpr std::string_view kKindSave = "save";
inline constexpr std::string_view kKindSaved = "saved";
inline constexpr std::string_view kKindPresence = "presence";
inline constexpr std::string_view kKindRole = "role";
inline constexpr std::string_view kKindRemove = "remove";
inline constexpr std::string_view kKindHandoverOff = "handover-off";
inline constexpr std::string_view kKindSnap = "snap";
inline constexpr std::string_view kKindRevs = "revs";
inline constexpr std::string_view kKindHandover = "handover";
inline constexpr std::string_view kKindMoved = "moved";
inline constexpr std::string_view kKindMove = "move";

// Catch-up choices of the welcome.
inline constexpr std::string_view kCatchupNone = "none";
inline constexpr std::string_view kCatchupLog = "log";
inline constexpr std::string_view kCatchupSnapshot = "snapshot";

// Connection routes.
inline constexpr std::string_view kViaLan = "lan";
inline constexpr std::string_view kViaRelay = "relay";
inline constexpr std::string_view kViaLocal = "local";

// Key kids and contexts.
inline constexpr std::string_view kRejoinKidPrefix = "h:";
inline constexpr std::string_view kAssistantKidPrefix = "a:";
inline constexpr std::string_view kInviteContextPrefix = "lan:";
inline constexpr std::string_view kRelayContextPrefix = "relay:";
inline constexpr std::string_view kRejoinContextPrefix = "rejoin:";
inline constexpr std::string_view kAssistantContextPrefix = "assistant:";

inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxWrongTries = 3;
inline constexpr Millis kNeverExpires = 4611686018427387903;
inline constexpr Millis kInviteTtlDefault = 600'000;
inline constexpr Millis kInviteTtlMin = 10'000;
inline constexpr Millis kInviteTtlMax = 86'400'000;
inline constexpr Millis kRelayTtlDefault = 28'800'000;
inline constexpr Millis kAssistantTtl = 60'000;
inline constexpr Millis kHoldLease = 30'000;
inline constexpr std::size_t kHoldKeysLimit = 10'000;   // keys one "hold" considers
inline constexpr std::size_t kLockKeysLimit = 100'000;  // keys one "lock" or "unlock" considers
inline constexpr std::size_t kRelayKidMax = 64;
inline constexpr std::size_t kRelaySecretMin = 16;
inline constexpr std::size_t kRelayContextMin = 6;
inline constexpr std::size_t kAssistantSecretSize = 32;
inline constexpr std::size_t kAssistantKidHexBytes = 4;
inline constexpr std::size_t kMaxAssistantsPerOwner = 4;
inline constexpr std::size_t kSessionIdBytes = 8;
inline constexpr std::size_t kResumeTokenBytes = 16;
inline constexpr std::size_t kResumeHoldsLimit = 10'000;

// Reasons of "refuse", "warn" and "removed", and the ends of a session.
inline constexpr std::string_view kRefuseGone = "gone";
inline constexpr std::string_view kRefuseRole = "role";
inline constexpr std::string_view kRefuseLocked = "locked";
inline constexpr std::string_view kRefuseHeld = "held";
inline constexpr std::string_view kRefuseExists = "exists";
inline constexpr std::string_view kRefuseDeleted = "deleted";
inline constexpr std::string_view kRefuseChanged = "changed";
inline constexpr std::string_view kRefuseInvalid = "invalid";
inline constexpr std::string_view kReasonFlood = "flood";
inline constexpr std::string_view kReasonByHost = "host";
inline constexpr std::string_view kReasonPerson = "person";
inline constexpr std::string_view kReasonLimit = "limit";
inline constexpr std::string_view kEndHostEnded = "host-ended";
inline constexpr std::string_view kEndHostLeft = "host-left";

// The edit pipeline's bounds.
inline constexpr std::size_t kEditQueueLimit = 1000;     // more pending edits remove the client
inline constexpr std::size_t kEditWarnAbove = 200;       // more pending edits warn once
inline constexpr std::size_t kEditWarnRearmBelow = 100;  // fewer after a drain warn again
inline constexpr double kEditRatePerSecond = 100.0;
inline constexpr double kEditBurst = 100.0;
inline constexpr std::size_t kTouchedScanLimit = 100'000;
inline constexpr std::size_t kKeptRefusalsLimit = 1000;

// What peers may make the host keep. Each table that peers grow has a ceiling, so that no peer can
// run the host out of memory (the engine's entries cannot fail, and the session must go on for
// everybody else). The ceilings are sized from the largest message there is: a peer on another
// machine sends at most kLargestRemoteMessage bytes at once (the LAN listener's limit for it), a
// peer on this machine at most kMaxInboundFrameBytes (frames.h). Sizes are held bytes
// (held_bytes): memory, not wire bytes.
inline constexpr std::size_t kLargestRemoteMessage = 1'114'112;
// A client's edits waiting for their turn: about 30 of the largest edits a remote peer can send.
// Past it (and the 1000 edits of kEditQueueLimit) the client is removed as a flooder; a single
// edit is never refused for its size here, the frame limit bounds it.
inline constexpr std::size_t kMaxPendingEditBytes = 32 * 1024 * 1024;
// The commit log: about 120 of the largest remote edits, or 10,000 ordinary ones. Like the count
// limit, the oldest commits go first; a client that needs them gets a snapshot instead.
inline constexpr std::size_t kMaxLogBytes = 128 * 1024 * 1024;
// The key tables (revisions, fields, whole writes): a million keys of 30 bytes in all three. An
// edit that would add keys past it is refused "invalid"; edits of keys already known still pass.
inline constexpr std::size_t kMaxKeyTableBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kKeyEntryBytes = 96;  // a hash-table entry beside its key text
// Holds of one client: as many keys as one "hold" considers, and no more key text than one
// message from a remote peer carries. Keys past either are skipped, as keys held by others are.
inline constexpr std::size_t kMaxHoldsPerClient = kHoldKeysLimit;
inline constexpr std::size_t kMaxHeldKeyBytesPerClient = kLargestRemoteMessage;
// Each "hold" is announced to everybody; a client may send ten a second (bursts of ten). A
// "hold" beyond that is dropped, as any hold that cannot be taken is, without a word.
inline constexpr double kHoldRatePerSecond = 10.0;
inline constexpr double kHoldBurst = 10.0;
// Each presence value is copied to every member; a client's changes go out at most 30 times a
// second (bursts of 30), the latest value waiting for its turn. A value holding more than this is
// dropped and the previous one stays.
inline constexpr double kPresenceRatePerSecond = 30.0;
inline constexpr double kPresenceBurst = 30.0;
inline constexpr std::size_t kMaxPresenceBytes = 65'536;

// The upkeep's intervals and limits.
inline constexpr Millis kPresenceInterval = 16;       // a batch when at least this much passed
inline constexpr Millis kPingInterval = 1'999;        // a ping pass when more than this passed
inline constexpr Millis kSilenceLimit = 6'000;        // silent for more than this: gone
inline constexpr Millis kConnectionTimeout = 10'000;  // no client after more than this: closed
inline constexpr Millis kAwayLimit = 600'000;         // away for more than this: forgotten

// Texts that clients give, as kept.
inline constexpr std::size_t kNameChars = 80;          // "name", "device"
inline constexpr std::size_t kAssertionBytes = 2048;   // longer assertions are dropped whole
inline constexpr std::size_t kPictureBytes = 16384;    // longer pictures are dropped whole
inline constexpr std::size_t kDisplayTextChars = 200;  // texts given for display or record

// Catch-up by snapshot.
inline constexpr std::size_t kChunkBytes = 262'144;  // of snapshot or state data per message
inline constexpr std::size_t kRevsPerMessage = 10'000;
// A source that has not answered a snapshot request in this time is passed over for that joiner
// and the next source is asked: a page that hung (or a large document on a slow relay that still
// has not arrived after this long) must not hold every later joiner back.
inline constexpr Millis kSnapshotAnswerLimit = 30'000;

// Hand-over and move.
inline constexpr std::string_view kHandoverUnknown = "unknown";
inline constexpr std::size_t kMoveAddressesMax = 16;
inline constexpr std::size_t kMoveAddressBytesMax = 64;
inline constexpr std::uint64_t kMovePortMax = 65'535;
inline constexpr std::size_t kMoveRoomBytesMax = 64;
inline constexpr std::size_t kTicketBytes = 32;
// The process stops with this when the state cannot be written, which only a state larger than
// MessagePack can describe would cause.
inline constexpr std::string_view kStateEncodesMessage = "state encodes";

// Digits of a client's prefix: base 23 without i, l and o.
inline constexpr std::string_view kPrefixDigits = "abcdefghjkmnpqrstuvwxyz";

// An invite kid is two of 32 symbols, so at most 1,024 can exist at once. Drawing stops after this
// many taken kids: a table that full is not given an endless loop.
inline constexpr int kInviteDrawLimit = 4096;

}  // namespace live
