#include "live/session/edits.h"

#include "live/session/session_texts.h"

namespace live {

Envelope commit_message(const LogEntry& entry) {
  Envelope e = new_envelope(kKindCommit);
  e.c = entry.c;
  e.n = entry.n;
  e.q = entry.q;
  e.b = BodyBuilder()
            .add("c", Value(entry.c))
            .add("n", Value(entry.n))
            .add("label", Value(entry.label))
            .add("ops", entry.ops)
            .add("touched", entry.touched)
            .done();
  return e;
}

std::vector<Envelope> resend_refusals(const SessionClient& client, std::uint64_t from) {
  std::vector<Envelope> out;
  for (const KeptRefusal& kept : client.refusals) {
    if (kept.n < from) continue;
    Envelope e = new_envelope(kKindRefuse);
    e.n = kept.n;
    e.b = kept.body;
    out.push_back(std::move(e));
  }
  return out;
}

void run_edit_pipeline(LiveSession&, SessionActions&) {}

}  // namespace live
