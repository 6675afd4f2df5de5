#pragma once

#include <memory>

#include "account/account.h"
#include "carry/carry.h"
#include "control/control.h"
#include "files/grants.h"
#include "files/launch.h"
#include "links/links.h"
#include "orvane_live/registry.h"
#include "protocol/site.h"
#include "shell/config.h"
#include "updates/updates.h"
#include "windows/suite.h"

namespace shell {

// The managed states, created once by setup in this order and never replaced. Commands take the
// ones they name; a missing one is a broken invariant.
struct States {
  std::unique_ptr<windows::Suite> suite;
  std::unique_ptr<LiveRegistry> live;
  std::unique_ptr<protocol::Site> site;
  std::unique_ptr<control::Control> control;
  std::unique_ptr<files::Grants> grants;
  std::unique_ptr<files::Launch> launch;
  std::unique_ptr<links::Links> links;
  std::unique_ptr<links::LaunchApps> launch_apps;
  std::unique_ptr<ShellConfig> config;
  std::unique_ptr<account::Account> account;
  std::unique_ptr<ShellFlags> flags;
  std::unique_ptr<updates::Updates> updates;
  std::unique_ptr<Carry> carry;
};

inline constexpr std::string_view kMissingState = "state not managed";

}  // namespace shell
