// The web process's half of the navigation policy of suite views.
#include "platform/webext/outside_load.h"

#include <cstring>
#include <string_view>

#include "platform/channel_format.h"
#include "platform/suite_agent.h"
#include "util/own_page.h"

namespace platform::webext {
namespace {

// Whether a request loads a frame's document: the engine marks every navigation with
// "Sec-Fetch-Mode: navigate" where it sends fetch metadata (secure addresses) and with
// "Upgrade-Insecure-Requests" everywhere. A page may add the latter to a fetch of its own; that
// only refuses its own fetch.
bool is_navigation(SoupMessageHeaders* headers) {
  if (!headers) return false;
  if (const char* mode = soup_message_headers_get_one(headers, "Sec-Fetch-Mode"))
    return std::strcmp(mode, "navigate") == 0;
  const char* upgrade = soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests");
  return upgrade && std::strcmp(upgrade, "1") == 0;
}

bool from_suite_view(SoupMessageHeaders* headers) {
  const char* agent = headers ? soup_message_headers_get_one(headers, "User-Agent") : nullptr;
  return agent && std::string_view(agent).ends_with(platform::kSuiteAgentMarker);
}

// Whether a navigation is the main frame's: the engine names the document's destination where it
// sends fetch metadata; elsewhere the page's address is already the one its main frame is loading
// (the main frame of a suite view never shows an outside address, so a sub-frame cannot match).
bool is_main_frame_load(WebKitWebPage* page, const char* uri, SoupMessageHeaders* headers) {
  if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest"))
    return std::strcmp(destination, "document") == 0;
  const char* page_uri = webkit_web_page_get_uri(page);
  return page_uri && std::strcmp(page_uri, uri) == 0;
}

// Outside pages never load in a suite view, in any frame. The shell's navigation policy cannot
// tell a sub-frame from the main frame, so it lets an outside address through and the request is
// refused here, before anything is sent. The shell hears of a refused main-frame load (it goes to
// the browser); a refused sub-frame stays empty.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || util::is_own_origin(uri)) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!from_suite_view(headers) || !is_navigation(headers)) return FALSE;
  if (!is_main_frame_load(page, uri, headers)) return TRUE;
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(platform::channel::kOutsidePageMessage, g_variant_new_string(uri)),
      nullptr, nullptr, nullptr);
  // A request refused outright puts an empty document in place of the suite page; an address of a
  // scheme nobody serves fails where it is, with nothing sent, and the suite page stays.
  webkit_uri_request_set_uri(request, "qm-refused:outside-page");
  return FALSE;
}

}  // namespace

void refuse_outside_loads(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace platform::webext
