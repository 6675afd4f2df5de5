#include "live/net/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using live::net::HeadReader;
using live::net::parse_request_head;

struct HeadCase {
  std::string head;
  bool parsed;
  std::string method;
  std::string path;
  bool upgrade;
};

TEST(RequestHead, ParsesTheRequestLineAndTheUpgradeHeader) {
  const HeadCase cases[] = {
      {"GET /live HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live", true},
      {"GET /live HTTP/1.1\r\nuPgRaDe   :\t WebSocket  ", true, "GET", "/live", true},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"GET /live HTTP/1.1\r\n\xC2\xA0upgrade\xE3\x80\x80: websocket", true, "GET", "/live", true},
      {"GET /live?x=1 HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live", true},
      {"GET /live#f HTTP/1.1", true, "GET", "/live", false},
      {"GET /live/ HTTP/1.1\r\nUpgrade: websocket", true, "GET", "/live/", true},
      {"GET /live HTTP/1.1\r\nUpgrade: websocket, h2c", true, "GET", "/live", false},
      {"GET /live HTTP/1.1\r\nX-Upgrade: websocket", true, "GET", "/live", false},
      // A later line does not clear the flag; a line without a colon is skipped.
      {"GET /live HTTP/1.1\r\nUpgrade: websocket\r\nUpgrade: h2c\r\nnocolon", true, "GET", "/live",
       true},
      {"get /a%20b?q HTTP/1.1", true, "get", "/a%20b", false},
      {"GET /x", true, "GET", "/x", false},
      {"GET ", true, "GET", "", false},
      {" /x HTTP/1.1", true, "", "/x", false},
      {"GET", false, "", "", false},
      {"", false, "", "", false},
      {"GET /\xFF HTTP/1.1", false, "", "", false},
      {"GET /x HTTP/9.9", false, "", "", false},
      {"GET /x HTTP/1.0", true, "GET", "/x", false},
      {"GET / HTTP/1.1\r\nHost: \xC3", false, "", "", false},
  };
  for (const auto& c : cases) {
    const auto head = parse_request_head(c.head);
    ASSERT_EQ(head.has_value(), c.parsed) << c.head;
    if (!head) continue;
    EXPECT_EQ(head->method, c.method) << c.head;
    EXPECT_EQ(head->path, c.path) << c.head;
    EXPECT_EQ(head->upgrade, c.upgrade) << c.head;
  }
}

TEST(HeadReader, FindsTheBlankLineAcrossReads) {
  HeadReader reader;
  EXPECT_EQ(reader.append("GET / HTTP/1.1\r"), HeadReader::Progress::need_more);
  EXPECT_EQ(reader.append("\n\r"), HeadReader::Progress::need_more);
  EXPECT_EQ(reader.append("\nrest"), HeadReader::Progress::complete);
  EXPECT_EQ(reader.head(), "GET / HTTP/1.1");
  EXPECT_EQ(reader.head_length_with_blank_line(), 18u);
  EXPECT_EQ(reader.take_buffer(), "GET / HTTP/1.1\r\n\r\nrest");
}

TEST(HeadReader, RefusesOnlyAHeadThatHasNotEndedPastTheLimit) {
  HeadReader at_limit;
  EXPECT_EQ(at_limit.append(std::string(live::net::kMaxHeadBytes, 'a')),
            HeadReader::Progress::need_more);
  EXPECT_EQ(at_limit.append("a"), HeadReader::Progress::too_large);

  // The blank line arrives in the read that takes the buffer past the limit: still a head.
  HeadReader late_end;
  EXPECT_EQ(late_end.append(std::string(16000, 'a')), HeadReader::Progress::need_more);
  EXPECT_EQ(late_end.append(std::string(2044, 'b') + "\r\n\r\n"), HeadReader::Progress::complete);
  EXPECT_EQ(late_end.head().size(), 18044u);
}

}  // namespace
