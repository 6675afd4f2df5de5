/*
 * Exercises the grant store that decides which paths and document addresses may be opened. Tables
 * drive the pure steps first: cleaning a path, matching it against grants and reading or writing
 * the JSON text. Later tests go through real files in a temporary folder. A grant call cleans its
 * path, puts it at the front of its list, cuts that list to its limit and then saves the whole
 * state, while checks read the lists held in memory. Stores built with std::nullopt have no file,
 * so those tests touch memory only.
 */
#include "files/grants.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/text_files.h"

namespace {

namespace fs = std::filesystem;
using files::DocGrant;
using files::GrantList;
using files::Grants;

// An empty cleaned value means the path is refused outright, which differs from a path that is
// merely shortened.
struct CleanCase {
  std::string_view path;
  std::optional<std::string_view> cleaned;
};

// Cleaning strips trailing slashes and backslashes in any mix, so "/data/a.dwg\\/\\" loses three
// characters and becomes "/data/a.dwg". Inner "//" and "/./" stay as they are, because nothing is
// normalised in the middle. A ".." component refuses the path, but "..x" and "x.." are ordinary
// names. A path with nothing left after stripping, such as "//", is refused as the root, whereas
// "/./" leaves "/." and passes.
constexpr CleanCase kCleanPathCases[] = {
    {"/home/a/plan.dwg", "/home/a/plan.dwg"},
    {"/home/a/", "/home/a"},
    {"/home/a///", "/home/a"},
    {"/data/./a.dwg", "/data/./a.dwg"},
    {"/data//a.dwg", "/data//a.dwg"},
    {"/data/a.dwg\\", "/data/a.dwg"},
    {"/data/a.dwg\\/\\", "/data/a.dwg"},
    {"/data/a\\b", "/data/a\\b"},
    {"/data/..x", "/data/..x"},
    {"/data/x..", "/data/x.."},
    {"/./", "/."},
    {"/d/\xFF.dwg", "/d/\xEF\xBF\xBD.dwg"},
    {"relative/x", std::nullopt},
    {"", std::nullopt},
    {"/", std::nullopt},
    {"//", std::nullopt},
    {"/\\", std::nullopt},
    {"/a/../b", std::nullopt},
    {"/a/..", std::nullopt},
    {"/a/../", std::nullopt},
    {"\\data", std::nullopt},
};

TEST(CleanPath, FollowsTheTable) {
  for (const auto& c : kCleanPathCases) EXPECT_EQ(files::clean_path(c.path), c.cleaned) << c.path;
}

struct AllowedCase {
  std::string_view path;
  bool allowed;
};

// Matching compares text. Below a folder grant the rest of the path may hold "." or an empty
// component, yet "/data/./a.dwg" fails against the file grant because the strings differ. A folder
// matches only at a slash, which keeps "/data/plansold" out. In document addresses the key picks
// the grant and must match in case, while the name after it is required but not compared:
// "other-name" passes although the grant is called "Plans".
const AllowedCase kAllowedCases[] = {
    // A folder granted as "/data/plans/" is stored cleaned.
    {"/data/plans/a/b.dwg", true},
    {"/data/plans", true},
    {"/data/plans/", true},
    {"/data/plansold/x", false},
    {"/data/Plans/x", false},
    {"/data/plans/./a.dwg", true},
    {"/data/plans//a.dwg", true},
    {"/data/plans/../x", false},
    {"plans/a.dwg", false},
    // A granted file allows itself only.
    {"/data/a.dwg", true},
    {"/data/a.dwg/", true},
    {"/data/a.dwg.bak", false},
    {"/data/a.dwg/x", false},
    {"/data/./a.dwg", false},
    {"/data//a.dwg", false},
    // Trailing backslashes name another file than the grant.
    {"/data/a.dwg\\", false},
    {"/data/plans/x\\", false},
    {"/data/plans/x\\/", false},
    {"/data/plans/a\\b", true},
    {"/", false},
    {"", false},
    // Document addresses: folder document "ab12", single document "cd".
    {"qm-doc:/ab12/name", true},
    {"qm-doc:/ab12/other-name/more/deeper", true},
    {"qm-doc:/AB12/name", false},
    {"qm-doc:/ab12", false},
    {"qm-doc:/ab12/", false},
    {"qm-doc:/ab12//x", false},
    {"qm-doc:/ab12/name/", false},
    {"qm-doc:/ab12/./x", false},
    {"qm-doc:/ab12/name/..", false},
    {"qm-doc:/ab12/a\\b", false},
    {"qm-doc:/ab1g/name", false},
    {"qm-doc:/ee/name", false},
    {"qm-doc:/cd/one", true},
    {"qm-doc:/cd/one/two", false},
    {"qm-doc://name", false},
};

// Entries list key, uri, name and the folder flag. The folder grant has to stay first, since the
// resolve test compares its match with docs[0].
GrantList doc_grants() {
  return GrantList{{}, {}, {{"ab12", "store:1", "Plans", true}, {"cd", "store:2", "One", false}}};
}

// The folder is granted with a trailing slash and queried without one, so the table also shows
// that both sides of a comparison are cleaned.
TEST(IsPathAllowed, FollowsTheTable) {
  Grants grants(std::nullopt, doc_grants());
  grants.grant_file("/data/a.dwg");
  grants.grant_folder("/data/plans/");
  for (const auto& c : kAllowedCases)
    EXPECT_EQ(grants.is_path_allowed(c.path), c.allowed) << c.path;
}

// The granted folder "/qm-doc:" is the address prefix with a slash in front. If an address were
// ever turned into a path by adding that slash, this grant would cover it, so both the check and
// the resolver must answer from the document list alone.
TEST(IsPathAllowed, AnswersDocumentAddressesFromDocumentGrantsOnly) {
  Grants grants(std::nullopt, {});
  grants.grant_folder("/qm-doc:");
  EXPECT_FALSE(grants.is_path_allowed("qm-doc:/ab12/name"));
  EXPECT_FALSE(grants.resolve_doc_uri("qm-doc:/ab12/name").has_value());
}

// A stored root would be a prefix of every absolute path. The grant calls therefore drop it
// silently, and the lists stay equal to empty ones instead of holding an entry that is ignored
// later.
TEST(IsPathAllowed, NeverAllowsTheRoot) {
  Grants grants(std::nullopt, {});
  grants.grant_folder("/");
  grants.grant_folder("//");
  grants.grant_file("/");
  EXPECT_EQ(grants.lists(), GrantList{});
  EXPECT_FALSE(grants.is_path_allowed("/"));
  EXPECT_FALSE(grants.is_path_allowed("/etc/passwd"));
}

// Of "ab12/any/b/c.dwg" the key selects the grant and "any" is skipped as the display name, which
// leaves "b" and "c.dwg" as the way down inside the granted folder.
TEST(ResolveDocUri, GivesTheGrantAndTheComponentsAfterTheName) {
  Grants grants(std::nullopt, doc_grants());
  const auto match = grants.resolve_doc_uri("qm-doc:/ab12/any/b/c.dwg");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->grant, doc_grants().docs[0]);
  EXPECT_EQ(match->rest, (std::vector<std::string>{"b", "c.dwg"}));
}

