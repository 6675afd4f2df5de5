/*
 * Puts raw request heads through Beast's parser and checks what classify_request makes of them:
 * the method, the path and whether an upgrade to websocket is asked for. The table test sends its
 * rows through read_head, so a row can be turned away by the parser before the classifier sees it.
 */
#include "live/net/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;
using live::net::classify_request;

// The head through Beast's parser, as the port reads it; none when the parser refuses it.
std::optional<live::net::RequestHead> read_head(const std::string& head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(net::kMaxHeadBytes);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // A head that stops before its closing blank line counts as refused, even without a parse error.
  if (ec || !parser.is_header_done()) return std::nullopt;
  return classify_request(parser.get());
}

TEST(RequestHead, TakesTheMethodThePathAndTheUpgradeHeader) {
  struct Case {
    std::string head;
    bool parsed;
    std::string method;
    std::string path;
    bool upgrade;
  };
  // The path loses its query and fragment but keeps a trailing slash and percent escapes:
  // "/a%20b?q" gives "/a%20b". The upgrade value is compared whole and without regard to case, so
  // "websocket, h2c" does not count.
  const Case cases[] = {
      {"GET /live HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live", true},
      {"GET /live HTTP/1.1\r\nuPgRaDe:\t WebSocket  ", true, "GET", "/live", true},
      {"GET /live?x=1 HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live", true},
      {"GET /live#f HTTP/1.1", true, "GET", "/live", false},
      {"GET /live/ HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live/", true},
      {"GET /live HTTP/1.1\r\nUpgrade: websocket, h2c", true, "GET", "/live", false},
      {"GET /live HTTP/1.1\r\nX-Upgrade: websocket", true, "GET", "/live", false},
      // A later line does not clear the flag.
      {"GET /live HTTP/1.1\r\nUpgrade: websocket\r\nUpgrade: h2c", true, "GET", "/live", true},
      {"get /a%20b?q HTTP/1.1", true, "get", "/a%20b", false},
      {"GET /x HTTP/1.0", true, "GET", "/x", false},
      {"GET /x HTTP/9.9", false, "", "", false},
      {"GET /x HTTP/2.0", false, "", "", false},
      {"GET /x", false, "", "", false},
      {" /x HTTP/1.1", false, "", "", false},
      {"GET", false, "", "", false},
      {"GET /\xFF HTTP/1.1", false, "", "", false},
      {"GET / HTTP/1.1\r\nHost: \xC3", false, "", "", false},
      {"GET / HTTP/1.1\r\nnocolon", false, "", "", false},
  };
  for (const auto& c : cases) {
    // The rows leave out the line end and blank line that finish a head.
    const auto head = read_head(c.head + "\r\n\r\n");
    ASSERT_EQ(head.has_value(), c.parsed) << c.head;
    if (!head) continue;
    EXPECT_EQ(head->method, c.method) << c.head;
    EXPECT_EQ(head->path, c.path) << c.head;
    EXPECT_EQ(head->upgrade, c.upgrade) << c.head;
  }
}

}  // namespace
