#include "util/strict_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/unique_fd.h"

namespace util {
namespace {

using nlohmann::json;

// Builds the document from SAX events so repeated members can be seen; nlohmann's own DOM
// builder silently keeps the last one.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(const StrictJsonOptions& options) : options_(options) {}

  std::optional<json> take() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(*root_);
  }

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.value->contains(k)) {
      if (!merge_here()) return fail();
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  struct Frame {
    json* value;
    std::string key;
  };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool merge_here() {
    if (!options_.merge_duplicates) return false;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i)
      path.push_back(stack_[i].value->is_object() ? stack_[i].key : std::string());
    return options_.merge_duplicates(path);
  }

  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &*root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    json& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& v) {
    if (stack_.size() >= options_.max_depth) return fail();
    stack_.push_back(Frame{place(std::move(v)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const StrictJsonOptions& options_;
  std::optional<json> root_;
  std::vector<Frame> stack_;
  bool failed_ = false;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
  // nlohmann skips a UTF-8 byte-order mark on its own; the shell's files must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what follows it.
  // No JSON text holds a raw NUL (inside a string it is a control character), so it refuses.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StrictBuilder builder(options);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  // Non-blocking, so opening a FIFO does not wait for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  // The file may grow while it is read: read at most one byte past the limit to notice.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > limit) return std::nullopt;
      text.resize(std::min(limit + 1, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > limit) return std::nullopt;
  text.resize(have);
  return text;
}

}  // namespace util
