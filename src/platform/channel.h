#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/invoke.h"
#include "platform/responder.h"
#include "util/transfer_budget.h"

namespace platform {

class App;

// One command from a page, as the dispatcher receives it.
struct CommandRequest {
  std::string name;
  std::string label;  // the calling window's label: the caller's identity
  Payload payload;
  Headers headers;
  Responder responder;
  // The calling view's budget for answers built from files, shared by all its calls: a command
  // takes its answer's size from it before making the bytes (see post_blocking_within).
  std::shared_ptr<util::TransferBudget> answer_budget;
};

// Answers false when it does not know the name; the channel then answers "Command <name> not
// found".
using CommandDispatcher = std::function<bool(App&, CommandRequest&&)>;

// Receives the page commands of one web view. Every call is checked again here: the view must be
// one of the shell's windows and show a quillmar://localhost/ page, whatever the web process says.
void attach_command_channel(App& app, WebKitWebView* view, CommandDispatcher dispatcher);

// Whether a view's current address is one of the shell's own pages.
bool shows_own_page(WebKitWebView* view);

// Evaluates `script` in the view's main frame, its result and failures dropped, only while the view
// shows one of the shell's own pages: checked here, and again by the script where it runs. Answers
// whether the script was sent.
bool evaluate_in_own_page(WebKitWebView* view, std::string_view script);

// The refusal for a call named `name` from `view`, or none when the call may go to the dispatcher:
// only views of the shell's own windows showing its own pages, and never a framework command.
std::optional<std::string> channel_refusal(App& app, WebKitWebView* view, std::string_view name);

}  // namespace platform
