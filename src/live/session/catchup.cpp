#include "live/session/catchup.h"

namespace live {

void serve_next_snapshot(LiveSession&, SessionActions&) {}

}  // namespace live
