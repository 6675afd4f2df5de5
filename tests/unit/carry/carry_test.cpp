/*
 * Runs the steps that bring data over from older apps' profiles, on real folders under a temporary
 * directory. The path runs from the scan, which lists due profiles, through taking the jobs and
 * copying each profile under a size cap, to handing over data and recording the completion. The
 * steps share one Carry state and the carried.json file, where tries and results are kept between
 * runs. The tests therefore check returned values as well as the files, modes and exact text left
 * on disk.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/text_files.h"
#include "carry/carry.h"
#include "carry/copy.h"
#include "carry/handover.h"
#include "carry/plan.h"

namespace {

namespace fs = std::filesystem;
using carry::Progress;
using carry::Record;
using nlohmann::json;
using testing_support::read_text;
using testing_support::write_text;

// Owns a fresh directory for one test and removes it with everything inside when it goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "qm-carry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // Removal uses the error_code overloads because an exception leaving a destructor would end
    // the whole test run. Owner rights are added back first, since a directory without them cannot
    // be listed or emptied.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky. If the call fails, the test
// is marked as failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// ---- carried.json -------------------------------------------------------------------------------

TEST(CarryProgress, WritesOneRecordLineByLine) {
  // A record that has no result yet still writes the member as null, and the text ends at the
  // closing brace without a newline.
  Progress progress{{"tovarine", Record{false, 1, nullptr}}};
  EXPECT_EQ(carry::progress_text(progress),
            "{\n"
            "  \"tovarine\": {\n"
            "    \"done\": false,\n"
            "    \"tries\": 1,\n"
            "    \"result\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(carry::progress_text({}), "{}");
}

TEST(CarryProgress, ResultKeepsGrantsBeforePageAndSortsNestedMembers) {
  // The completion's record: "grants" first, then the page's value with its members sorted.
  auto result = json::object();
  result["grants"] = 2;
  // The value is given with zeta first to show the sorting. The control character comes back as an
  // escape while é stays as plain UTF-8, and the empty object stays on one line even though the
  // array around it is broken up.
  result["page"] = json::parse(R"({"zeta":[1,{}],"alpha":"a\"b\\c\u0001é"})");
  Progress progress{{"selvanor", Record{true, 2, result}}};
  std::string text = carry::progress_text(progress);
  EXPECT_EQ(text,
            "{\n"
            "  \"selvanor\": {\n"
            "    \"done\": true,\n"
            "    \"tries\": 2,\n"
            "    \"result\": {\n"
            "      \"grants\": 2,\n"
            "      \"page\": {\n"
            "        \"alpha\": \"a\\\"b\\\\c\\u0001é\",\n"
            "        \"zeta\": [\n"
            "          1,\n"
            "          {}\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(CarryProgress, ReadsBackWhatItWritesAndKeepsUnknownSlugs) {
  // The results differ in shape, an object and an array, and the second slug belongs to no app;
  // both must survive the round trip, so reading does not filter by slug.
  Progress progress{{"tovarine", Record{true, 3, json{{"error", "too_big"}}}},
                    {"not-an-app", Record{false, 0, json::array({1, 2})}}};
  EXPECT_EQ(carry::parse_progress(carry::progress_text(progress)), progress);
}

// A text that is not usable must give an empty Progress, not a partial one.
struct ReadCase {
  std::string_view text;
  bool usable;
};

// The tries limit is that of 32 unsigned bits: 4294967295 is read and 4294967296 is not, nor is -1
// or 1.0. Both done and tries are required, result may be missing, and an unknown member such as
// other is ignored. A repeated key spoils the text at either level, even when both values are the
// same, and so does anything after the closing brace.
TEST(CarryProgress, StrictReadCountsAnythingMalformedAsEmpty) {
  const ReadCase cases[] = {
      {R"({"quillmar": {"done": false, "tries": 4294967295}})", true},
      {R"( {"quillmar": {"done": true, "tries": 0, "result": 5, "other": "x"}} )", true},
      {R"({})", true},
      {R"({"quillmar": {"done": false}})", false},
      {R"({"quillmar": {"tries": 1}})", false},
      {R"({"quillmar": {"done": 0, "tries": 1}})", false},
      {R"({"quillmar": {"done": false, "tries": 4294967296}})", false},
      {R"({"quillmar": {"done": false, "tries": -1}})", false},
      {R"({"quillmar": {"done": false, "tries": 1.0}})", false},
      {R"({"quillmar": {"done": false, "tries": 1, "tries": 2}})", false},
      {R"({"a": {"done": false, "tries": 1}, "a": {"done": false, "tries": 1}})", false},
      {R"({"quillmar": 1})", false},
      {R"([])", false},
      {R"({"quillmar": {"done": false, "tries": 1}} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Progress progress = carry::parse_progress(c.text);
    // The text {} is valid and yet gives an empty map, so emptiness alone cannot tell it from a
    // refused text; it is let through by its spelling.
    EXPECT_EQ(!progress.empty() || c.text == "{}", c.usable) << c.text;
  }
  // A record without a result reads as one with null, which makes it equal to a record written
  // before any outcome was known.
  auto read = carry::parse_progress(R"({"quillmar": {"done": true, "tries": 2}})");
  EXPECT_EQ(read.at("quillmar"), (Record{true, 2, nullptr}));
}

// ---- the scan
// ------------------------------------------------------------------------------------

// The data folders as XDG names them: the app's own and the older apps' side by side.
struct Homes {
  // Must stay the first member: data and local are built from its path, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  fs::path data = dir.path() / "data" / "com.quillmar.orvane";
  fs::path local = dir.path() / "local" / "com.quillmar.orvane";

  // Creates the profile folder under local only. No folder or grants.json appears under data, so
  // the tests also cover an older app that left no grants.
  void older_profile(std::string_view slug) {
    fs::create_directories(dir.path() / "local" / ("com.quillmar." + std::string(slug)));
  }
};

// Keeps the order of the jobs, so that comparisons check the order as well as the set.
std::vector<std::string> slugs_of(const carry::Carry& carry) {
  std::vector<std::string> slugs;
  for (const auto& job : carry.jobs) slugs.push_back(job.slug);
  return slugs;
}

TEST(CarryScan, FindsDueProfilesBesideTheAppsFolders) {
  Homes homes;
  // With no older profile the first page stays the normal one, and the scan must leave no
  // carried.json behind: looking alone does not count as a try.
  auto none =
      carry::find_due_carries(true, "com.quillmar.orvane", homes.data, homes.local, "com.quillmar");
  EXPECT_TRUE(none.carry->jobs.empty());
  EXPECT_EQ(none.first_page, "index.html");
  EXPECT_FALSE(fs::exists(homes.data / "carried.json"));

  homes.older_profile("tovarine");
  homes.older_profile("quillmar");
  // Only a directory counts as a profile, so this plain file must not turn up among the slugs
  // below.
  write_text(homes.dir.path() / "local" / "com.quillmar.fenlorin", "a file, not a profile");
  auto due =
      carry::find_due_carries(true, "com.quillmar.orvane", homes.data, homes.local, "com.quillmar");
  EXPECT_EQ(due.first_page, ".shell/carry.html");
  // The order follows neither creation nor the alphabet: tovarine was created first here but comes
  // second, while in the CarryPlan test it comes before selvanor.
  EXPECT_EQ(slugs_of(*due.carry), (std::vector<std::string>{"quillmar", "tovarine"}));
  // One job draws on both places: the profile is looked up beside the app's local folder and the
  // grants beside its data folder. The grants path is filled in although no such file exists, so
  // finding a job does not prove that there are grants.
  const auto& job = due.carry->jobs[1];
  EXPECT_EQ(job.profile_dir, homes.dir.path() / "local" / "com.quillmar.tovarine");
  EXPECT_EQ(job.grants_path, homes.dir.path() / "data" / "com.quillmar.tovarine" / "grants.json");
  EXPECT_EQ(due.carry->progress_path, homes.data / "carried.json");
  EXPECT_EQ(due.carry->copy_root, homes.local / "carry");
}

TEST(CarryScan, SkipsDoneGivenUpAndOwnApps) {
  Homes homes;
  // Of the four profiles, quillmar is done, selvanor has used up its 3 tries and pellodine is the
  // running app itself. Only tovarine, with 2 tries, is still due.
  for (auto slug : {"quillmar", "tovarine", "selvanor", "pellodine"}) homes.older_profile(slug);
  fs::create_directories(homes.data);
  write_text(homes.data / "carried.json",
             R"({"quillmar": {"done": true, "tries": 1}, "tovarine": {"done": false, "tries": 2},
                 "selvanor": {"done": false, "tries": 3}})");
  // Built under an older app's own identifier: its own profile is not an older app.
  auto as_pellodine = carry::find_due_carries(true, "com.quillmar.pellodine", homes.data,
                                              homes.local, "com.quillmar");
  EXPECT_EQ(slugs_of(*as_pellodine.carry), (std::vector<std::string>{"tovarine"}));

  // A malformed file counts as empty: every present profile is due again.
  write_text(homes.data / "carried.json", R"({"quillmar": {"done": true}})");
  // Here the app is orvane, so pellodine counts as an older app again, and with no usable record
  // all four profiles are due.
  auto malformed =
      carry::find_due_carries(true, "com.quillmar.orvane", homes.data, homes.local, "com.quillmar");
  EXPECT_EQ(malformed.carry->jobs.size(), 4u);
}

// Each missing folder leaves its own path empty: the copy root depends on the local folder and the
// progress file on the data folder. Lacking either one is enough to give no jobs, even with an
// older profile present, as is a false first argument.
TEST(CarryScan, FindsNothingOutsideASuiteOrWithoutFolders) {
  Homes homes;
  homes.older_profile("tovarine");
  EXPECT_TRUE(
      carry::find_due_carries(false, "com.quillmar.orvane", homes.data, homes.local, "com.quillmar")
          .carry->jobs.empty());
  auto no_local = carry::find_due_carries(true, "com.quillmar.orvane", homes.data, std::nullopt,
                                          "com.quillmar");
  EXPECT_TRUE(no_local.carry->jobs.empty());
  EXPECT_EQ(no_local.first_page, "index.html");
  EXPECT_FALSE(no_local.carry->copy_root);
  auto no_data = carry::find_due_carries(true, "com.quillmar.orvane", std::nullopt, homes.local,
                                         "com.quillmar");
  EXPECT_TRUE(no_data.carry->jobs.empty());
  EXPECT_FALSE(no_data.carry->progress_path);
}

// ---- the copy
// ------------------------------------------------------------------------------------

TEST(CarryCopy, LeavesSkippedNamesLinksAndPipesBehindAtAnyDepth) {
  TempDir dir;
  fs::path from = dir.path() / "profile";
  fs::create_directories(from / "storage" / "Cache");
  fs::create_directories(from / "storage" / "deep" / "Service Worker");
  fs::create_directories(from / "GPUCache");
  write_text(from / "storage" / "localstorage.sqlite3", "ls");
  write_text(from / "storage" / "deep" / "db.sqlite3", "idb");
  write_text(from / "storage" / "deep" / "LOCK", "");
  write_text(from / "lockfile", "");
  write_text(from / "storage" / "Cache" / "blob", "x");
  write_text(from / "Locks", "kept: names match whole");
  // The byte FF cannot occur in UTF-8, so this name survives only if paths are handled as raw
  // bytes and not converted to text on the way.
  write_text(from / std::string("na\xFFme"), "non-UTF-8 name");
  // This link points back at the profile's own root; a copy that followed it would descend without
  // end.
  fs::create_directory_symlink(from, from / "storage" / "loop");
  // Following this link would bring a file from outside the profile into the copy.
  fs::create_symlink("/etc/passwd", from / "passwd");
  // Opening a pipe for reading normally blocks until a writer appears, so a copy that tried to
  // read this one would hang the test.
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);
  // Gives the group read access in the source, so the 0600 expected below shows that the copy
  // drops it and does not merely inherit a strict mode.
  fs::permissions(from / "storage" / "localstorage.sqlite3", fs::perms(0640));

  // Neither this folder nor its parent exists yet; the copy has to create both.
  fs::path to = dir.path() / "carry" / "tovarine";
  std::uint64_t total = 0;
  ASSERT_TRUE(carry::copy_profile_tree(from, to, total).has_value());
  // Only copied files count: ls is 2 bytes, idb 3, the text in Locks 23 and the one in the oddly
  // named file 14, together 42. The byte in the skipped Cache folder is left out.
  EXPECT_EQ(total, 2u + 3u + 23u + 14u);

  EXPECT_EQ(read_text(to / "storage" / "localstorage.sqlite3"), "ls");
  EXPECT_EQ(read_text(to / "storage" / "deep" / "db.sqlite3"), "idb");
  EXPECT_EQ(read_text(to / std::string("na\xFFme")), "non-UTF-8 name");
  EXPECT_TRUE(fs::exists(to / "Locks"));
  // symlink_status looks at the entry itself. A check that follows links would miss a copied link
  // whose target does not exist.
  for (auto gone : {"storage/Cache", "storage/deep/Service Worker", "GPUCache", "storage/deep/LOCK",
                    "lockfile", "storage/loop", "passwd", "fifo"})
    EXPECT_EQ(fs::symlink_status(to / gone).type(), fs::file_type::not_found) << gone;
  // Owner-only copies: the file keeps its owner bits, nobody else may read it.
  EXPECT_EQ(mode_of(to / "storage" / "localstorage.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(to), 0700u);
  EXPECT_EQ(mode_of(to / "storage" / "deep"), 0700u);
}

// The cap covers the whole tree and not single files: 5 bytes at the top and 5 in sub make exactly
// 10, which passes. One more byte in sub makes 11 and fails with too_big.
TEST(CarryCopy, CapAllowsExactlyItsSizeAndRefusesOneByteMore) {
  TempDir dir;
  fs::path from = dir.path() / "profile";
  fs::create_directories(from / "sub");
  write_text(from / "a", std::string(5, 'a'));
  write_text(from / "sub" / "b", std::string(5, 'b'));
  std::uint64_t total = 0;
  EXPECT_TRUE(carry::copy_profile_tree(from, dir.path() / "exact", total, 10).has_value());
  EXPECT_EQ(total, 10u);

  write_text(from / "sub" / "c", "c");
  // Put back to 0 so that the second copy does not start from the 10 bytes counted by the first.
  total = 0;
  auto over = carry::copy_profile_tree(from, dir.path() / "over", total, 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "too_big");
}

TEST(CarryCopy, UnreadableSourceGivesTheSystemsText) {
  TempDir dir;
  std::uint64_t total = 0;
  auto missing = carry::copy_profile_tree(dir.path() / "none", dir.path() / "to", total);
  ASSERT_FALSE(missing.has_value());
  // Error 2 is ENOENT; the text joins the system's message with its number, so callers get a
  // readable reason and not just a code.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- one planned job
// -----------------------------------------------------------------------------

TEST(CarryPlan, CountsTheTryFirstAndRecordsAFailedCopy) {
  // Follows two jobs side by side, one over the cap and one under it, to show that a failed copy
  // does not stop the next.
  Homes homes;
  homes.older_profile("tovarine");
  homes.older_profile("selvanor");
  fs::path tovarine = homes.dir.path() / "local" / "com.quillmar.tovarine";
  write_text(tovarine / "big", std::string(11, 'x'));
  write_text(homes.dir.path() / "local" / "com.quillmar.selvanor" / "small", "s");
  // A leftover copy of an earlier run and a too-open copy root.
  fs::create_directories(homes.local / "carry" / "selvanor" / "old");
  fs::permissions(homes.local / "carry", fs::perms(0755));

  auto due =
      carry::find_due_carries(true, "com.quillmar.orvane", homes.data, homes.local, "com.quillmar");
  // Refers into due, which has to outlive it.
  carry::Carry& state = *due.carry;
  auto jobs = carry::take_jobs(state);
  ASSERT_EQ(jobs.size(), 2u);
  // Taking the jobs empties the list, so a second caller gets nothing and no profile is prepared
  // twice.
  EXPECT_TRUE(carry::take_jobs(state).empty());

  ASSERT_EQ(jobs[0].slug, "tovarine");
  // The file of 11 bytes exceeds the cap of 10. The call returns false, and the checks below show
  // that no tovarine folder remains under the copy root.
  EXPECT_FALSE(carry::prepare_copy(state, jobs[0], 10));  // 11 bytes
  EXPECT_TRUE(carry::prepare_copy(state, jobs[1], 10));
  EXPECT_EQ(read_text(homes.local / "carry" / "selvanor" / "small"), "s");
  // A destination left by an earlier run is cleared first; otherwise old files would mix with the
  // new copy.
  EXPECT_FALSE(fs::exists(homes.local / "carry" / "selvanor" / "old"));
  EXPECT_FALSE(fs::exists(homes.local / "carry" / "tovarine"));
  EXPECT_EQ(mode_of(homes.local / "carry"), 0700u);
  // The grants path is stored under the prefix grants: plus the slug, where take_grants_path later
  // finds it. It is stored only for the profile that was copied, so a failed one offers no grants.
  EXPECT_EQ(state.carried.at("grants:selvanor"),
            (homes.dir.path() / "data" / "com.quillmar.selvanor" / "grants.json").string());
  EXPECT_FALSE(state.carried.contains("grants:tovarine"));

  // Both records show one try, the successful one too, and it is still not done: only
  // record_completion can finish it. A run that breaks off in between has therefore used up a try,
  // and after 3 of them the scan gives up.
  auto written = carry::parse_progress(read_text(homes.data / "carried.json"));
  EXPECT_EQ(written.at("selvanor"), (Record{false, 1, nullptr}));
  EXPECT_EQ(written.at("tovarine"), (Record{false, 1, json{{"error", "too_big"}}}));
}

// ---- hand-over and completion
// ---------------------------------------------------------------------

TEST(CarryHandover, EachTextAndGrantsPathIsGivenOnce) {
  carry::Carry state;
  // Data and grants paths have separate keys, so this entry must not be mistaken for tovarine's
  // data on the next line.
  state.carried["grants:tovarine"] = "/old/grants.json";
  EXPECT_FALSE(carry::take_data(state, "tovarine"));
  carry::put_data(state, "tovarine", "first");
  // A second put replaces the first text; it is neither queued nor appended, so the one take below
  // returns second and then nothing is left.
  carry::put_data(state, "tovarine", "second");
  EXPECT_EQ(carry::take_data(state, "tovarine"), "second");
  EXPECT_FALSE(carry::take_data(state, "tovarine"));
  EXPECT_EQ(carry::take_grants_path(state, "tovarine"), "/old/grants.json");
  EXPECT_FALSE(carry::take_grants_path(state, "tovarine"));
}

TEST(CarryHandover, CompletionKeepsTriesAndWritesGrantsBeforePage) {
  TempDir dir;
  carry::Carry state;
  state.progress_path = dir.path() / "carried.json";
  // Starts with 2 tries and an old error. The completion replaces the result but must leave the
  // tries alone, or a failing profile would never reach the limit.
  state.progress["tovarine"] = Record{false, 2, json{{"error", "too_big"}}};
  carry::record_completion(state, "tovarine", false, 0, json{{"error", "timeout"}});
  // No record exists for selvanor, so one is created with 0 tries. It also stands first in the
  // file although it was recorded second, since the slugs are written in sorted order.
  carry::record_completion(state, "selvanor", true, 3, json{{"ls", 1}, {"dbs", json::array()}});
  EXPECT_EQ(read_text(dir.path() / "carried.json"),
            "{\n"
            "  \"selvanor\": {\n"
            "    \"done\": true,\n"
            "    \"tries\": 0,\n"
            "    \"result\": {\n"
            "      \"grants\": 3,\n"
            "      \"page\": {\n"
            "        \"dbs\": [],\n"
            "        \"ls\": 1\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"tovarine\": {\n"
            "    \"done\": false,\n"
            "    \"tries\": 2,\n"
            "    \"result\": {\n"
            "      \"grants\": 0,\n"
            "      \"page\": {\n"
            "        \"error\": \"timeout\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

}  // namespace
