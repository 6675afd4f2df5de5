// The carry-over commands as the dispatcher runs them, and the hidden reader windows.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "carry/handover.h"
#include "carry/plan.h"
#include "carry/readers.h"
#include "carry/registration.h"
#include "commands/args.h"
#include "commands/labels.h"
#include "files/grants.h"
#include "links/command_line.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform/webview.h"
#include "protocol/site.h"
#include "windows/hub_hook.h"

namespace carry {
namespace {

constexpr std::string_view kReaderTitle = "Quillmar Orvane";

void destroy_window(platform::App& app, const std::string& label) {
  if (platform::WebviewWindow* window = app.windows().find(label))
    gtk_widget_destroy(GTK_WIDGET(window->window));
}

// A hidden window on its own web context, whose storage is the copy of the older profile. It is
// a plain window: no flags, no bridge, no navigation policy; the page calls the commands itself.
bool open_reader(platform::App& app, const std::string& slug, const std::filesystem::path& copy) {
  auto context = app.make_web_context(copy);
  platform::WebviewSpec spec;
  spec.label = reader_label(slug);
  spec.url = protocol::start_url(std::string(kCarryPage) + "?read=" + slug);
  spec.title = std::string(kReaderTitle);
  spec.hidden = true;
  spec.context = context.get();
  return platform::create_webview_window(app, std::move(spec)).has_value();
}

// The copies, one job after the other, on the blocking pool; each reader is opened on the event
// loop once its copy is ready, and the answer follows the last of them there.
void plan_jobs(platform::App& app, const platform::Responder& responder) {
  auto opened = std::make_shared<std::vector<std::string>>();
  try {
    Carry& carry = app.states().get<Carry>();
    for (const CarryJob& job : take_jobs(carry)) {
      if (!prepare_copy(carry, job)) continue;
      platform::post_to_main([&app, &carry, slug = job.slug, opened] {
        auto folder = copy_folder(carry, slug);
        if (folder && open_reader(app, slug, *folder)) opened->push_back(slug);
      });
    }
  } catch (const std::exception&) {
    // Whatever was planned before the failure is still answered.
  }
  platform::post_to_main([opened, responder] { responder.json(nlohmann::json(*opened)); });
}

void qm_carry_plan(platform::App& app, platform::CommandRequest& request) {
  plan_jobs(app, request.responder);
}

void qm_carry_put(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto slug = args.required<std::string>("slug");
  if (!slug) return request.responder.error(slug.error().text);
  auto data = args.required<std::string>("data");
  if (!data) return request.responder.error(data.error().text);
  if (request.label != reader_label(*slug))
    return request.responder.error(std::string(kNotAllowed));

  put_data(app.states().get<Carry>(), *slug, std::move(*data));
  windows::hub_hook(app)(kCarryHook, *slug);
  // The reader has done its work: it goes on a later turn, after this answer.
  platform::post_to_main_later([&app, label = request.label] { destroy_window(app, label); });
  request.responder.json_text("null");
}

void qm_carry_take(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto slug = args.required<std::string>("slug");
  if (!slug) return request.responder.error(slug.error().text);
  auto data = take_data(app.states().get<Carry>(), *slug);
  request.responder.json(data ? nlohmann::json(*data) : nlohmann::json(nullptr));
}

void qm_carry_done(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto slug = args.required<std::string>("slug");
  if (!slug) return request.responder.error(slug.error().text);
  auto ok = args.required<bool>("ok");
  if (!ok) return request.responder.error(ok.error().text);
  auto result = args.required<nlohmann::json>("result");
  if (!result) return request.responder.error(result.error().text);
  if (!links::is_app_slug(*slug)) return request.responder.error(std::string(kNotAllowed));

  Carry& carry = app.states().get<Carry>();
  std::size_t grants = 0;
  auto grants_path = take_grants_path(carry, *slug);
  if (*ok && grants_path)
    grants = app.states().get<files::Grants>().merge_grants_file(*grants_path);
  record_completion(carry, *slug, *ok, grants, std::move(*result));
  remove_copy(carry, *slug);
  destroy_window(app, reader_label(*slug));
  request.responder.json_text("null");
}

}  // namespace

void end_readers_with_hub(platform::App& app, platform::WebviewWindow& hub) {
  // A hidden reader must not keep a windowless process (and its single-instance name) alive.
  hub.listeners.push_back([&app](const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::Destroyed) return;
    platform::post_to_main_later([&app] {
      for (const std::string& label : app.windows().labels())
        if (label.starts_with(kReaderLabelPrefix)) destroy_window(app, label);
    });
  });
}

void register_commands(commands::CommandMap& map) {
  map.emplace_back("qm_carry_plan", qm_carry_plan);
  map.emplace_back("qm_carry_put", qm_carry_put);
  map.emplace_back("qm_carry_take", qm_carry_take);
  map.emplace_back("qm_carry_done", qm_carry_done);
}

}  // namespace carry
