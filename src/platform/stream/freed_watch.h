#pragma once

#include "util/transfer_budget.h"

namespace platform {

// Holds a lease on a memfd's bytes until the memfd is freed: once every descriptor of it, in this
// process and in the web process it was passed to, is closed. An answer handed to the channel
// still holds its memory until the page has read it, so a view's budget must not count it gone
// before then. Event-loop thread only. Where the memfd cannot be watched, the lease ends at once.
void hold_until_freed(int memfd, util::TransferBudget::Lease lease);

}  // namespace platform
