/*
 * Runs the whole shell inside the test process and lets a test drive it in straight-line code.
 * launch_shell starts the main loop and runs the test's body within one turn of it; the waiting
 * helpers turn that same loop from inside the body, so pages, signals and dialogs go on while the
 * test appears to block. call_js builds on this to make an asynchronous script call return its
 * value. A TempHome must exist before the shell starts, because it redirects the user's folders
 * through environment variables, which apply to the whole process.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/app.h"
#include "platform/main_thread.h"
#include "shell/run.h"

namespace uitest {

TempHome::TempHome() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/qm-ui-XXXXXX";
  root = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", data().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
}

TempHome::~TempHome() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

namespace {

// Whether a window manager that follows the desktop's window-manager hints runs on the display.
bool window_manager_ready(Display* display) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                  XA_WINDOW, &type, &format, &count, &after, &data);
  // A missing property also returns Success, but with type None, so the type and the count of one
  // window have to be checked too.
  bool ready = status == Success && type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  return ready;
}

}  // namespace

WindowManager::WindowManager() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  pid_t child = ::fork();
  // The child leaves through _exit if openbox cannot be started, so it never runs the test
  // process's own exit handlers.
  if (child == 0) {
    ::execlp("openbox", "openbox", "--sm-disable", nullptr);
    ::_exit(127);
  }
  pid_ = child;
  // Polls every 20 ms for up to 10 seconds, so on success the window manager is in charge before a
  // test opens its first window.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(running_ = window_manager_ready(display)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  XCloseDisplay(display);
}

WindowManager::~WindowManager() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal. For
  // a real child, the wait below reaps it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::filesystem::path fixture_site(const std::string& name) {
  return std::filesystem::path(QM_SOURCE_DIR) / "tests" / "fixtures" / name / "app";
}

ShellRun launch_shell(const std::filesystem::path& site_root, const std::vector<std::string>& args,
                      std::function<void(platform::App&)> body, const shell::SetupOptions& setup) {
  ::setenv("QUILLMAR_DESKTOP_ROOT", site_root.c_str(), 1);
  // Lives on launch_shell's stack, and the callbacks keep its address. That holds because the
  // shell's loop has ended, and any source still pending is removed, before the function returns.
  struct Run {
    std::function<void(platform::App&)> body;
    platform::App* app = nullptr;
    bool ran = false;
    guint source = 0;
  };
  Run run{std::move(body)};
  shell::RunOptions options;
  options.setup = setup;
  options.after_setup = [&run](platform::App& app) {
    run.app = &app;
    // Start the test from a fresh turn of the loop so setup's caller has returned.
    run.source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& r = *static_cast<Run*>(data);
          // Cleared first, because returning G_SOURCE_REMOVE ends the source; the check after the
          // run would otherwise remove an id that is already gone.
          r.source = 0;
          r.ran = true;
          r.body(*r.app);
          r.app->quit();
          return G_SOURCE_REMOVE;
        },
        &run, nullptr);
  };
  std::vector<std::string> words{"quillmar-desktop"};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into `words`, which must not change from here on. The closing null follows
  // the convention of main and is not counted in the size passed on.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int status = shell::run(static_cast<int>(words.size()), argv.data(), std::move(options));
  // A loop that ended before the body's turn must not leave it to a later test's loop.
  if (run.source != 0) g_source_remove(run.source);
  return {status, run.ran};
}

// A shell that quits early may still exit with 0; without this a bench that never ran would look
// like a success.
int bench_exit_status(const ShellRun& run) {
  if (run.body_ran) return run.status;
  std::fprintf(stderr, "the shell exited with status %d before the bench could run\n", run.status);
  return 1;
}

// The condition is tested before the deadline, so one that already holds succeeds without turning
// the loop, even with a limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop waits for its events as the shell's own does, so what another thread or process
  // sends is handled at once (a sleep between turns delayed each by up to a millisecond, and far
  // more on a loaded machine). The tick wakes it now and then for a condition that no event
  // signals, and for the deadline.
  const guint tick = g_timeout_add(
      2, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

bool loop_caught_up() {
  // Shared with the posted work, so a callback that runs after the wait has given up still writes
  // to live memory.
  auto reached = std::make_shared<bool>(false);
  platform::post_to_main_later([reached] { *reached = true; });
  return wait_until([&] { return *reached; });
}

bool wait_for_load(WebKitWebView* view) {
  return wait_until([view] {
    // A view that has not begun to load is not loading either; requiring a URI keeps it from
    // passing as finished.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  });
}

WebKitWebView* loaded_hub(platform::App& app) {
  auto* hub = app.windows().find("main");
  if (!hub || !wait_for_load(hub->view)) return nullptr;
  return hub->view;
}

WebKitWebView* loaded_window(platform::App& app, const std::string& label) {
  platform::WebviewWindow* w = nullptr;
  if (!wait_until([&] { return (w = app.windows().find(label)) != nullptr; })) return nullptr;
  return wait_for_load(w->view) ? w->view : nullptr;
}

// The body runs as an async function and its result comes back as JSON text. No result becomes
// null, and an exception becomes an object with `error` and, if the thrown value has one, `code`,
// so callers compare values and need not catch anything.
nlohmann::json call_js(WebKitWebView* view, const std::string& body,
                       std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    nlohmann::json value;
  };
  // Heap-held: a call that outlives the wait must not write into a dead frame.
  auto* result_ptr = new Result();
  Result& result = *result_ptr;
  std::string wrapped = "try { const v = await (async () => { " + body +
                        " })(); return JSON.stringify(v === undefined ? null : v); } catch (e) { "
                        "return JSON.stringify({error: String(e && e.message !== undefined ? "
                        "e.message : e), code: e && e.code}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          // `js: false` marks a call that failed as a whole, as opposed to an exception caught
          // inside the script.
          r->value = {{"error", error ? error->message : "unknown"}, {"js", false}};
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          try {
            r->value = nlohmann::json::parse(text ? text : "null");
          } catch (...) {
            r->value = text ? text : "";
          }
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      result_ptr);
  if (!wait_until([&] { return result.done; }, limit)) return {{"error", "timeout"}};
  // Moved out first, because `result` refers to the object deleted on the next line.
  nlohmann::json value = std::move(result.value);
  delete result_ptr;
  return value;
}

}  // namespace uitest