struct PickedCase {
  std::string_view path;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// Picking a file that ends in ".qmsheets", in any letter case, grants its parent folder too. The
// extension needs something before it: "..qmsheets" has the stem "." and counts, while ".qmsheets"
// has none and grants just the file. "/a.qmsheets" also gets no folder, as its parent is the root.
// For "/x//s.qmsheets" the file keeps its double slash but the folder comes out as "/x".
const PickedCase kPickedCases[] = {
    {"/x/Site.QMSheets", {"/x/Site.QMSheets"}, {"/x"}},
    {"/x/site.qmsheets", {"/x/site.qmsheets"}, {"/x"}},
    {"/x/y/s.qmsheets/", {"/x/y/s.qmsheets"}, {"/x/y"}},
    {"/x//s.qmsheets", {"/x//s.qmsheets"}, {"/x"}},
    {"/x/..qmsheets", {"/x/..qmsheets"}, {"/x"}},
    {"/x/\xFF.qmsheets", {"/x/\xEF\xBF\xBD.qmsheets"}, {"/x"}},
    {"/x/.qmsheets", {"/x/.qmsheets"}, {}},
    {"/x/a.qmsheets.bak", {"/x/a.qmsheets.bak"}, {}},
    {"/x/a.qmsheet", {"/x/a.qmsheet"}, {}},
    {"/x/plan.dwg", {"/x/plan.dwg"}, {}},
    {"/a.qmsheets", {"/a.qmsheets"}, {}},
    {"rel/s.qmsheets", {}, {}},
    {"/x/../s.qmsheets", {}, {}},
};

TEST(GrantPickedPath, FollowsTheTable) {
  for (const auto& c : kPickedCases) {
    // Each row gets a fresh store, so the lists hold the effect of that one pick.
    Grants grants(std::nullopt, {});
    grants.grant_picked_path(c.path);
    const GrantList lists = grants.lists();
    EXPECT_EQ(lists.files, c.files) << c.path;
    EXPECT_EQ(lists.dirs, c.dirs) << c.path;
  }
}

// Counts from zero, so numbered("/f", 3) gives "/f0", "/f1" and "/f2". The limit tests depend on
// the last entry being count - 1.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(Grants, RegrantMovesToTheFront) {
  Grants grants(std::nullopt, {});
  grants.grant_file("/a");
  grants.grant_file("/b");
  // "/a/" is cleaned to "/a" before the search for an equal entry. Without that the list would end
  // up with three entries.
  grants.grant_file("/a/");
  EXPECT_EQ(grants.lists().files, (std::vector<std::string>{"/a", "/b"}));
}

