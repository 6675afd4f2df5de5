#include "files/gtk_dialog_runner.h"

#include "platform/app.h"
#include "platform/main_thread.h"

namespace files {
namespace {

// A dialog from show() until its one answer. It owns the chooser, and watches the parent so that
// a window destroyed under its dialog still has the dialog answered (as a cancel) and closed.
class OpenDialog {
 public:
  static void start(GtkWindow* parent, const DialogRequest& request, DialogDone done);

 private:
  OpenDialog(GtkFileChooserNative* chooser, GtkWindow* parent, DialogKind kind, DialogDone done)
      : chooser_(chooser), parent_(parent), kind_(kind), done_(std::move(done)) {}

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);
  static void on_parent_destroyed(GtkWidget* parent, gpointer self);

  DialogPicks picks(gint response) const;
  // Answers, lets go of the parent, and frees this object after the current signal has returned
  // (the chooser may be the one emitting it).
  void finish(DialogOutcome outcome);

  platform::GObjectPtr<GtkFileChooserNative> chooser_;
  GtkWindow* parent_;
  DialogKind kind_;
  DialogDone done_;
  gulong response_handler_ = 0;
  gulong parent_handler_ = 0;
};

GtkFileChooserAction action_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::open_file:
    case DialogKind::open_files:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
    case DialogKind::save:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::folder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// A local file as its path; anything else as its URI, which the command then judges.
std::string result_of(GFile* file) {
  if (platform::GCharPtr path{g_file_get_path(file)}) return path.get();
  platform::GCharPtr uri{g_file_get_uri(file)};
  return uri ? uri.get() : std::string();
}

// A modal dialog grabs input within its parent's window group. Windows share the application's
// default group unless given their own, so each window with a dialog gets one: its dialog then
// blocks that window only, and the other windows stay usable.
void give_own_window_group(GtkWindow* window) {
  if (gtk_window_has_group(window)) return;
  platform::GObjectPtr<GtkWindowGroup> group(gtk_window_group_new());
  gtk_window_group_add_window(group.get(), window);
}

void OpenDialog::start(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
  if (parent) give_own_window_group(parent);
  const std::string title = dialog_title(request);
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action_of(request.kind), nullptr, nullptr);
  if (!native) {
    done(std::unexpected(std::string("the file dialog could not be created")));
    return;
  }
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::open_files);
  if (request.kind == DialogKind::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.start_folder)
      gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
  }
  for (const auto& filter : request.filters)
    gtk_file_chooser_add_filter(chooser, make_file_filter(filter).get());  // the chooser refs it
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  auto* self = new OpenDialog(native, parent, request.kind, std::move(done));
  self->response_handler_ = g_signal_connect(native, "response", G_CALLBACK(on_response), self);
  if (parent)
    self->parent_handler_ =
        g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), self);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

DialogPicks OpenDialog::picks(gint response) const {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  auto* chooser = GTK_FILE_CHOOSER(chooser_.get());
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item; item = item->next) {
    out.push_back(result_of(G_FILE(item->data)));
    if (kind_ != DialogKind::open_files) break;
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

void OpenDialog::on_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* self = static_cast<OpenDialog*>(data);
  self->finish(self->picks(response));
}

void OpenDialog::on_parent_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<OpenDialog*>(data);
  self->parent_handler_ = 0;  // a destroyed window's handlers go with it
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(self->chooser_.get()));
  self->finish(DialogPicks{});
}

void OpenDialog::finish(DialogOutcome outcome) {
  g_signal_handler_disconnect(chooser_.get(), response_handler_);
  if (parent_handler_) g_signal_handler_disconnect(parent_, parent_handler_);
  DialogDone done = std::move(done_);
  platform::post_to_main_later([self = this] { delete self; });
  done(std::move(outcome));
}

class GtkDialogRunner final : public DialogRunner {
 public:
  explicit GtkDialogRunner(platform::App& app) : app_(app) {}

  void show(DialogRequest request, DialogDone done) override {
    GtkWindow* parent = nullptr;
    if (auto* window = app_.windows().find(request.parent)) parent = window->window;
    OpenDialog::start(parent, request, std::move(done));
  }

 private:
  platform::App& app_;
};

}  // namespace

platform::GObjectPtr<GtkFileFilter> make_file_filter(const Filter& filter) {
  platform::GObjectPtr<GtkFileFilter> out(gtk_file_filter_new());
  g_object_ref_sink(out.get());
  gtk_file_filter_set_name(out.get(), filter.name.c_str());
  for (const auto& extension : filter.extensions)
    gtk_file_filter_add_pattern(out.get(), glob_pattern(extension).c_str());
  return out;
}

std::unique_ptr<DialogRunner> make_gtk_dialog_runner(platform::App& app) {
  return std::make_unique<GtkDialogRunner>(app);
}

}  // namespace files
