#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/args.h"
#include "files/grants.h"

namespace files {

// One entry of a dialog's file-type list, as pages send it.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // with or without leading dots

  bool operator==(const Filter&) const = default;
};

// The options of the three dialog commands, under the argument name "opts". Each command reads and
// checks all four and uses the ones it needs.
struct DialogOpts {
  bool multiple = false;
  std::vector<Filter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

inline constexpr std::string_view kDialogOptsArg = "opts";

enum class DialogKind : std::uint8_t { open_file, open_files, save, folder };

// What the native dialog is asked to show. Whatever is unset is left to the dialog's defaults.
struct DialogRequest {
  DialogKind kind = DialogKind::open_file;
  std::optional<std::string> title;
  std::vector<Filter> filters;              // cleaned: extensions without leading dots, none empty
  std::optional<std::string> start_folder;  // a path (bytes), save dialogs only
  std::optional<std::string> file_name;     // text, save dialogs only
  std::string parent;                       // the label of the window it belongs to
};

// The dialog's own titles, used when the request carries none.
inline constexpr std::string_view kOpenFileTitle = "Open File";
inline constexpr std::string_view kSaveFileTitle = "Save File";
inline constexpr std::string_view kSelectFolderTitle = "Select Folder";
// The title of the dialog that asks where a download goes.
inline constexpr std::string_view kDownloadTitle = "Save";

std::string_view default_title(DialogKind kind);
// The title the person sees: the request's own (an empty one included) or the default.
std::string dialog_title(const DialogRequest& request);

// Leading dots dropped from each extension, then empty extensions; a filter left with none goes.
std::vector<Filter> clean_filters(const std::vector<Filter>& filters);

// The file-name pattern that shows files ending in "." and `extension`, taken literally: the
// pattern characters * ? [ ] and \ in an extension are escaped.
std::string glob_pattern(std::string_view extension);

// A request parented to the window labelled `parent` with the options' title and cleaned filters;
// no start folder and no file name.
DialogRequest file_dialog_for_window(std::string parent, const DialogOpts& opts, DialogKind kind);

// The save dialog's start: an absolute path within the grants opens the dialog in its folder; any
// path whose last component is a plain name proposes that name.
void apply_default_path(DialogRequest& request, std::string_view default_path,
                        const Grants& grants);

// The Save dialog of a download: titled "Save", no filters, opened in the suggested destination's
// folder with its name proposed.
DialogRequest download_dialog_request(std::string parent, std::string_view suggested_destination);

// A dialog's result as a local path: a path is kept, a "file" URL whose host is empty or
// "localhost" becomes its percent-decoded path; anything else (and any NUL byte) is no path.
std::optional<std::string> picked_path(std::string_view result);

}  // namespace files

template <>
struct commands::Record<files::Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields =
      std::tuple{commands::field("name", &files::Filter::name),
                 commands::field("extensions", &files::Filter::extensions)};
};

template <>
struct commands::Record<files::DialogOpts> {
  static constexpr std::string_view name = "DialogOpts";
  static constexpr auto fields =
      std::tuple{commands::field_or_default("multiple", &files::DialogOpts::multiple),
                 commands::field_or_default("filters", &files::DialogOpts::filters),
                 commands::field_or_default("title", &files::DialogOpts::title),
                 commands::field_or_default("defaultPath", &files::DialogOpts::default_path)};
};
