/*
 * Carries a dialog command from its arguments to its answer. run_dialog_command reads the options,
 * builds the request and shows the dialog; the outcome then moves to a worker, where grant_picks
 * grants the chosen paths and builds the JSON answer. Nothing is granted before the person has
 * chosen.
 */
#include "files/dialog_flow.h"

#include <memory>

#include "util/utf8.h"

namespace files {

DialogRequest dialog_request_for(DialogCommand command, const DialogOpts& opts, std::string caller,
                                 const Grants& grants) {
  switch (command) {
    case DialogCommand::open:
      return file_dialog_for_window(std::move(caller), opts,
                                    opts.multiple ? DialogKind::open_files : DialogKind::open_file);
    case DialogCommand::save: {
      DialogRequest request = file_dialog_for_window(std::move(caller), opts, DialogKind::save);
      if (opts.default_path) apply_default_path(request, *opts.default_path, grants);
      return request;
    }
    case DialogCommand::folder: {
      DialogOpts no_filters = opts;
      no_filters.filters.clear();
      return file_dialog_for_window(std::move(caller), no_filters, DialogKind::folder);
    }
  }
  return {};
}

nlohmann::json grant_picks(DialogCommand command, const DialogPicks& picks, Grants& grants) {
  // No picks means the person cancelled, which answers null for all three commands.
  if (!picks) return nullptr;
  if (command == DialogCommand::open) {
    auto answer = nlohmann::json::array();
    for (const auto& result : *picks) {
      auto path = picked_path(result);
      // An unusable pick is skipped and the rest still count. Open answers an array even for a
      // single file.
      if (!path) continue;
      grants.grant_picked_path(*path);
      answer.push_back(util::utf8_lossy(*path));
    }
    return answer;
  }
  if (picks->empty()) return nullptr;
  auto path = picked_path(picks->front());
  if (!path) return nullptr;
  if (command == DialogCommand::save)
    grants.grant_file(*path);
  else
    grants.grant_folder(*path);
  // The grant above took the path's exact bytes; JSON text must be UTF-8, so only the answer is
  // converted.
  return util::utf8_lossy(*path);
}

void run_dialog_command(DialogCommand command, const commands::Args& args, std::string caller,
                        const DialogServices& services, DialogAnswer answer) {
  auto opts = args.required<DialogOpts>(kDialogOptsArg);
  if (!opts) return answer(std::unexpected(std::move(opts.error().text)));
  DialogRequest request = dialog_request_for(command, *opts, std::move(caller), services.grants);
  // The services copy still refers to the runner and grants, so both must outlive the open dialog.
  services.runner.show(std::move(request), [services, command, answer = std::move(answer)](
                                               DialogOutcome outcome) mutable {
    // The capture binds to the Grants object itself, not to the services copy, which may be gone
    // by the time the worker runs.
    services.on_worker([&grants = services.grants, command, outcome = std::move(outcome),
                        answer = std::move(answer)] {
      if (!outcome) return answer(std::unexpected(outcome.error()));
      answer(grant_picks(command, *outcome, grants));
    });
  });
}

}  // namespace files
