#pragma once

#include <functional>

namespace platform {

// Runs `fn` on the event-loop thread (the GTK main thread). From that thread itself it runs at
// once.
void post_to_main(std::function<void()> fn);

// Once the app's loop has returned: work posted before (still queued) or after never runs, since
// what it would touch is going. A later loop starts afresh.
void close_main_posts();

// Like post_to_main but always deferred to a later turn of the loop, even on the main thread.
void post_to_main_later(std::function<void()> fn);

}  // namespace platform
