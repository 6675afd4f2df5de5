#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

// Runs a script the shell pushes into its pages under Node, in a bare window with or without the
// page's hook defined, and answers the calls the script made (see run_page_script.mjs).
namespace testing_support {

inline std::expected<nlohmann::json, std::string> run_page_script(const std::string& script,
                                                                  const std::string& hook,
                                                                  bool hook_defined) {
  char name[] = "/tmp/qm-page-script-XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return std::unexpected("temporary file");
  const bool written =
      ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  std::string output;
  int status = -1;
  if (written) {
    const std::string command = std::string("'") + QM_NODE + "' '" + QM_SOURCE_DIR +
                                "/tests/support/run_page_script.mjs' '" + name + "' '" + hook +
                                "' " + (hook_defined ? "with" : "without") + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
      status = ::pclose(pipe);
    }
  }
  ::unlink(name);
  if (!written) return std::unexpected("could not write the script");
  if (status != 0) return std::unexpected("the script failed: " + output);
  auto calls = nlohmann::json::parse(output, nullptr, false);
  if (calls.is_discarded()) return std::unexpected("not JSON: " + output);
  return calls;
}

}  // namespace testing_support
