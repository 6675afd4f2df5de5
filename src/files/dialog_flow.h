#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "files/dialog_runner.h"
#include "files/grants.h"

namespace files {

enum class DialogCommand : std::uint8_t { open, save, folder };

// What a dialog command uses. The command runs on the event-loop thread, where the dialog is
// shown; the picks are granted and answered on `on_worker`, since a grant writes grants.json.
struct DialogServices {
  DialogRunner& runner;
  Grants& grants;
  std::function<void(std::function<void()>)> on_worker;
};

using DialogAnswer = std::function<void(std::expected<nlohmann::json, std::string>)>;

// The dialog request of a command, its options already read: the folder dialog shows no filters,
// the open dialog chooses one file or several, the save dialog applies the default path.
DialogRequest dialog_request_for(DialogCommand command, const DialogOpts& opts, std::string caller,
                                 const Grants& grants);

// Turns the picks into paths, grants them (open: each in order, as picked; save: the file; folder:
// the folder), then gives the answer: the paths as text, or null when nothing usable was picked.
nlohmann::json grant_picks(DialogCommand command, const DialogPicks& picks, Grants& grants);

// qm_open_dialog, qm_save_dialog and qm_open_folder_dialog, on the event-loop thread: reads "opts"
// (a bad value answers the argument error and shows nothing), shows the dialog for the window
// labelled `caller`, and answers exactly once, after granting.
void run_dialog_command(DialogCommand command, const commands::Args& args, std::string caller,
                        const DialogServices& services, DialogAnswer answer);

}  // namespace files
