#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/fetch.h"
#include "updates/updates.h"

namespace updates {

// How a check ended when it did not fail. `installed` means the new program is starting; the
// command that asked gets no answer then.
enum class Outcome { off, busy, current, declined, installed };

// "off", "busy", "current", "declined" (the texts pages receive).
std::string_view outcome_text(Outcome outcome);

// What the person is told and asked. The desktop shows message dialogs; tests play the person.
class UpdateQuestions {
 public:
  virtual ~UpdateQuestions() = default;
  // "No update": shown and not waited for.
  virtual void tell_current(std::string text) = 0;
  // "Update available": blocks the calling thread (never the event loop) until the person
  // answers; true only for "Install now".
  virtual bool ask_install(std::string text) = 0;
};

// Starts the installed program in place of this one. Returns only when that failed (or, in
// tests, after recording the request).
using Restart = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Everything a check takes from outside the update settings.
struct CheckEnv {
  std::string product_name;
  std::string running_version;
  std::string target;
  FetchPolicy fetch;
  // $APPIMAGE as the program was started with, the file an update replaces.
  std::optional<std::string> appimage;
  UpdateQuestions* questions = nullptr;
  Restart restart;
};

std::string no_update_text(const CheckEnv& env);
std::string update_question_text(const CheckEnv& env, std::string_view offered);

// One update check, start to end: fetch and read the feed, ask when another version is offered,
// then download, verify, install and restart. Blocks for the network and for the person's
// answer, so it runs as a job of the blocking pool. Errors are the page's texts: "bad feed
// address", the key's own error, "network: ..." and "install: ...".
std::expected<Outcome, std::string> run_update_check(Updates& updates, const CheckEnv& env,
                                                     bool interactive);

}  // namespace updates
