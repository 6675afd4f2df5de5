#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "files/dialog_runner.h"

namespace testing_support {

// Plays the person at the file dialogs: records each request, and answers with the next scripted
// outcome. With nothing scripted the dialog stays open until the test answers it.
class ScriptedDialogs final : public files::DialogRunner {
 public:
  struct Shown {
    files::DialogRequest request;
    files::DialogDone done;  // empty once answered
  };

  void show(files::DialogRequest request, files::DialogDone done) override {
    shown.push_back({std::move(request), std::move(done)});
    if (script.empty()) return;
    auto outcome = std::move(script.front());
    script.pop_front();
    answer(shown.size() - 1, std::move(outcome));
  }

  // Answers the dialog shown `index`-th, once.
  void answer(std::size_t index, files::DialogOutcome outcome) {
    auto done = std::exchange(shown.at(index).done, nullptr);
    if (done) done(std::move(outcome));
  }

  static files::DialogOutcome cancel() { return files::DialogPicks{}; }
  static files::DialogOutcome pick(std::vector<std::string> results) {
    return files::DialogPicks{std::move(results)};
  }

  std::deque<files::DialogOutcome> script;
  std::vector<Shown> shown;
};

}  // namespace testing_support
