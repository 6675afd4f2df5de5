#include "live/net/request_head.h"

#include <utility>

#include "util/utf8.h"

namespace live::net {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// The code point that starts at `text[i]` (the text is well-formed UTF-8) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]) & 0x3Fu; };
  if (b0 < 0xE0) return {((b0 & 0x1Fu) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  return {((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends of well-formed UTF-8.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [c, n] = decode_at(text, 0);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    if (!is_unicode_space(decode_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool equals_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

HeadReader::Progress HeadReader::append(std::string_view bytes) {
  // Only the last three old bytes can start a blank line that the new bytes complete.
  const std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(bytes);
  if (buffer_.size() >= kBlankLine.size()) {
    const auto at = buffer_.find(kBlankLine, from);
    if (at != std::string::npos) {
      head_end_ = at;
      return Progress::complete;
    }
  }
  return buffer_.size() > kMaxHeadBytes ? Progress::too_large : Progress::need_more;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  if (!util::is_valid_utf8(head)) return std::nullopt;
  const auto first_end = head.find(kLineEnd);
  const std::string_view request_line = head.substr(0, first_end);
  const auto space = request_line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;

  RequestHead out;
  out.method = request_line.substr(0, space);
  std::string_view target = request_line.substr(space + 1);
  const auto version_at = target.find(' ');
  // A request line may leave the version out; one it names must be a version this port speaks.
  if (version_at != std::string_view::npos) {
    const std::string_view version = target.substr(version_at + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  }
  target = target.substr(0, version_at);
  out.path = target.substr(0, target.find_first_of("?#"));

  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 2);
  while (first_end != std::string_view::npos) {
    const auto end = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && !out.upgrade) {
      out.upgrade = equals_ascii_case(trim(line.substr(0, colon)), "upgrade") &&
                    equals_ascii_case(trim(line.substr(colon + 1)), "websocket");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace live::net
