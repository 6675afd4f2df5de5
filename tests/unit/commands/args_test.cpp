/*
 * Decodes command arguments from JSON or raw payloads and compares the error texts word for word.
 * Small record types are described to the reader by specialisations of commands::Record, which
 * give a name for the messages and a list of fields. Each table row then passes through
 * payload_of, which builds the payload, and error_of, which picks the requested type and returns
 * the error text or nothing. Two further tests look at what the table leaves out: the decoded
 * values and the lookup of headers.
 */
#include "commands/args.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RelayArgs {
  std::string url;
  std::string ticket;
};

// Only schema may be missing or null when the record comes as an object. In the array form it
// still takes up a position, so three elements are refused.
struct OpenArgs {
  std::string kind;
  std::string url;
  std::string app;
  std::optional<std::uint32_t> schema;
};

// The tag has no optional wrapper and is required; app and ms may be left out of an object.
struct AdArgs {
  std::string tag;
  std::optional<std::string> app;
  std::optional<std::uint64_t> ms;
};

// Has a single field so that the length message must use the singular, 1 element.
struct OneArg {
  bool on = false;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialisation has to be declared in
// a namespace that encloses the primary template. It must also come before the first use of
// required with this type.
template <>
struct commands::Record<RelayArgs> {
  // Appears word for word in the messages, as in expected struct RelayArgs with 2 elements, so
  // renaming it changes what the table expects.
  static constexpr std::string_view name = "RelayArgs";
  // The order sets the positions for the array form: in ["u","t"] the first element becomes url
  // and the second ticket. The number of fields is the length that the array must have.
  static constexpr auto fields = std::tuple{commands::field("url", &RelayArgs::url),
                                            commands::field("ticket", &RelayArgs::ticket)};
};

template <>
struct commands::Record<OpenArgs> {
  static constexpr std::string_view name = "OpenArgs";
  // With four fields listed, the array ["local","","a"] fails as length 3, although an object with
  // the same three members decodes with an empty schema.
  static constexpr auto fields = std::tuple{
      commands::field("kind", &OpenArgs::kind), commands::field("url", &OpenArgs::url),
      commands::field("app", &OpenArgs::app), commands::field("schema", &OpenArgs::schema)};
};

template <>
struct commands::Record<AdArgs> {
  static constexpr std::string_view name = "AdArgs";
  // The third argument gives tag a second accepted key, room. An object with room alone fills tag;
  // one with both keys fails with duplicate field `tag`, naming the field and not the key that was
  // used.
  static constexpr auto fields =
      std::tuple{commands::field("tag", &AdArgs::tag, "room"), commands::field("app", &AdArgs::app),
                 commands::field("ms", &AdArgs::ms)};
};

template <>
struct commands::Record<OneArg> {
  static constexpr std::string_view name = "OneArg";
  static constexpr auto fields = std::tuple{commands::field("on", &OneArg::on)};
};

namespace {

using nlohmann::json;

// Stands for the type to ask for, because a template argument cannot be taken from a table row at
// run time. A new enumerator also needs its case in error_of, or its rows would look as if they
// had decoded.
enum class Kind {
  text,
  boolean,
  // An integer outside the range, such as -1, is an invalid value, while a number in floating
  // point form is an invalid type. That holds for 1e2 as well: it is whole, but it is parsed as
  // floating point and shown as 100.0.
  u64,
  // The largest accepted value is 4294967295; one more gives the invalid value message with the
  // number spelled out.
  u32,
  // The lower limit -9223372036854775808 decodes. The positive number of the same size is one
  // above the upper limit and does not, although it would fit u64.
  i64,
  // Accepts null as a value in its own right, so here a key holding null differs from a missing
  // key, which is still an error.
  value,
  // A bad element is reported by its own type, without its index: ["a",1] complains about integer
  // `1`. A single string is not taken as a list of one.
  texts,
  // An absent key, a null or a payload that is not an object all give none, but a raw body is an
  // error even here, and so is a present value of the wrong type.
  optional_text,
  optional_bool,
  // With {"url":5,"ticket":6} the message names 6 and not 5: nlohmann::json keeps members sorted
  // by key, so ticket is met before url. Missing fields, by contrast, are reported in the order of
  // the field list, which is why {} names url.
  relay,
  open,
  ad,
  one,
};

// The payload as the page sent it: JSON text, or raw bytes when `raw` is set.
struct ReadCase {
  std::string_view command;
  // Parsed as JSON unless the row is raw; then it is taken byte by byte, and an empty text means
  // an empty body.
  std::string_view payload;
  std::string_view key;
  Kind kind;
  std::optional<std::string_view> error;  // none: the argument decodes
  bool raw = false;
};

// Asks for the key as the type that kind stands for and keeps only the outcome: nothing when it
// decodes, otherwise the error text. The decoded value is dropped here;
// FillsRecordsByKeyAliasOrPosition checks values.
std::optional<std::string> error_of(const commands::Args& args, std::string_view key, Kind kind) {
  // A generic lambda, since each case below hands it a result of a different type.
  const auto check = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().text;
  };
  switch (kind) {
    case Kind::text:
      return check(args.required<std::string>(key));
    case Kind::boolean:
      return check(args.required<bool>(key));
    case Kind::u64:
      return check(args.required<std::uint64_t>(key));
    case Kind::u32:
      return check(args.required<std::uint32_t>(key));
    case Kind::i64:
      return check(args.required<std::int64_t>(key));
    case Kind::value:
      return check(args.required<json>(key));
    case Kind::texts:
      return check(args.required<std::vector<std::string>>(key));
    // Goes through args.optional, while optional_bool asks for a std::optional with required. Both
    // spellings must turn a null into none and still refuse a wrong type.
    case Kind::optional_text:
      return check(args.optional<std::string>(key));
    case Kind::optional_bool:
      return check(args.required<std::optional<bool>>(key));
    case Kind::relay:
      return check(args.required<RelayArgs>(key));
    case Kind::open:
      return check(args.required<OpenArgs>(key));
    case Kind::ad:
      return check(args.required<AdArgs>(key));
    case Kind::one:
      return check(args.required<OneArg>(key));
  }
  // Reached only if kind holds none of the enumerators above; the result then reads as decoded.
  return std::nullopt;
}

// The messages share a prefix that names the argument and the command; what follows tells the
// failures apart. Problems with the key itself repeat the command's name, while problems inside
// the value speak only of types, lengths or fields. The texts are compared whole, so a change of
// one character in the reader breaks the row.
constexpr ReadCase kReadCases[] = {
    // The key itself: missing, a payload that is not an object, a raw body.
    {"qm_read_file", "{}", "path", Kind::text,
     "invalid args `path` for command `qm_read_file`: command qm_read_file missing required key "
     "path"},
    {"qm_read_file", "[\"/a\"]", "path", Kind::text,
     "invalid args `path` for command `qm_read_file`: command qm_read_file missing required key "
     "path"},
    {"qm_carry_done", "null", "result", Kind::value,
     "invalid args `result` for command `qm_carry_done`: command qm_carry_done missing required "
     "key result"},
    {"qm_set_fullscreen", "\x01\x02", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: command qm_set_fullscreen expected a "
     "value for key on but the IPC call used a bytes payload",
     true},
    {"qm_live_session", "", "view", Kind::optional_text,
     "invalid args `view` for command `qm_live_session`: command qm_live_session expected a value "
     "for key view but the IPC call used a bytes payload",
     true},

    // Optional arguments: absent, null, or a payload that is not an object give none.
    {"qm_live_session", "{}", "view", Kind::optional_text, std::nullopt},
    {"qm_live_session", R"({"view":null})", "view", Kind::optional_text, std::nullopt},
    {"qm_live_session", "[1]", "view", Kind::optional_text, std::nullopt},
    {"qm_live_session", "null", "view", Kind::optional_text, std::nullopt},
    {"qm_control_reply", R"({"missing":null})", "missing", Kind::optional_bool, std::nullopt},
    {"qm_live_session", R"({"view":5})", "view", Kind::optional_text,
     "invalid args `view` for command `qm_live_session`: invalid type: integer `5`, expected a "
     "string"},
    {"qm_control_reply", R"({"missing":"yes"})", "missing", Kind::optional_bool,
     "invalid args `missing` for command `qm_control_reply`: invalid type: string \"yes\", "
     "expected a boolean"},

    // Wrong types, each kind of value found.
    {"qm_windows_focus", R"({"id":5})", "id", Kind::text,
     "invalid args `id` for command `qm_windows_focus`: invalid type: integer `5`, expected a "
     "string"},
    {"qm_set_fullscreen", R"({"on":"x"})", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: invalid type: string \"x\", expected a "
     "boolean"},
    {"qm_set_fullscreen", R"({"on":"a\"b\\c\n"})", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: invalid type: string \"a\\\"b\\\\c\\n\", "
     "expected a boolean"},
    {"qm_set_fullscreen", R"({"on":null})", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: invalid type: null, expected a boolean"},
    {"qm_set_fullscreen", R"({"on":[true]})", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: invalid type: sequence, expected a "
     "boolean"},
    {"qm_set_fullscreen", R"({"on":{}})", "on", Kind::boolean,
     "invalid args `on` for command `qm_set_fullscreen`: invalid type: map, expected a boolean"},
    {"qm_stat", R"({"path":true})", "path", Kind::text,
     "invalid args `path` for command `qm_stat`: invalid type: boolean `true`, expected a string"},
    {"qm_live_recv", R"({"id":1.5})", "id", Kind::u64,
     "invalid args `id` for command `qm_live_recv`: invalid type: floating point `1.5`, expected "
     "u64"},
    {"qm_live_recv", R"({"id":1e2})", "id", Kind::u64,
     "invalid args `id` for command `qm_live_recv`: invalid type: floating point `100.0`, expected "
     "u64"},
    {"qm_live_recv", R"({"id":-0.25})", "id", Kind::u64,
     "invalid args `id` for command `qm_live_recv`: invalid type: floating point `-0.25`, "
     "expected u64"},
    {"qm_live_recv", R"({"id":"7"})", "id", Kind::u64,
     "invalid args `id` for command `qm_live_recv`: invalid type: string \"7\", expected u64"},

    // Integers of the right kind but out of range.
    {"qm_live_recv", R"({"id":-1})", "id", Kind::u64,
     "invalid args `id` for command `qm_live_recv`: invalid value: integer `-1`, expected u64"},
    {"qm_live_recv", R"({"id":18446744073709551615})", "id", Kind::u64, std::nullopt},
    {"qm_x", R"({"n":4294967296})", "n", Kind::u32,
     "invalid args `n` for command `qm_x`: invalid value: integer `4294967296`, expected u32"},
    {"qm_x", R"({"n":4294967295})", "n", Kind::u32, std::nullopt},
    {"qm_x", R"({"n":9223372036854775808})", "n", Kind::i64,
     "invalid args `n` for command `qm_x`: invalid value: integer `9223372036854775808`, expected "
     "i64"},
    {"qm_x", R"({"n":-9223372036854775808})", "n", Kind::i64, std::nullopt},

    // Any JSON value, and lists.
    {"qm_carry_done", R"({"result":null})", "result", Kind::value, std::nullopt},
    {"qm_x", R"({"paths":["a",1]})", "paths", Kind::texts,
     "invalid args `paths` for command `qm_x`: invalid type: integer `1`, expected a string"},
    {"qm_x", R"({"paths":"a"})", "paths", Kind::texts,
     "invalid args `paths` for command `qm_x`: invalid type: string \"a\", expected a sequence"},

    // Records as objects: missing, repeated (under a second key) and mistyped members.
    {"qm_live_relay", R"({"args":{"url":"u","ticket":"t","extra":1}})", "args", Kind::relay,
     std::nullopt},
    {"qm_live_relay", R"({"args":{"url":"u"}})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: missing field `ticket`"},
    {"qm_live_relay", R"({"args":{}})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: missing field `url`"},
    {"qm_live_relay", R"({"args":{"url":5,"ticket":6}})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid type: integer `6`, expected a "
     "string"},
    {"qm_live_advertise", R"({"args":{"tag":"a","room":"b"}})", "args", Kind::ad,
     "invalid args `args` for command `qm_live_advertise`: duplicate field `tag`"},
    {"qm_live_advertise", R"({"args":{"room":"b","app":null}})", "args", Kind::ad, std::nullopt},
    {"qm_live_advertise", R"({"args":{"app":"x"}})", "args", Kind::ad,
     "invalid args `args` for command `qm_live_advertise`: missing field `tag`"},
    {"qm_live_browse", R"({"args":{"tag":"a","ms":250.7}})", "args", Kind::ad,
     "invalid args `args` for command `qm_live_browse`: invalid type: floating point `250.7`, "
     "expected u64"},
    {"qm_live_open", R"({"args":{"kind":"join","url":"","app":"a","schema":null}})", "args",
     Kind::open, std::nullopt},
    {"qm_live_open", R"({"args":{"kind":"join","url":"","app":"a"}})", "args", Kind::open,
     std::nullopt},
    {"qm_live_open", R"({"args":{"kind":"join","url":"","app":"a","schema":-1}})", "args",
     Kind::open,
     "invalid args `args` for command `qm_live_open`: invalid value: integer `-1`, expected u32"},

    // Records as arrays: by position, every member required.
    {"qm_live_relay", R"({"args":["u","t"]})", "args", Kind::relay, std::nullopt},
    {"qm_live_relay", R"({"args":[]})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid length 0, expected struct "
     "RelayArgs with 2 elements"},
    {"qm_live_relay", R"({"args":["u"]})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid length 1, expected struct "
     "RelayArgs with 2 elements"},
    {"qm_live_relay", R"({"args":["u","t","x"]})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid length 3, expected fewer elements "
     "in array"},
    {"qm_live_relay", R"({"args":["u",5]})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid type: integer `5`, expected a "
     "string"},
    {"qm_live_open", R"({"args":["local","","a"]})", "args", Kind::open,
     "invalid args `args` for command `qm_live_open`: invalid length 3, expected struct OpenArgs "
     "with 4 elements"},
    {"qm_x", R"({"o":[]})", "o", Kind::one,
     "invalid args `o` for command `qm_x`: invalid length 0, expected struct OneArg with 1 "
     "element"},

    // Records of the wrong kind.
    {"qm_live_relay", R"({"args":"x"})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid type: string \"x\", expected "
     "struct RelayArgs"},
    {"qm_live_relay", R"({"args":null})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: invalid type: null, expected struct "
     "RelayArgs"},
    {"qm_live_relay", R"({})", "args", Kind::relay,
     "invalid args `args` for command `qm_live_relay`: command qm_live_relay missing required key "
     "args"},
};