// Each list gets one grant more than it can hold. New entries go to the front and the cut is at
// the back, so after "/f0" to "/f1000" the first entry is "/f1000" and only "/f0" has dropped out.
// Folders do the same with 101 grants.
TEST(Grants, ListsAreCutToTheirLimitsOldestFirst) {
  Grants grants(std::nullopt, {});
  for (const auto& path : numbered("/f", 1001)) grants.grant_file(path);
  for (const auto& path : numbered("/d", 101)) grants.grant_folder(path);
  const GrantList lists = grants.lists();
  ASSERT_EQ(lists.files.size(), files::kMaxFileGrants);
  EXPECT_EQ(lists.files.front(), "/f1000");
  EXPECT_EQ(lists.files.back(), "/f1");
  ASSERT_EQ(lists.dirs.size(), files::kMaxFolderGrants);
  EXPECT_EQ(lists.dirs.front(), "/d100");
  EXPECT_EQ(lists.dirs.back(), "/d1");
}

// Lists handed to the constructor are taken at full length. The file grant then cuts the 1200
// files to the limit, but the 150 folders stay over theirs until a folder is granted.
TEST(Grants, LongerListsFromTheFileShrinkOnlyAtTheNextGrantOfTheirKind) {
  Grants grants(std::nullopt, GrantList{numbered("/f", 1200), numbered("/d", 150), {}});
  grants.grant_file("/new");
  const GrantList lists = grants.lists();
  EXPECT_EQ(lists.files.size(), files::kMaxFileGrants);
  EXPECT_EQ(lists.files.front(), "/new");
  EXPECT_EQ(lists.dirs.size(), 150u);
}

// ---- grants.json
// ---------------------------------------------------------------------------------

