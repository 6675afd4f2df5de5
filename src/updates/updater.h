#pragma once

#include <memory>

#include "updates/check.h"

namespace updates {

// The updater's outside parts, a managed state beside `Updates`: what a check needs from the
// program (names, version, the network policy, the file to replace, the restart) and who asks
// the person. The program puts the desktop's dialogs here before the loop serves any command;
// tests put scripted answers, a test server's authority and a recorder of restarts in place.
class Updater {
 public:
  Updater(CheckEnv env, std::unique_ptr<UpdateQuestions> questions)
      : env_(std::move(env)), questions_(std::move(questions)) {
    env_.questions = questions_.get();
  }

  const CheckEnv& env() const { return env_; }
  // Only before the loop serves commands (or between a test's checks).
  CheckEnv& env() { return env_; }
  void set_questions(std::unique_ptr<UpdateQuestions> questions) {
    questions_ = std::move(questions);
    env_.questions = questions_.get();
  }

 private:
  CheckEnv env_;
  std::unique_ptr<UpdateQuestions> questions_;
};

}  // namespace updates