// The raw case has to be decided first: the bytes 01 02 and the empty text are not JSON, and
// json::parse would throw on them. The same throw makes a row with mistyped JSON fail loudly
// instead of testing something else.
platform::Payload payload_of(const ReadCase& c) {
  if (c.raw) return platform::Bytes(c.payload.begin(), c.payload.end());
  return json::parse(c.payload);
}

TEST(ArgumentReader, WritesTheFrameworkTexts) {
  const platform::Headers headers;
  for (const auto& c : kReadCases) {
    const platform::Payload payload = payload_of(c);
    const commands::Args args(c.command, payload, headers);
    const auto error = error_of(args, c.key, c.kind);
    // Turned into an optional string so that one comparison covers both directions: an error where
    // none is expected fails the row, and so does a missing or different one.
    const std::optional<std::string> expected =
        c.error ? std::optional<std::string>(*c.error) : std::nullopt;
    EXPECT_EQ(error, expected) << c.command << " " << c.payload;
  }
}

TEST(ArgumentReader, FillsRecordsByKeyAliasOrPosition) {
  const platform::Headers headers;
  // One payload covers three ways of filling a record: ad by the second key room, relay by
  // position, and open by keys that stand in another order than its field list.
  const platform::Payload payload =
      json::parse(R"({"ad":{"room":"r","ms":7},"relay":["u","t"],)"
                  R"("open":{"schema":3,"kind":"local","url":"","app":"cad"}})");
  const commands::Args args("qm_x", payload, headers);

  const auto ad = args.required<AdArgs>("ad");
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->tag, "r");
  // The app key is absent from the object, which leaves the member empty without an error.
  EXPECT_EQ(ad->app, std::nullopt);
  EXPECT_EQ(ad->ms, 7u);

  const auto relay = args.required<RelayArgs>("relay");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->url, "u");
  EXPECT_EQ(relay->ticket, "t");

  const auto open = args.required<OpenArgs>("open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, "local");
  EXPECT_EQ(open->app, "cad");
  EXPECT_EQ(open->schema, 3u);
}

TEST(ArgumentReader, FindsHeadersInAnyLetterCase) {
  // One name is stored in mixed case and the other in lower case, and each is looked up in a
  // different spelling, so both sides must be compared without regard to case. The value comes
  // back as sent: %2F is not decoded to a slash at this level.
  const platform::Headers headers{{"X-QM-Path", "%2Fhome%2Fa"}, {"x-qm-live", "12"}};
  const platform::Payload payload = platform::Bytes{};
  const commands::Args args("qm_write_file", payload, headers);
  EXPECT_EQ(args.header("x-qm-path"), "%2Fhome%2Fa");
  EXPECT_EQ(args.header("X-Qm-Live"), "12");
  // A header that was not sent gives none and not an empty string, so callers can tell the two
  // apart.
  EXPECT_EQ(args.header("x-qm-view"), std::nullopt);
}

}  // namespace