TEST(GrantsJson, IsWrittenCompactInMemberOrder) {
  const GrantList lists{{"/a/\"q\"", "/b\\c"}, {"/d\n\x01\xC3\xA9/\xE2\x80\xA8"}, {}};
  const std::string text = files::grants_json_text(lists);
  EXPECT_EQ(text,
            "{\"files\":[\"/a/\\\"q\\\"\",\"/b\\\\c\"],"
            "\"dirs\":[\"/d\\n\\u0001\xC3\xA9/\xE2\x80\xA8\"]}");
  EXPECT_EQ(files::parse_grants_json(text), lists);

  // Once there are document grants, "dir" is written for each of them, even when false, and empty
  // strings are kept.
  const GrantList with_docs{{}, {"/p"}, {{"ab", "u", "Name", true}, {"cd", "", "", false}}};
  const std::string doc_text = files::grants_json_text(with_docs);
  EXPECT_EQ(doc_text,
            "{\"files\":[],\"dirs\":[\"/p\"],\"docs\":[{\"key\":\"ab\",\"uri\":\"u\",\"name\":"
            "\"Name\",\"dir\":true},{\"key\":\"cd\",\"uri\":\"\",\"name\":\"\",\"dir\":false}]}");
  EXPECT_EQ(files::parse_grants_json(doc_text), with_docs);
}

struct StrictCase {
  std::string_view text;
  bool usable;
};

// One bad part makes the whole text unusable; nothing is salvaged from the rest. "files" and
// "dirs" are required in either order, "docs" may be absent but not null, and "dir" may be absent
// but must otherwise be a boolean. Unknown members are ignored, yet a repeated member name is
// refused even inside them, as in {"x":1,"x":2}. A byte order mark, text after the closing brace
// and ill-formed UTF-8 are refused as well.
constexpr StrictCase kStrictCases[] = {
    {R"({"files":[],"dirs":[]})", true},
    {R"( {"dirs":["/d"],"files":["/f"]} )", true},
    {R"({"files":[],"dirs":[],"other":{"x":1}})", true},
    {R"({"files":[],"dirs":[],"docs":[]})", true},
    {R"({"files":[],"dirs":[],"docs":[{"key":"a","uri":"u","name":"n"}]})", true},
    {R"({"files":[],"dirs":[],"docs":[{"key":"a","uri":"u","name":"n","dir":true,"x":0}]})", true},
    {R"({"files":[]})", false},
    {R"({"dirs":[]})", false},
    {R"({"files":[],"dirs":[],"files":[]})", false},
    {R"({"files":[],"dirs":[],"other":{"x":1,"x":2}})", false},
    {R"({"files":[1],"dirs":[]})", false},
    {R"({"files":"/a","dirs":[]})", false},
    {R"({"files":null,"dirs":[]})", false},
    {R"({"files":[],"dirs":[],"docs":null})", false},
    {R"({"files":[],"dirs":[],"docs":{}})", false},
    {R"({"files":[],"dirs":[],"docs":[{"key":"a","name":"n"}]})", false},
    {R"({"files":[],"dirs":[],"docs":[{"key":1,"uri":"u","name":"n"}]})", false},
    {R"({"files":[],"dirs":[],"docs":[{"key":"a","uri":"u","name":"n","dir":"yes"}]})", false},
    {R"({"files":[],"dirs":[],"docs":[{"key":"a","uri":"u","name":"n","dir":null}]})", false},
    {R"({"files":[],"dirs":[],"docs":["a"]})", false},
    {R"({"files":[],"dirs":[]} x)", false},
    {R"({"files":[],"dirs":[]}{})", false},
    {"\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}", false},
    {R"([[],[]])", false},
    {"", false},
    {"{\"files\":[\"/\xFF\"],\"dirs\":[]}", false},
};

TEST(GrantsJson, IsReadStrictly) {
  for (const auto& c : kStrictCases)
    EXPECT_EQ(files::parse_grants_json(c.text).has_value(), c.usable) << c.text;
}

