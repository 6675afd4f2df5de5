#include "updates/questions.h"

#include <future>
#include <memory>
#include <mutex>

#include "platform/app.h"
#include "platform/main_thread.h"

namespace updates {
namespace {

constexpr const char* kNoUpdateTitle = "No update";
constexpr const char* kUpdateTitle = "Update available";
constexpr const char* kInstallNow = "Install now";
constexpr const char* kNotNow = "Not now";

// The one answer of a question: "Install now" is yes; "Not now", closing the dialog, the dialog
// going away with its window, and the loop ending before an answer (the question never shown, or
// still on screen) are no.
class Answer {
 public:
  std::future<bool> future() { return promise_.get_future(); }
  void give(bool yes) {
    std::call_once(given_, [&] { promise_.set_value(yes); });
  }

 private:
  std::promise<bool> promise_;
  std::once_flag given_;
};

// What the dialog's signals hold: a reference to the answer, freed with the dialog.
using HeldAnswer = std::shared_ptr<Answer>;

void on_response(GtkDialog* dialog, gint response, gpointer held) {
  (*static_cast<HeldAnswer*>(held))->give(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer held) {
  auto* answer = static_cast<HeldAnswer*>(held);
  (*answer)->give(false);
  delete answer;
}

class GtkUpdateQuestions final : public UpdateQuestions {
 public:
  explicit GtkUpdateQuestions(platform::App& app) : app_(app) {}

  void tell_current(std::string text) override {
    platform::post_to_main([&app = app_, text] {
      GtkWidget* dialog = make_dialog(app.gtk(), kNoUpdateTitle, text);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  bool ask_install(std::string text) override {
    // Waiting on the event-loop thread for a dialog that needs that loop would never end.
    if (g_main_context_is_owner(g_main_context_default())) return false;
    auto answer = std::make_shared<Answer>();
    auto told = answer->future();
    const platform::LoopEndWatch watch =
        platform::watch_loop_end([answer] { answer->give(false); });
    platform::post_to_main([&app = app_, text, answer] {
      GtkWidget* dialog = make_dialog(app.gtk(), kUpdateTitle, text);
      gtk_dialog_add_button(GTK_DIALOG(dialog), kNotNow, GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), kInstallNow, GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
      auto* held = new HeldAnswer(answer);
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), held);
      g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), held);
      gtk_widget_show(dialog);
    });
    return told.get();
  }

 private:
  static GtkWidget* make_dialog(GtkApplication* app, const char* title, const std::string& text) {
    GtkWindow* parent = app ? gtk_application_get_active_window(app) : nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    return dialog;
  }

  // The application lives as long as the process; its GtkApplication exists once it runs.
  platform::App& app_;
};

}  // namespace

std::unique_ptr<UpdateQuestions> make_gtk_update_questions(platform::App& app) {
  return std::make_unique<GtkUpdateQuestions>(app);
}

}  // namespace updates
