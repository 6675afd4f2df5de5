#include "shell/setup.h"

#include <cstdlib>

#include "account/account.h"
#include "account/page_side.h"
#include "carry/carry.h"
#include "carry/readers.h"
#include "commands/labels.h"
#include "control/control.h"
#include "files/grants.h"
#include "files/launch.h"
#include "links/links.h"
#include "live/net/join_connection.h"
#include "live/net/lan_listener.h"
#include "live/page/page_connections.h"
#include "live/page/registry.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "protocol/site.h"
#include "shell/config.h"
#include "shell/second_launch.h"
#include "shell/site_root.h"
#include "updates/startup.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "util/strict_json.h"
#include "windows/hub_state.h"
#include "windows/suite.h"
#include "windows/suite_webview.h"
#include "windows/window_state_file.h"

namespace shell {
namespace {

constexpr platform::Size kHubInnerSize{1440, 900};

std::optional<std::filesystem::path> in_folder(const std::optional<std::filesystem::path>& folder,
                                               const char* name) {
  if (!folder) return std::nullopt;
  return *folder / name;
}

// The hub opens maximized unless ".window-state.json" already knows it.
bool hub_opens_maximized(const platform::App& app) {
  const auto& file = app.folders().config;
  if (!file) return true;
  auto text = util::read_small_file((*file / windows::kWindowStateFileName).string());
  return !text || !windows::window_state_has_hub(*text);
}

// The network parts the live registry starts but does not build: each session server's LAN port
// (files read on the file server's own threads) and the page's join connections, checked against
// the site's base URL as it stands when the page opens one.
void wire_live_network(platform::App& app, live::page::LiveRegistry& registry) {
  registry.accept_lan = live::net::lan_acceptor();
  registry.start_join =
      [&app](const std::string& url,
             live::net::EventSink events) -> std::expected<live::page::JoinSink, std::string> {
    const std::string base = app.states().get<account::Account>().base_url();
    auto outgoing = live::net::open_join_connection(platform::shared_runtime().get_executor(), url,
                                                    base, std::move(events));
    if (!outgoing) return std::unexpected(std::string(live::page::kNotALiveAddress));
    return live::page::JoinSink{std::move(*outgoing)};
  };
}

}  // namespace

std::expected<void, std::string> setup_shell(platform::App& app,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd, const SetupOptions& options) {
  const auto& folders = app.folders();
  // The managed states, created once here in this order and never replaced. Commands take the
  // ones they need with app.states().get<T>(); a missing one is a broken invariant.
  platform::ManagedStates& states = app.states();

  auto root = find_site_root(folders.resource, std::getenv("QUILLMAR_DESKTOP_ROOT"));
  auto config_dir = parent_folder(root);
  ShellConfig config =
      read_shell_config(config_dir ? std::optional(*config_dir / "shell.json") : std::nullopt);
  std::string name = display_name(config);
  bool sign_in = config.account.value_or(true);

  auto places = windows::load_places(folders.data);
  states.manage(std::make_unique<windows::Suite>(root, std::move(places.places_path),
                                                 std::move(places.places), config.suite));
  auto live_registry = std::make_unique<live::page::LiveRegistry>(root.string(), config.suite);
  wire_live_network(app, *live_registry);
  states.manage(std::move(live_registry));
  states.manage(std::make_unique<protocol::Site>(protocol::Site{root, config.headers}));
  states.manage(std::make_unique<control::Control>());
  // Direct initialisation from the returned value: Grants owns a lock and cannot move.
  states.manage(std::unique_ptr<files::Grants>(
      new files::Grants(files::load_grants(in_folder(folders.data, "grants.json")))));
  states.manage(std::make_unique<files::Launch>());
  states.manage(std::make_unique<links::Links>());
  states.manage(std::make_unique<links::LaunchApps>());
  states.manage(std::make_unique<ShellConfig>(config));
  account::attach_page_side(app, states.manage(account::make_account(app.app_id(), name, sign_in)));
  states.manage(std::make_unique<windows::ShellFlags>(
      windows::ShellFlags{shell_flags_script(config.account, config.suite)}));

  auto prefs_path = in_folder(folders.data, "updates.json");
  auto& up = states.manage(std::make_unique<updates::Updates>(config.updates, prefs_path,
                                                              updates::read_prefs(prefs_path)));
  if (updates::updates_auto_effective(up))
    updates::startup_update_check(
        platform::shared_runtime(), platform::blocking_pool(), up,
        std::make_shared<const updates::CheckEnv>(states.get<updates::Updater>().env()));

  // Nothing has taken a list yet: the command line's items wait for the hub page.
  deliver_command_line(app, args, cwd);

  bool maximized = hub_opens_maximized(app);
  auto due = carry::find_due_carries(config.suite, app.app_id(), folders.data, folders.local_data);
  states.manage(std::move(due.carry));

  auto spec = windows::build_suite_webview(app, std::string(commands::kHubLabel),
                                           protocol::start_url(due.first_page), name);
  spec.inner_size = kHubInnerSize;
  spec.maximized = maximized;
  auto hub = platform::create_webview_window(app, std::move(spec));
  if (!hub) return std::unexpected(hub.error());
  (*hub)->listeners.push_back(
      windows::schedule_window_state_save(app, options.hub_state_save_delay));
  carry::end_readers_with_hub(app, **hub);
  WebKitSettings* settings = webkit_web_view_get_settings((*hub)->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  return {};
}

}  // namespace shell