// Parsing neither cleans nor removes duplicates, so "/a/" stays twice and "rel" is kept. Code that
// needs clean entries has to check them itself, as the merge does. A missing "dir" reads as false.
TEST(GrantsJson, TakesEntriesAsStored) {
  const auto lists = files::parse_grants_json(
      R"({"files":["/a/","rel","/a/"],"dirs":["/d"],"docs":[{"key":"k","uri":"u","name":"n"}]})");
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->files, (std::vector<std::string>{"/a/", "rel", "/a/"}));
  EXPECT_EQ(lists->docs, (std::vector<DocGrant>{{"k", "u", "n", false}}));
}

class GrantsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-grants-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer, and root_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, std::string_view text) {
    testing_support::write_text(path, text);
  }
  static std::string read(const fs::path& path) { return testing_support::read_text(path); }
  // Directory order is unspecified, so the result can be compared directly only when a single name
  // is expected, as the callers do.
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path root_;
};

// Neither "data" nor "app" exists at first: loading gives an empty store, and the first grant
// creates the folders on the way to the file.
TEST_F(GrantsFile, GrantSavesTheWholeStateThroughAReplacedFile) {
  const fs::path path = root_ / "data" / "app" / "grants.json";
  Grants grants = files::load_grants(path);
  EXPECT_EQ(grants.lists(), GrantList{});
  grants.grant_folder("/data/plans/");
  grants.grant_file("/data/a.dwg");
  EXPECT_EQ(read(path), R"({"files":["/data/a.dwg"],"dirs":["/data/plans"]})");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"grants.json"});
  EXPECT_EQ(files::load_grants(path).lists(), grants.lists());
}

TEST_F(GrantsFile, MalformedOrMissingFileLoadsEmptyAndIsOverwrittenByTheNextGrant) {
  const fs::path path = root_ / "grants.json";
  // The repeated "files" member makes this text unusable. Neither "/a" nor "/b" may be picked up,
  // and the next save replaces both on disk.
  write(path, R"({"files":["/a"],"dirs":[],"files":["/b"]})");
  Grants grants = files::load_grants(path);
  EXPECT_EQ(grants.lists(), GrantList{});
  grants.grant_file("/c");
  EXPECT_EQ(read(path), R"({"files":["/c"],"dirs":[]})");
  EXPECT_EQ(files::load_grants(root_ / "missing.json").lists(), GrantList{});
  EXPECT_EQ(files::load_grants(std::nullopt).lists(), GrantList{});
}

// A save rewrites the whole file, so document grants that were merely loaded must be carried
// along. The text read has another member order and no "dir"; what is written has the fixed order
// and "dir":false.
TEST_F(GrantsFile, KeepsDocumentGrantsWhenSaving) {
  const fs::path path = root_ / "grants.json";
  write(path, R"({"files":[],"dirs":[],"docs":[{"name":"n","uri":"u","key":"ab"}]})");
  Grants grants = files::load_grants(path);
  grants.grant_file("/f");
  EXPECT_EQ(read(path),
            R"({"files":["/f"],"dirs":[],"docs":[{"key":"ab","uri":"u","name":"n","dir":false}]})");
}

TEST_F(GrantsFile, UnwritableFileKeepsGrantsInMemory) {
  // A regular file stands where the parent folder should be, so the save fails whatever rights the
  // test runs with. The grant must still count for the running process.
  write(root_ / "plain", "not a folder");
  Grants grants = files::load_grants(root_ / "plain" / "grants.json");
  grants.grant_file("/a");
  EXPECT_EQ(grants.lists().files, std::vector<std::string>{"/a"});
  EXPECT_TRUE(grants.is_path_allowed("/a"));
}

