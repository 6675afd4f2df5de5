// The libcurl client against a real server on loopback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../../support/fake_site.h"
#include "net/http_client.h"

namespace {

using fake_site::Reply;
using fake_site::Seen;

TEST(HttpClient, AnswersOfAnyStatusWithTheirHeadersAndBody) {
  fake_site::Server server([](const Seen& seen) {
    if (seen.target == "/moved") return Reply{301, {{"Location", "/elsewhere"}}, "gone"};
    // The spaces around the first value must be gone when the caller reads it, while the one
    // between the words stays.
    return Reply{503, {{"X-Thing", "  two words "}, {"Retry-After", "9"}}, "busy"};
  });
  net::HttpLimits limits;
  limits.user_agent = "Agent/1";

  const auto busy = net::perform({"GET", server.base_url() + "/x", {{"X-Asked", "yes"}}}, limits);
  // A 503 still comes back as a value, so this asks only whether an answer arrived; the status is
  // checked on its own.
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  EXPECT_EQ(busy->header("x-thing"), "two words");
  EXPECT_EQ(busy->header("retry-after"), "9");
  EXPECT_FALSE(busy->header("X-Thing"));  // names come in lower case
  const Seen asked = server.seen().back();
  EXPECT_EQ(asked.header("User-Agent"), "Agent/1");
  EXPECT_EQ(asked.header("X-Asked"), "yes");

  // A redirect is an answer, never followed.
  const auto moved = net::perform({"GET", server.base_url() + "/moved"}, limits);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  // The two requests are /x and /moved. Following the redirect would have added a third, for
  // /elsewhere.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(HttpClient, PostSendsExactlyTheBodyAndNoInventedHeaders) {
  fake_site::Server server([](const Seen&) { return Reply{204, {}, ""}; });
  // The body is given as an empty string and not left out, so this is a POST with a body of zero
  // bytes.
  const auto empty = net::perform({"POST", server.base_url() + "/a", {}, std::string()}, {});
  ASSERT_TRUE(empty) << empty.error();
  Seen seen = server.seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "");
  // By default libcurl labels a POST body as form data; a caller that named no type must not have
  // one sent for it.
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_FALSE(seen.header("Expect"));

  // These 3,145,728 bytes are past the size at which libcurl adds an Expect header by itself, so
  // the check below has something to catch.
  const std::string big(3u << 20, 'x');
  ASSERT_TRUE(
      net::perform({"POST", server.base_url() + "/b", {{"Content-Type", "text/plain"}}, big}, {}));
  seen = server.seen().back();
  EXPECT_EQ(seen.body, big);
  EXPECT_EQ(seen.header("Content-Type"), "text/plain");
  EXPECT_FALSE(seen.header("Expect"));
}

TEST(HttpClient, BodiesPastTheLimitAreCutNotRead) {
  fake_site::Server server([](const Seen&) { return Reply{200, {}, std::string(5000, 'b')}; });
  net::HttpLimits limits;
  // The body has 5000 bytes. A limit of 4999 cuts off one byte and sets the flag; a limit of 5000
  // keeps the whole body and leaves the flag clear.
  for (const std::size_t max : {4999u, 5000u}) {
    limits.max_body = max;
    const auto answer = net::perform({"GET", server.base_url() + "/"}, limits);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_over_limit, max < 5000) << max;
    EXPECT_EQ(answer->body.size(), max);
  }
}

TEST(HttpClient, OnlyHttpAndHttps) {
  const auto answer = net::perform({"GET", "file:///etc/passwd"}, {});
  // The refusal must be an error with a text, not an answer with an empty body.
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

}  // namespace

namespace {

// A download: the body goes to a sink as it comes, redirects are followed within the allowed
// protocols, and neither an error status's body nor one announced past the limit is streamed.
TEST(HttpClient, StreamedDownloadsFollowTheirPolicy) {
  fake_site::Server server([](const Seen& seen) {
    if (seen.target == "/moved") return Reply{302, {{"Location", "/file"}}, ""};
    if (seen.target == "/file") return Reply{200, {}, std::string(3000, 'f')};
    if (seen.target == "/to-ftp") return Reply{302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
    return Reply{404, {}, "no such file"};
  });
  net::HttpLimits limits;
  limits.redirects = net::Redirects::follow;
  std::string streamed;
  net::HttpRequest request;
  // Returning true asks for the next piece; the sink at the end of the test returns false to stop
  // the transfer.
  request.body_sink = [&](std::span<const std::uint8_t> bytes) {
    streamed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  };
  const auto fetched = [&](std::string_view target, std::uint64_t max) {
    // The sink appends to one shared string, so it is emptied before each request and every check
    // sees its own download only.
    streamed.clear();
    request.url = server.base_url() + std::string(target);
    limits.max_body = max;
    return net::perform(request, limits);
  };

  // The limit equals the length of the file, which is still within bounds. The status is that of
  // the file, not of the redirect, and the body stays empty because the bytes went to the sink.
  const auto file = fetched("/moved", 3000);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(streamed, std::string(3000, 'f'));
  EXPECT_TRUE(file->body.empty());

  // One byte under the announced 3000. Unlike a buffered body, which is kept up to the limit,
  // nothing at all reaches the sink.
  const auto announced_too_long = fetched("/file", 2999);
  ASSERT_TRUE(announced_too_long) << announced_too_long.error();
  EXPECT_TRUE(announced_too_long->body_over_limit);
  EXPECT_EQ(streamed, "");

  const auto missing = fetched("/missing", 3000);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(streamed, "");

  // A redirect to a protocol that is not allowed is an error; the 302 itself is not handed back as
  // the answer.
  EXPECT_FALSE(fetched("/to-ftp", 3000));

  request.body_sink = [](std::span<const std::uint8_t>) { return false; };
  const auto stopped = fetched("/file", 3000);
  // Stopping from the sink is the caller's choice, so it gives an answer with a flag and not an
  // error.
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->body_stopped);
}

// A sink that throws ends the request as an error; nothing unwinds through the library.
TEST(HttpClient, ASinkThatThrowsEndsTheRequestAsAnError) {
  fake_site::Server server([](const Seen&) { return Reply{200, {}, std::string(3000, 'f')}; });
  net::HttpRequest request;
  request.url = server.base_url() + "/file";
  request.body_sink = [](std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("the sink broke");
  };
  // Declared outside the macro so that the result can still be checked after it.
  std::expected<net::HttpAnswer, std::string> answer;
  EXPECT_NO_THROW(answer = net::perform(request, net::HttpLimits{}));
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
