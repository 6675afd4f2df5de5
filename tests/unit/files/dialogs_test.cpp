/*
 * Checks the way of a dialog command from its raw arguments to its answer and the grants it
 * leaves. Tables first read DialogOpts out of a payload through commands::Args, then turn options
 * into a DialogRequest, whose start folder for a save depends on the Grants already held. Further
 * tables turn what a dialog returns into local paths. The DialogCommandTest fixture joins these
 * steps: run_dialog_command shows a scripted dialog, and its outcome becomes paths, grants and an
 * answer.
 */
#include "files/dialogs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/scripted_dialogs.h"
#include "files/dialog_flow.h"

namespace {

using files::DialogCommand;
using files::DialogKind;
using files::Filter;
using nlohmann::json;
using testing_support::ScriptedDialogs;

// A raw payload keeps the text as bytes, unparsed, to stand for a call made without JSON. Other
// text must be valid JSON, as json::parse throws otherwise.
platform::Payload payload_of(std::string_view text, bool raw) {
  if (raw) return platform::Bytes(text.begin(), text.end());
  return json::parse(text);
}

// One row of the options table. The error is compared as a whole text, so a change in wording
// fails the row.
struct OptsCase {
  std::string_view command;
  std::string_view payload;
  std::optional<std::string_view> error;  // none: the options read
  bool raw = false;
};

// Args gets these names to quote in its errors. The same DialogOpts is read for each of them, so a
// bad "multiple" fails a save as well.
constexpr std::string_view kOpen = "qm_open_dialog";
constexpr std::string_view kSave = "qm_save_dialog";
constexpr std::string_view kFolder = "qm_open_folder_dialog";

// Reading goes in order and reports the first fault: in [false,[],7] the first two elements read
// and 7 fails as the title. Unknown members are skipped and absent ones take defaults, but a
// filter needs both its parts. Too many elements are reported after the known ones have been read,
// so [false,[],null,null,null] gives length 5 and no complaint about its nulls, which title and
// defaultPath accept.
constexpr OptsCase kOptsCases[] = {
    // The argument itself.
    {kOpen, R"({})",
     "invalid args `opts` for command `qm_open_dialog`: command qm_open_dialog missing required "
     "key opts"},
    {kSave, "\x01\x02",
     "invalid args `opts` for command `qm_save_dialog`: command qm_save_dialog expected a value "
     "for key opts but the IPC call used a bytes payload",
     true},
    {kOpen, R"({"opts":null})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: null, expected struct "
     "DialogOpts"},
    {kFolder, R"({"opts":"x"})",
     "invalid args `opts` for command `qm_open_folder_dialog`: invalid type: string \"x\", "
     "expected struct DialogOpts"},
    {kOpen, R"({"opts":{}})", std::nullopt},
    {kOpen, R"({"opts":{"other":1,"title":null,"defaultPath":null}})", std::nullopt},

    // Members: "multiple" and "filters" have no null form; every command checks all four.
    {kOpen, R"({"opts":{"multiple":null}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: null, expected a boolean"},
    {kFolder, R"({"opts":{"filters":null}})",
     "invalid args `opts` for command `qm_open_folder_dialog`: invalid type: null, expected a "
     "sequence"},
    {kOpen, R"({"opts":{"title":5}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: integer `5`, expected a "
     "string"},
    {kFolder, R"({"opts":{"defaultPath":true}})",
     "invalid args `opts` for command `qm_open_folder_dialog`: invalid type: boolean `true`, "
     "expected a string"},
    {kSave, R"({"opts":{"multiple":"yes"}})",
     "invalid args `opts` for command `qm_save_dialog`: invalid type: string \"yes\", expected a "
     "boolean"},

    // Filters, as objects and as two-element arrays.
    {kOpen, R"({"opts":{"filters":[5]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: integer `5`, expected "
     "struct Filter"},
    {kOpen, R"({"opts":{"filters":[{"name":"a"}]}})",
     "invalid args `opts` for command `qm_open_dialog`: missing field `extensions`"},
    {kOpen, R"({"opts":{"filters":[{"extensions":[]}]}})",
     "invalid args `opts` for command `qm_open_dialog`: missing field `name`"},
    {kOpen, R"({"opts":{"filters":[{"name":1,"extensions":[]}]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: integer `1`, expected a "
     "string"},
    {kOpen, R"({"opts":{"filters":[{"name":"a","extensions":"png"}]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: string \"png\", expected a "
     "sequence"},
    {kOpen, R"({"opts":{"filters":[{"name":"a","extensions":[".png",2]}]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: integer `2`, expected a "
     "string"},
    {kOpen, R"({"opts":{"filters":[[]]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid length 0, expected struct Filter "
     "with 2 elements"},
    {kOpen, R"({"opts":{"filters":[["a"]]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid length 1, expected struct Filter "
     "with 2 elements"},
    {kOpen, R"({"opts":{"filters":[["a",["x"],3]]}})",
     "invalid args `opts` for command `qm_open_dialog`: invalid length 3, expected fewer "
     "elements in array"},
    {kOpen, R"({"opts":{"filters":[["a",["x"]],{"name":"b","extensions":[],"more":0}]}})",
     std::nullopt},

    // The options as an array: up to four elements, in member order, the rest defaulted.
    {kOpen, R"({"opts":[]})", std::nullopt},
    {kOpen, R"({"opts":[true]})", std::nullopt},
    {kSave, R"({"opts":[false,[["a",["x"]]],"T","/x"]})", std::nullopt},
    {kSave, R"({"opts":[false,[],null,null,null]})",
     "invalid args `opts` for command `qm_save_dialog`: invalid length 5, expected fewer "
     "elements in array"},
    {kOpen, R"({"opts":[null]})",
     "invalid args `opts` for command `qm_open_dialog`: invalid type: null, expected a boolean"},
    {kSave, R"({"opts":[false,[],7]})",
     "invalid args `opts` for command `qm_save_dialog`: invalid type: integer `7`, expected a "
     "string"},
};

TEST(DialogOpts, ReadsBothFormsWithTheArgumentErrors) {
  for (const auto& c : kOptsCases) {
    const platform::Payload payload = payload_of(c.payload, c.raw);
    const platform::Headers headers;
    const commands::Args args(c.command, payload, headers);
    const auto opts = args.required<files::DialogOpts>(files::kDialogOptsArg);
    // If a row reads although an error was expected, "(read)" takes the place of the text, since
    // error() may only be called when there is no value.
    if (c.error)
      EXPECT_EQ(opts ? std::string("(read)") : opts.error().text, *c.error) << c.payload;
    else
      EXPECT_TRUE(opts) << c.payload << ": " << opts.error().text;
  }
}

// The elements stand for multiple, filters, title and default path, in that order. The inner
// filter is an array too, so both levels are read by position. Its ".png" keeps the dot here:
// reading does not clean extensions.
TEST(DialogOpts, ArrayFormFillsMembersInOrder) {
  const platform::Payload payload =
      json::parse(R"({"opts":[true,[["Images",[".png"]]],"T","/x"]})");
  const platform::Headers headers;
  const auto opts = commands::Args(kSave, payload, headers).required<files::DialogOpts>("opts");
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->multiple);
  EXPECT_EQ(opts->filters, (std::vector<Filter>{{"Images", {".png"}}}));
  EXPECT_EQ(opts->title, "T");
  EXPECT_EQ(opts->default_path, "/x");

