/*
 * Launches a shell to run a test's body and turns the outcome into test results, the shorter
 * overload passing an empty argument list to the longer one.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace uitest {

int run_shell(const std::filesystem::path& site_root, std::function<void(platform::App&)> body) {
  return run_shell(site_root, {}, std::move(body));
}

int run_shell(const std::filesystem::path& site_root, const std::vector<std::string>& args,
              std::function<void(platform::App&)> body, const shell::SetupOptions& setup) {
  const ShellRun run = launch_shell(site_root, args, std::move(body), setup);
  // Nothing the test says ran: that is a failure, not a pass.
  if (!run.body_ran)
    ADD_FAILURE() << "the shell exited with status " << run.status
                  << " without running the test's body (no display, or another shell holds the "
                     "application id on this D-Bus session)";
  // Non-fatal like the check above, so a caller still gets the status after a failure.
  EXPECT_EQ(run.status, 0) << "the shell's exit status";
  return run.status;
}

}  // namespace uitest
