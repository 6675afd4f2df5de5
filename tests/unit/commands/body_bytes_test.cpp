/*
 * Checks which payloads commands::body_bytes turns into bytes and which it refuses. Each table row
 * pairs a payload with the bytes expected, payload_of builds the payload from the row, and the one
 * test compares both. A new edge case needs only a new row.
 */
#include "commands/body_bytes.h"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A JSON payload, or raw bytes when `raw` is set.
struct BodyCase {
  std::string_view payload;
  std::optional<Bytes> bytes;  // none: the argument fails
  bool raw = false;
};

// Worked example for the final bits: "AA==" is twelve zero bits, one byte and four zero bits over,
// so it gives 0. "AB==" leaves 0001 over and is refused.
const BodyCase kBodyCases[] = {
    // The raw body, whole and unchanged.
    {"", Bytes{}, true},
    {std::string_view("\x00\x01\xff", 3), Bytes{0, 1, 255}, true},
    // null and arrays of integers 0 to 255.
    {"null", Bytes{}},
    {"[]", Bytes{}},
    {"[0,255]", Bytes{0, 255}},
    {"[256]", std::nullopt},
    {"[-1]", std::nullopt},
    {"[1.5]", std::nullopt},
    {"[1.0]", std::nullopt},
    {"[1e2]", std::nullopt},
    {R"(["1"])", std::nullopt},
    {"[null]", std::nullopt},
    {"[[1]]", std::nullopt},
    {"[1,2,300]", std::nullopt},
    // {"b64"}: standard alphabet, required padding, zero final bits, nothing else.
    {R"({"b64":""})", Bytes{}},
    {R"({"b64":"AA=="})", Bytes{0}},
    {R"({"b64":"AAE="})", Bytes{0, 1}},
    {R"({"b64":"AAEC"})", Bytes{0, 1, 2}},
    {R"({"b64":"/+8="})", Bytes{0xff, 0xef}},
    {R"({"x":1,"b64":"AA=="})", Bytes{0}},
    // RFC 4648's vectors.
    {R"({"b64":"Zg=="})", Bytes{'f'}},
    {R"({"b64":"Zm8="})", Bytes{'f', 'o'}},
    {R"({"b64":"Zm9v"})", Bytes{'f', 'o', 'o'}},
    {R"({"b64":"Zm9vYg=="})", Bytes{'f', 'o', 'o', 'b'}},
    {R"({"b64":"Zm9vYmE="})", Bytes{'f', 'o', 'o', 'b', 'a'}},
    {R"({"b64":"Zm9vYmFy"})", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
    {R"({"b64":"AAE"})", std::nullopt},
    {R"({"b64":"AA"})", std::nullopt},
    {R"({"b64":"AA="})", std::nullopt},
    {R"({"b64":"AA==="})", std::nullopt},
    {R"({"b64":"AAEC===="})", std::nullopt},
    {R"({"b64":"AB=="})", std::nullopt},
    {R"({"b64":"AAF="})", std::nullopt},
    {R"({"b64":"AA==AA=="})", std::nullopt},
    {R"({"b64":"A A="})", std::nullopt},
    {R"({"b64":"AAEC\n"})", std::nullopt},
    {R"({"b64":"-_8="})", std::nullopt},
    {R"({"b64":"A"})", std::nullopt},
    {R"({"b64":5})", std::nullopt},
    {R"({"b64":null})", std::nullopt},
    {"{}", std::nullopt},
    // Anything else.
    {"true", std::nullopt},
    {"5", std::nullopt},
    {R"("AA==")", std::nullopt},
};

platform::Payload payload_of(const BodyCase& c) {
  // The copy converts char by char, so "\xff" becomes 255 even where char is signed.
  if (c.raw) return Bytes(c.payload.begin(), c.payload.end());
  // Parsing throws on malformed text, so a row without `raw` must hold valid JSON, even when
  // body_bytes is to refuse it.
  return nlohmann::json::parse(c.payload);
}

TEST(BodyBytes, AcceptsEachByteFormAndNothingElse) {
  for (const auto& c : kBodyCases) {
    // An empty vector and no value compare unequal, so "[]" must succeed with no bytes.
    EXPECT_EQ(commands::body_bytes(payload_of(c)), c.bytes) << c.payload;
    // The call above gets a temporary, this one a const object; both must give the same bytes.
    const platform::Payload kept = payload_of(c);
    EXPECT_EQ(commands::body_bytes(kept), c.bytes) << c.payload;
  }
}

}  // namespace
