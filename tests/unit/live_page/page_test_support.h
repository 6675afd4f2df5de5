/*
 * Splits a polled answer into its records, each a kind byte, a four-byte big-endian payload size
 * and then the payload, so tests can compare an answer with short strings such as "3:12".
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/msg/bytes.h"

namespace live::page::testing {

struct Record {
  std::uint8_t kind = 0;
  Bytes payload;
};

// The records of a poll's answer; a malformed answer fails the test.
inline std::vector<Record> parse_records(const Bytes& answer) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at + 5 <= answer.size()) {
    const std::size_t size = (std::size_t{answer[at + 1]} << 24) | (answer[at + 2] << 16) |
                             (answer[at + 3] << 8) | answer[at + 4];
    // A size that runs past the end stops the loop with `at` still on that record's first byte, so
    // the check below fails.
    if (at + 5 + size > answer.size()) break;
    out.push_back({answer[at], Bytes(answer.begin() + at + 5, answer.begin() + at + 5 + size)});
    at += 5 + size;
  }
  EXPECT_EQ(at, answer.size()) << "the answer is not whole records";
  return out;
}

// The records as "kind:payload size".
inline std::vector<std::string> records(const Bytes& answer) {
  std::vector<std::string> out;
  for (const Record& r : parse_records(answer))
    out.push_back(std::to_string(r.kind) + ":" + std::to_string(r.payload.size()));
  return out;
}

}  // namespace live::page::testing
