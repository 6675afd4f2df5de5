// The floor the shell's start-up is measured against: a bare WebKitGTK window that shows one page
// of a site folder through a custom scheme and takes the page's title as its own, with nothing
// else. Built only for bench_ui_startup.
// Usage: startup_bare_webkit [--application] <site folder>   (serves <site folder>/index.html)
// With --application the window opens from a single-instance GtkApplication's command line, as the
// shell's does: the difference to the plain run is what registering on the session bus costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

std::string g_site;

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string file =
      g_site + (path && *path && std::string(path) != "/" ? path : "/index.html");
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), "text/html");
  g_object_unref(stream);
}

void on_title(GObject* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
}

void open_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quillmar", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillmar");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillmar://localhost/index.html");
  gtk_widget_show_all(window);
}

int on_command_line(GApplication* app, GApplicationCommandLine*, gpointer) {
  open_window();
  g_application_hold(app);  // ended by a signal, like the plain run
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool application = argc == 3 && std::string(argv[1]) == "--application";
  if (argc != 2 && !application) return 2;
  g_site = argv[argc - 1];
  if (application) {
    gtk_init(nullptr, nullptr);
    GtkApplication* app =
        gtk_application_new("org.example.StartupFloor", G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
    char* no_args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, no_args);
    g_object_unref(app);
    return status;
  }
  gtk_init(&argc, &argv);
  open_window();
  gtk_main();
  return 0;
}
