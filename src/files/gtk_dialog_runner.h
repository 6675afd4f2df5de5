#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "files/dialog_runner.h"
#include "platform/gobj.h"

namespace platform {
class App;
}

namespace files {

// The desktop's native file choosers (GtkFileChooserNative, which goes through the desktop portal
// when the program runs sandboxed), parented to the request's window by its label.
std::unique_ptr<DialogRunner> make_gtk_dialog_runner(platform::App& app);

// The chooser filter of one cleaned filter: its name, and each extension as a literal suffix.
platform::GObjectPtr<GtkFileFilter> make_file_filter(const Filter& filter);

}  // namespace files
