#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace links {

// The suite's apps that a command line may name, in this order.
inline constexpr std::array<std::string_view, 8> kAppSlugs = {
    "quillmar",  "tovarine",  "selvanor", "pellodine",
    "grundavel", "orsemarch", "fenlorin", "brackwyn",
};

inline constexpr std::string_view kJoinLinkPrefix = "qmorvane://join/";
inline constexpr std::string_view kAppOption = "--app=";
inline constexpr std::size_t kRoomLength = 8;
inline constexpr std::size_t kMinSecretLength = 22;
inline constexpr std::size_t kMaxSecretLength = 43;

bool is_app_slug(std::string_view text);

// Whether an argument is an invite link "qmorvane://join/<ROOM>[/]#<secret>".
bool is_join_link(std::string_view argument);

// The invite links among the arguments, as typed, first occurrences only, in argument order.
std::vector<std::string> collect_join_links(const std::vector<std::string>& args);

// The slugs of the "--app=<slug>" arguments, first occurrences only, in argument order.
std::vector<std::string> collect_launch_apps(const std::vector<std::string>& args);

}  // namespace links
