#pragma once

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <string>

namespace updates {

// Replaces this process with `program`: first gives up the application's single-instance name on
// the session bus, so the new process becomes the primary instance instead of handing its launch
// back to this one, then execs it with no arguments (the files and links of this launch were
// already handled). Returns only when that failed.
std::expected<void, std::string> restart_program(GApplication* app,
                                                 const std::filesystem::path& program);

}  // namespace updates