// Writing grants.json (a file write and a flush to disk) holds no page's check back.
TEST_F(GrantsFile, ChecksGoOnWhileTheFileIsWritten) {
  Grants* self = nullptr;
  // The future lives outside the callback on purpose. A future from std::async blocks in its
  // destructor, so a local one would make the callback wait for a check that may itself be waiting
  // for the write, and the test would hang instead of failing.
  std::future<bool> check;
  std::optional<bool> checked_during_write;
  std::string written;
  // This callback stands in for the file writer. It captures self because the store does not exist
  // yet while its own constructor argument is built; self must be set before the first grant.
  Grants grants(root_ / "grants.json", {}, [&](const fs::path&, const std::string& text) {
    check = std::async(std::launch::async, [&] { return self->is_path_allowed("/a"); });
    // A check that waited for this write would not finish while the write goes on.
    if (check.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      checked_during_write = check.get();
    written = text;
  });
  self = &grants;
  grants.grant_file("/a");
  EXPECT_EQ(checked_during_write, true);
  EXPECT_EQ(written, R"({"files":["/a"],"dirs":[]})");
}

// Four threads add 50 files each, and 200 entries stay below the limit, so none is cut. Their
// order varies between runs, so the file is compared with memory rather than with a fixed list. A
// save that wrote an older state after a newer one would show up here as missing or misplaced
// entries.
TEST_F(GrantsFile, ConcurrentGrantsLeaveTheFileHoldingTheLastWholeState) {
  const fs::path path = root_ / "grants.json";
  Grants grants = files::load_grants(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&grants, t] {
      for (const auto& p : numbered("/t" + std::to_string(t) + "/", 50)) {
        grants.grant_file(p);
        (void)grants.is_path_allowed(p);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(files::load_grants(path).lists(), grants.lists());
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"grants.json"});
}

// Entries that are not already clean are skipped, not repaired: "/a/b/", "a/b", "/m/../x" and
// "/d2\\" all drop out. "/e" is present already and the second "/n" repeats the first, which
// leaves "/n", "/o" and "/d", hence 3. Document grants are not taken over.
TEST_F(GrantsFile, MergeAppendsCleanNewEntriesAfterThePresentOnes) {
  const fs::path path = root_ / "grants.json";
  const fs::path other = root_ / "other.json";
  write(other, R"({"files":["/a/b/","a/b","/e","/n","/n","/m/../x","/o"],"dirs":["/d","/d2\\"],)"
               R"("docs":[{"key":"ab","uri":"u","name":"n"}]})");
  Grants grants(path, GrantList{{"/e", "/f"}, {}, {}});
  EXPECT_EQ(grants.merge_grants_file(other), 3u);
  const GrantList lists = grants.lists();
  EXPECT_EQ(lists.files, (std::vector<std::string>{"/e", "/f", "/n", "/o"}));
  EXPECT_EQ(lists.dirs, std::vector<std::string>{"/d"});
  EXPECT_TRUE(lists.docs.empty());
  EXPECT_EQ(files::load_grants(path).lists(), lists);
}

// Merged entries go to the back, so in a full list it is "/new" that falls past the limit, not an
// existing grant. It is not counted either, and the folder alone makes the result 1.
TEST_F(GrantsFile, MergeIntoAFullFileListStillAddsFolders) {
  const fs::path other = root_ / "other.json";
  write(other, R"({"files":["/new"],"dirs":["/d"]})");
  Grants grants(std::nullopt, GrantList{numbered("/f", 1000), {}, {}});
  EXPECT_EQ(grants.merge_grants_file(other), 1u);
  EXPECT_EQ(grants.lists().files.size(), files::kMaxFileGrants);
  EXPECT_FALSE(grants.is_path_allowed("/new"));
  EXPECT_TRUE(grants.is_path_allowed("/d/x"));
}

TEST_F(GrantsFile, MergeOfAMissingOrMalformedFileAddsAndWritesNothing) {
  const fs::path path = root_ / "grants.json";
  write(root_ / "bad.json", R"({"files":["/a"]})");
  Grants grants(path, {});
  EXPECT_EQ(grants.merge_grants_file(root_ / "bad.json"), 0u);
  EXPECT_EQ(grants.merge_grants_file(root_ / "missing.json"), 0u);
  // This file is well formed but has nothing to add. Like the unusable ones it must not cause a
  // save, so path still does not exist at the end.
  write(root_ / "known.json", R"({"files":[],"dirs":[]})");
  EXPECT_EQ(grants.merge_grants_file(root_ / "known.json"), 0u);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
