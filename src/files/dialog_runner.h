#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/dialogs.h"

namespace files {

// What the person chose: none when they cancelled; otherwise each result, a local path or a URL.
using DialogPicks = std::optional<std::vector<std::string>>;
// An error when the dialog could not be shown at all.
using DialogOutcome = std::expected<DialogPicks, std::string>;
using DialogDone = std::function<void(DialogOutcome)>;

// Shows native file dialogs. Production uses the desktop's choosers; tests put a scripted one in
// its place to play the person.
class DialogRunner {
 public:
  virtual ~DialogRunner() = default;

  // Called on the event-loop thread, never blocking it. `done` runs exactly once, on the
  // event-loop thread, whatever becomes of the dialog (its window destroyed while it is open
  // included).
  virtual void show(DialogRequest request, DialogDone done) = 0;
};

// The dialogs in use, a managed state: the desktop's choosers, put in place before the loop
// serves any command (tests put a scripted runner there before their page asks for a dialog).
// Its show() is for the event-loop thread.
struct Dialogs {
  std::unique_ptr<DialogRunner> runner;
};

}  // namespace files
