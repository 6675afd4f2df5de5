#pragma once

#include <memory>

#include "updates/check.h"

namespace platform {
class App;
}

namespace updates {

// The update messages as GTK message dialogs on the event-loop thread, in front of the
// application's active window.
std::unique_ptr<UpdateQuestions> make_gtk_update_questions(platform::App& app);

}  // namespace updates