  // A short array sets what it has and leaves the rest at its defaults: no filters, no title, no
  // path.
  const platform::Payload shorter = json::parse(R"({"opts":[true]})");
  const auto defaults = commands::Args(kSave, shorter, headers).required<files::DialogOpts>("opts");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->multiple);
  EXPECT_TRUE(defaults->filters.empty());
  EXPECT_FALSE(defaults->title);
  EXPECT_FALSE(defaults->default_path);
}

// The filters as a page gives them, and what should remain of them.
struct FilterCase {
  std::vector<Filter> given;
  std::vector<Filter> cleaned;
};

// All leading dots go but later ones stay, so ".tar.gz." becomes "tar.gz.". Case is kept and
// nothing is merged: "png" and "PNG" both remain. A filter goes only when no extension is left;
// one with an empty name stays, and the order does not change.
TEST(DialogFilters, DropLeadingDotsEmptyExtensionsAndEmptyFilters) {
  const FilterCase cases[] = {
      {{{"Images", {".png", "PNG", ".", "", ".."}}}, {{"Images", {"png", "PNG"}}}},
      {{{"Archives", {"..gz", "tar.gz", ".tar.gz."}}}, {{"Archives", {"gz", "tar.gz", "tar.gz."}}}},
      {{{"Nothing", {".", "", "..."}}, {"", {"dwg"}}}, {{"", {"dwg"}}}},
      {{{"None", {}}}, {}},
      {{{"B", {"b"}}, {"A", {"a"}}}, {{"B", {"b"}}, {"A", {"a"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(files::clean_filters(c.given), c.cleaned);
}

// The characters *, ?, [, ] and the backslash each get a backslash before them, so an extension
// "*" matches a literal star and not every name with a dot. Dots inside an extension need none.
TEST(DialogFilters, PatternsTakeExtensionsLiterally) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"png", "*.png"},       {"tar.gz", "*.tar.gz"}, {"*", "*.\\*"},   {"a?b", "*.a\\?b"},
      {"[ch]", "*.\\[ch\\]"}, {"x\\y", "*.x\\\\y"},   {"PNG", "*.PNG"},
  };
  for (const auto& [extension, pattern] : cases)
    EXPECT_EQ(files::glob_pattern(extension), pattern) << extension;
}

// Starts from given lists instead of earlier picks. The third list of GrantList stays empty.
files::Grants grants_with(std::vector<std::string> files_, std::vector<std::string> dirs) {
  return files::Grants(std::nullopt, files::GrantList{std::move(files_), std::move(dirs), {}});
}

// Goes through the same reader as a real command, so opts_json may use the object or the array
// form. It must hold options that read. The name "qm_x" would only show up in an error text.
files::DialogRequest request_for(DialogCommand command, std::string_view opts_json,
                                 const files::Grants& grants) {
  const platform::Payload payload = json{{"opts", json::parse(opts_json)}};
  const platform::Headers headers;
  auto opts = commands::Args("qm_x", payload, headers).required<files::DialogOpts>("opts");
  EXPECT_TRUE(opts);
  return files::dialog_request_for(command, *opts, "app-sketch-1", grants);
}

TEST(DialogRequests, KindTitleFiltersAndParentFollowTheCommand) {
  const auto grants = grants_with({}, {});
  // A fragment without outer braces, to be spliced into several option objects. It mixes both
  // filter forms, and "Dots" loses its only extension, so cleaning should leave just Images with
  // "png".
  const char* filters = R"("filters":[{"name":"Images","extensions":[".png","."]},["Dots",["."]]])";

  auto open = request_for(DialogCommand::open, "{}", grants);
  EXPECT_EQ(open.kind, DialogKind::open_file);
  EXPECT_EQ(files::dialog_title(open), "Open File");
  EXPECT_TRUE(open.filters.empty());
  EXPECT_EQ(open.parent, "app-sketch-1");

  // Setting multiple is what turns open_file into open_files.
  auto several =
      request_for(DialogCommand::open, std::string(R"({"multiple":true,)") + filters + "}", grants);
  EXPECT_EQ(several.kind, DialogKind::open_files);
  EXPECT_EQ(several.filters, (std::vector<Filter>{{"Images", {"png"}}}));

  // A save has no form for several files, so multiple is ignored. The default title is used only
  // when none was given, not when it is empty.
  auto save = request_for(DialogCommand::save, R"({"title":"","multiple":true})", grants);
  EXPECT_EQ(save.kind, DialogKind::save);
  EXPECT_EQ(files::dialog_title(save), "");  // an empty title is a title
  EXPECT_EQ(files::dialog_title(request_for(DialogCommand::save, "{}", grants)), "Save File");

  // A folder dialog drops the filters it is given, even the usable one.
  auto folder = request_for(DialogCommand::folder,
                            std::string(R"({"title":"Pick",)") + filters + "}", grants);
  EXPECT_EQ(folder.kind, DialogKind::folder);
  EXPECT_EQ(files::dialog_title(folder), "Pick");
  EXPECT_TRUE(folder.filters.empty());
  EXPECT_EQ(files::dialog_title(request_for(DialogCommand::folder, "{}", grants)), "Select Folder");
  // Only the save dialog looks at the default path.
  EXPECT_FALSE(request_for(DialogCommand::open, R"({"defaultPath":"a.txt"})", grants).file_name);
  EXPECT_FALSE(request_for(DialogCommand::folder, R"({"defaultPath":"a.txt"})", grants).file_name);
}

// An unset member means that the request must leave that part to the dialog.
struct DefaultPathCase {
  std::string_view default_path;
  std::optional<std::string_view> start_folder;
  std::optional<std::string_view> file_name;
};

// The whole path decides whether its folder may be opened, not the folder itself: one.pdf and
// two.pdf share /home/ana, but only the granted one.pdf starts there. The name is suggested either
// way. A trailing slash is ignored, so "docs/plan/" suggests "plan", while a last part of "." or
// ".." gives no name. A byte that is not valid UTF-8, like \xE9, becomes the replacement character
// EF BF BD in the name.
TEST(DialogRequests, SaveDefaultPathOpensInAllowedFoldersOnly) {
  // Granted: the folder /home/ana/plans and the file /home/ana/one.pdf.
  const auto grants = grants_with({"/home/ana/one.pdf"}, {"/home/ana/plans"});
  const DefaultPathCase cases[] = {
      {"report.pdf", std::nullopt, "report.pdf"},
      {"docs/plan/", std::nullopt, "plan"},
      {"/home/ana/plans/report.pdf", "/home/ana/plans", "report.pdf"},
      {"/home/ana/plans/deep/x.dwg", "/home/ana/plans/deep", "x.dwg"},
      {"/home/ana/one.pdf", "/home/ana", "one.pdf"},
      {"/home/ana/two.pdf", std::nullopt, "two.pdf"},
      {"/home/ana/plans", "/home/ana", "plans"},
      {"/home/ana/plans/", "/home/ana", "plans"},
      {"/", std::nullopt, std::nullopt},
      {"plans/..", std::nullopt, std::nullopt},
      {"/home/ana/plans/..", std::nullopt, std::nullopt},
      {"/home/ana/plans/.", "/home/ana/plans", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/home/ana/plans/caf\xE9.pdf", "/home/ana/plans", "caf\xEF\xBF\xBD.pdf"},
  };
  for (const auto& c : cases) {
    // A new request for each row, so nothing set by an earlier row can pass for a result.
    files::DialogRequest request;
    files::apply_default_path(request, c.default_path, grants);
    EXPECT_EQ(request.start_folder, c.start_folder) << c.default_path;
    EXPECT_EQ(request.file_name, c.file_name) << c.default_path;
  }
}

// No grants are passed here, so the folder is taken from the path as it is. That is why
// "/home/ana/Downloads/.." still starts in Downloads, where a save with an ungranted path gets no
// start folder. The title is "Save", not the "Save File" of the save command.
TEST(DialogRequests, DownloadDialogStartsAtTheSuggestedDestination) {
  const DefaultPathCase cases[] = {
      {"/home/ana/Downloads/plan.pdf", "/home/ana/Downloads", "plan.pdf"},
      {"plan.pdf", std::nullopt, "plan.pdf"},
      {"/plan.pdf", "/", "plan.pdf"},
      {"/home/ana/Downloads/", "/home/ana", "Downloads"},
      {"/home/ana/Downloads/..", "/home/ana/Downloads", std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = files::download_dialog_request("popup-0", c.default_path);
    EXPECT_EQ(request.kind, DialogKind::save);
    EXPECT_EQ(files::dialog_title(request), "Save");
    EXPECT_TRUE(request.filters.empty());
    EXPECT_EQ(request.parent, "popup-0");
    EXPECT_EQ(request.start_folder, c.start_folder) << c.default_path;
    EXPECT_EQ(request.file_name, c.file_name) << c.default_path;
  }
}

// Plain absolute paths pass unchanged. A file URL must have no host or localhost, in either case
// of letters, and is percent-decoded to raw bytes: %E9 stays the single byte \xE9. Dot segments
// are resolved even when encoded, so /home/ana/%2e%2E/./x drops "ana" and gives /home/x, and ".."
// at the root stays there. A zero byte refuses the result, since a C path would end at it.
TEST(DialogResults, LocalPathsAndLocalFileUrlsOnly) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"/home/ana/a b.txt", "/home/ana/a b.txt"},
      {"file:///home/ana/a%20b.txt", "/home/ana/a b.txt"},
      {"file://localhost/home/ana/x", "/home/ana/x"},
      {"FILE://LocalHost/home/ana/x", "/home/ana/x"},
      {"file:/home/ana/x", "/home/ana/x"},
      {"file:///home/ana/caf%E9", "/home/ana/caf\xE9"},
      {"file:///home/ana/sub/../x", "/home/ana/x"},
      {"file:///home/ana/%2e%2E/./x", "/home/x"},
      {"file:///../../x", "/x"},
      {"file:///home/", "/home/"},
      {"file:///home/..", "/"},
      {"file://server/share/x", std::nullopt},
      {"sftp://localhost/home/ana/x", std::nullopt},
      {"http://localhost/x", std::nullopt},
      {"file:x", std::nullopt},
      {"file:///home/ana/a%00b", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [result, path] : cases) EXPECT_EQ(files::picked_path(result), path) << result;
  // The length is given because a view made from the literal alone would stop at the zero byte and
  // see just "/a".
  EXPECT_EQ(files::picked_path(std::string_view("/a\0b", 4)), std::nullopt);
}

// The commands end to end, with the person played by a script and every step run in place.
class DialogCommandTest : public testing::Test {
 protected:
  // Runs one command to its end and returns its answer or error text. A test pushes the outcome of
  // the dialog into dialogs.script first, unless the options are meant to fail before one is
  // shown.
  std::expected<json, std::string> run(DialogCommand command, std::string_view payload_json) {
    const platform::Payload payload = json::parse(payload_json);
    const platform::Headers headers;
    const commands::Args args("qm_x", payload, headers);
    std::optional<std::expected<json, std::string>> answer;
    int answers = 0;
    // The last service calls each step at once instead of passing it to another thread, so a
    // scripted command is finished when run_dialog_command returns and the locals captured below
    // are still alive.
    const files::DialogServices services{dialogs, grants, [](auto fn) { fn(); }};
    files::run_dialog_command(command, args, "main", services, [&](auto a) {
      answer = std::move(a);
      ++answers;
    });
    // A second answer would overwrite the first unseen, so the calls are counted. No answer at all
    // becomes an error of its own, which cannot pass for a null answer.
    EXPECT_LE(answers, 1);
    if (!answer) return std::unexpected(std::string("(no answer)"));
    return *answer;
  }

  // The command works on these two members directly, so a test can look afterwards at the dialogs
  // shown and the paths granted. GoogleTest builds a new fixture for each test, so the grants
  // start empty.
  ScriptedDialogs dialogs;
  files::Grants grants{std::nullopt, {}};
};

// Of the four picks the https one is dropped and the others are answered in the order picked. The
// grant list comes out the other way round, newest first: c.dwg, b.qmsheets, a.dwg. Opening a
// .qmsheets file also grants its folder /home/ana/set, which the .dwg files do not do.
TEST_F(DialogCommandTest, OpenGrantsEachPickInOrderThenAnswers) {
  dialogs.script.push_back(ScriptedDialogs::pick(
      {"/home/ana/a.dwg", "file:///home/ana/set/b.qmsheets", "https://host/c", "/home/ana/c.dwg"}));
  auto answer = run(DialogCommand::open, R"({"opts":{"multiple":true}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({"/home/ana/a.dwg", "/home/ana/set/b.qmsheets", "/home/ana/c.dwg"}));
  const auto lists = grants.lists();
  EXPECT_EQ(lists.files, (std::vector<std::string>{"/home/ana/c.dwg", "/home/ana/set/b.qmsheets",
                                                   "/home/ana/a.dwg"}));
  EXPECT_EQ(lists.dirs, std::vector<std::string>{"/home/ana/set"});
}

// Open answers a list even without multiple. An empty list means that something was picked but
// nothing was usable; null is kept for a cancelled dialog.
TEST_F(DialogCommandTest, EveryPickDroppedAnswersAnEmptyList) {
  dialogs.script.push_back(ScriptedDialogs::pick({"smb://server/x"}));
  EXPECT_EQ(run(DialogCommand::open, R"({"opts":{}})"), json::array());
  EXPECT_EQ(grants.lists(), files::GrantList{});
}

// Saving a .qmsheets file does not grant its folder, unlike opening one. Picking a folder grants
// everything below it, here a file two levels down.
TEST_F(DialogCommandTest, SaveGrantsTheFileOnlyAndFolderTheFolder) {
  dialogs.script.push_back(ScriptedDialogs::pick({"/home/ana/set.qmsheets"}));
  EXPECT_EQ(run(DialogCommand::save, R"({"opts":{}})"), json("/home/ana/set.qmsheets"));
  dialogs.script.push_back(ScriptedDialogs::pick({"file:///home/ana/work"}));
  EXPECT_EQ(run(DialogCommand::folder, R"({"opts":{"filters":[["a",["b"]]]}})"),
            json("/home/ana/work"));
  const auto lists = grants.lists();
  EXPECT_EQ(lists.files, std::vector<std::string>{"/home/ana/set.qmsheets"});
  EXPECT_EQ(lists.dirs, std::vector<std::string>{"/home/ana/work"});
  EXPECT_TRUE(grants.is_path_allowed("/home/ana/work/x/y.dwg"));
}

// Save and folder answer one path, so a pick that is not local gives null, not the empty list of
// open. An accepted save without any path does the same.
TEST_F(DialogCommandTest, CancelOrAnUnusablePickAnswersNullAndGrantsNothing) {
  const std::pair<DialogCommand, files::DialogOutcome> cases[] = {
      {DialogCommand::open, ScriptedDialogs::cancel()},
      {DialogCommand::save, ScriptedDialogs::cancel()},
      {DialogCommand::folder, ScriptedDialogs::cancel()},
      {DialogCommand::save, ScriptedDialogs::pick({"sftp://host/x"})},
      {DialogCommand::folder, ScriptedDialogs::pick({"file://server/x"})},
      {DialogCommand::save, ScriptedDialogs::pick({})},
  };
  for (const auto& [command, outcome] : cases) {
    dialogs.script.push_back(outcome);
    EXPECT_EQ(run(command, R"({"opts":{}})"), json(nullptr));
  }
  // The cases share one Grants, so a single check at the end covers them all.
  EXPECT_EQ(grants.lists(), files::GrantList{});
}

// The dialog's own error text is passed on unchanged.
TEST_F(DialogCommandTest, AFailedDialogAnswersItsErrorAndBadOptionsShowNone) {
  dialogs.script.push_back(std::unexpected(std::string("no display")));
  EXPECT_EQ(run(DialogCommand::open, R"({"opts":{}})"), std::unexpected(std::string("no display")));
  EXPECT_EQ(run(DialogCommand::save, R"({"opts":[1]})"),
            std::unexpected(std::string("invalid args `opts` for command `qm_x`: invalid type: "
                                        "integer `1`, expected a boolean")));
  // Only the first command got as far as a dialog; the bad options were refused before one was
  // shown, so the second needs no script entry.
  EXPECT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(grants.lists(), files::GrantList{});
}

// With nothing scripted, both dialogs stay open until the test answers them by index, in the order
// they were shown.
TEST_F(DialogCommandTest, DialogsOpenAtOnceAnswerEachTheirOwn) {
  const platform::Headers headers;
  const platform::Payload payload = json::parse(R"({"opts":{}})");
  const commands::Args args("qm_x", payload, headers);
  const files::DialogServices services{dialogs, grants, [](auto fn) { fn(); }};
  // The placeholder differs from null, so a command that has not answered can be told from a
  // cancelled one.
  std::vector<json> answers(2, "(none)");
  files::run_dialog_command(DialogCommand::save, args, "app-a-1", services,
                            [&](auto a) { answers[0] = *a; });
  files::run_dialog_command(DialogCommand::save, args, "app-b-2", services,
                            [&](auto a) { answers[1] = *a; });
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].request.parent, "app-a-1");
  EXPECT_EQ(dialogs.shown[1].request.parent, "app-b-2");
  // Answered in reverse order, to show that an answer goes to the command that opened the dialog
  // and not to the one waiting longest.
  dialogs.answer(1, ScriptedDialogs::pick({"/b"}));
  EXPECT_EQ(answers, (std::vector<json>{"(none)", "/b"}));
  dialogs.answer(0, ScriptedDialogs::cancel());
  EXPECT_EQ(answers, (std::vector<json>{nullptr, "/b"}));
}

// The grant made beforehand covers the first path. For /etc/report.pdf, which nothing allows, only
// the file name reaches the dialog.
TEST_F(DialogCommandTest, SaveDefaultPathReachesTheDialog) {
  grants.grant_folder("/home/ana/plans");
  // Both dialogs are cancelled, so the first run adds no grant that could affect the second.
  dialogs.script.push_back(ScriptedDialogs::cancel());
  dialogs.script.push_back(ScriptedDialogs::cancel());
  run(DialogCommand::save, R"({"opts":{"defaultPath":"/home/ana/plans/report.pdf"}})");
  run(DialogCommand::save, R"({"opts":{"defaultPath":"/etc/report.pdf"}})");
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].request.start_folder, "/home/ana/plans");
  EXPECT_EQ(dialogs.shown[0].request.file_name, "report.pdf");
  EXPECT_EQ(dialogs.shown[1].request.start_folder, std::nullopt);
  EXPECT_EQ(dialogs.shown[1].request.file_name, "report.pdf");
}

}  // namespace
