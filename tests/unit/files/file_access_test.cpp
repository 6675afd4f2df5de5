/*
 * Runs the read, list, stat and write commands against a real directory tree and compares their
 * answers with exact texts. The fixture builds the tree and its grants anew for each test and
 * removes the tree afterwards. Its helpers flatten each command's result, success or failure, into
 * one string, so tables of paths and expected strings can cover both outcomes. Some tests change
 * state of the whole process, such as the working folder, the umask or the file size limit. They
 * collect the answers first and put that state back before checking them, so a failed check cannot
 * leave it changed for later tests.
 */
#include "files/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/read_as_page.h"
#include "../../support/text_files.h"
#include "../../support/unprivileged.h"

#include "files/atomic_write.h"
#include "util/memfd.h"
#include "util/utf8.h"

namespace {

namespace fs = std::filesystem;
using files::GrantList;
using files::Grants;
using nlohmann::ordered_json;

using files::kNotAllowedText;
const std::string kNotFound = "not_found: No such file or directory (os error 2)";

// The view borrows the text without copying it, so the text must outlive the view. A temporary
// such as std::string(4096, 'x') lives until the end of the full expression, which is enough when
// the view goes straight into a call.
files::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A tree of real files: a granted folder, a folder outside the grants, and links between them.
//   granted/            folder grant
//     a.txt  sub/  fifo  .hidden
//     link-out -> ../outside        secret-link -> ../outside/secret.txt
//     inner-link -> sub             alias -> a.txt     dangling -> nowhere
//   outside/secret.txt  outside/picked-target.txt
//   picked.txt -> outside/picked-target.txt   file grant (a link the person picked)
//   folder-alias -> linked-folder     folder grant named through a link
//   linked-folder/c.txt
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-files-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and holds the real folder name afterwards. A failed ASSERT here makes gtest skip the test
    // body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "granted" / "sub");
    fs::create_directories(root_ / "outside");
    write(root_ / "granted" / "a.txt", "hello");
    write(root_ / "granted" / ".hidden", "h");
    write(root_ / "outside" / "secret.txt", "secret");
    write(root_ / "outside" / "picked-target.txt", "picked");
    write(root_ / "granted" / "sub" / "b.txt", "b");
    // A plain blocking open of a fifo for reading waits until a writer appears, so the fifo cases
    // would hang rather than fail if a command opened it that way.
    ASSERT_EQ(::mkfifo(p("granted/fifo").c_str(), 0600), 0);
    // A relative link target is resolved from the folder that holds the link, so "../outside" in
    // granted leads to root_/outside. The target is stored as given and need not exist, which is
    // what makes "dangling" possible.
    fs::create_directory_symlink("../outside", root_ / "granted" / "link-out");
    fs::create_symlink("../outside/secret.txt", root_ / "granted" / "secret-link");
    fs::create_directory_symlink("sub", root_ / "granted" / "inner-link");
    fs::create_symlink("a.txt", root_ / "granted" / "alias");
    fs::create_symlink("nowhere", root_ / "granted" / "dangling");
    fs::create_symlink("outside/picked-target.txt", root_ / "picked.txt");
    fs::create_directories(root_ / "linked-folder");
    write(root_ / "linked-folder" / "c.txt", "c");
    fs::create_directory_symlink("linked-folder", root_ / "folder-alias");
    // The seeded entry carries "ab", the same text as in the qm-doc:/ab/name cases, which
    // nevertheless expect not found or null.
    grants_.emplace(std::nullopt, GrantList{{}, {}, {{"ab", "store:1", "Doc", true}}});
    // The folders outside and linked-folder get no grant under their own names; the refusal cases
    // depend on that.
    grants_->grant_folder(p("granted"));
    grants_->grant_file(p("picked.txt"));
    grants_->grant_folder(p("folder-alias"));
  }
  // remove_all deletes links without following them. It must be able to enter every folder, so a
  // test that takes permissions away has to restore them first.
  void TearDown() override { fs::remove_all(root_); }

  // The argument must be relative, because joining an absolute path would discard root_. A
  // trailing slash survives the join, and cases such as "granted/a.txt/" depend on it.
  std::string p(std::string_view relative) const { return (root_ / relative).string(); }

  static void write(const fs::path& path, std::string_view text) {
    testing_support::write_text(path, text);
  }
  static std::string read(const fs::path& path) { return testing_support::read_text(path); }
  // Sorted because directory_iterator promises no order; it also leaves out "." and "..".
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // A success becomes the marker "<bytes>" and the content is dropped, so tests that care about
  // content call read_as_page themselves.
  std::string error_of_read(std::string_view path) const {
    const auto answer = testing_support::read_as_page(*grants_, path);
    return answer ? "<bytes>" : answer.error();
  }
  std::string error_of_list(std::string_view path) const {
    const auto answer = files::list_dir(*grants_, path);
    return answer ? answer->dump() : answer.error();
  }
  // The header is percent-decoded by write_file, so a plain path can be passed only while it is
  // ASCII and has no percent sign. An absent header or body is nullopt, which differs from an
  // empty one.
  std::string error_of_write(std::optional<std::string_view> header,
                             std::optional<files::ByteView> body) const {
    const auto answer = files::write_file(*grants_, header, body);
    return answer ? "<null>" : answer.error();
  }
  // A path with nothing to report yields the JSON text "null", which is a successful answer; a
  // refused path yields the error text instead.
  std::string stat_of(std::string_view path) const {
    const auto answer = files::stat_path(*grants_, path);
    return answer ? answer->dump() : answer.error();
  }

  fs::path root_;
  // Optional because the grants are built in SetUp, once the tree they name exists.
  std::optional<Grants> grants_;
};

struct ErrorCase {
  std::string_view command;
  std::string_view path;  // relative to the tree unless it starts with '/' or "qm-doc:"
  // Holds the whole flattened answer, so a stat row may expect "null" although that is not an
  // error.
  std::string_view error;
};

// A path outside the grants gets the same refusal whether it exists (outside/secret.txt) or not
// (/nowhere/x); only inside a grant does a missing path answer not_found. A link leading out of
// the granted folder counts as outside. A trailing slash demands a folder, so reading
// "granted/a.txt/" gives error 20, while for a write it leaves no file name.
const ErrorCase kErrorCases[] = {
    {"read", "/nowhere/x", kNotAllowedText},
    {"read", "outside/secret.txt", kNotAllowedText},
    {"read", "granted/missing.txt", "not_found: No such file or directory (os error 2)"},
    {"read", "granted", "Is a directory (os error 21)"},
    {"read", "granted/sub/", "Is a directory (os error 21)"},
    {"read", "granted/a.txt/", "Not a directory (os error 20)"},
    {"read", "granted/fifo", "not a regular file"},
    {"read", "granted/link-out/secret.txt", kNotAllowedText},
    {"read", "granted/secret-link", kNotAllowedText},
    {"read", "granted/a.txt\\", kNotAllowedText},
    {"read", "qm-doc:/ab/name", "not_found: No such file or directory (os error 2)"},
    {"list", "/nowhere", kNotAllowedText},
    {"list", "granted/a.txt", "Not a directory (os error 20)"},
    {"list", "granted/fifo", "Not a directory (os error 20)"},
    {"list", "granted/missing", "not_found: No such file or directory (os error 2)"},
    {"list", "granted/link-out", kNotAllowedText},
    {"list", "qm-doc:/ab/name", "not_found: No such file or directory (os error 2)"},
    {"stat", "/nowhere", kNotAllowedText},
    {"stat", "granted/link-out/secret.txt", kNotAllowedText},
    {"stat", "granted/secret-link", kNotAllowedText},
    {"stat", "qm-doc:/ab/name", "null"},
    {"write", "/nowhere/x", kNotAllowedText},
    {"write", "granted/link-out/new.txt", kNotAllowedText},
    {"write", "granted/link-out/secret.txt", kNotAllowedText},
    {"write", "granted/", "no file name"},
    {"write", "granted/sub/.", "no file name"},
    {"write", "granted/sub/..", kNotAllowedText},
    {"write", "granted/missing/x.txt", "not_found: No such file or directory (os error 2)"},
    {"write", "granted/sub", "Is a directory (os error 21)"},
    {"write", "qm-doc:/ab/name", "not_found: No such file or directory (os error 2)"},
};

TEST_F(FileCommands, AnswerTheErrorTexts) {
  for (const auto& c : kErrorCases) {
    const std::string path =
        c.path.starts_with('/') || c.path.starts_with("qm-doc:") ? std::string(c.path) : p(c.path);
    // Stays empty if a row names an unknown command; no row expects an empty answer, so such a row
    // fails.
    std::string answer;
    if (c.command == "read") answer = error_of_read(path);
    if (c.command == "list") answer = error_of_list(path);
    if (c.command == "stat") answer = stat_of(path);
    if (c.command == "write") answer = error_of_write(path, bytes_of("x"));
    EXPECT_EQ(answer, c.error) << c.command << " " << c.path;
  }
  // Nothing was created by the refused or failed writes, and no temporary file is left.
  EXPECT_EQ(names_in(root_ / "outside"),
            (std::vector<std::string>{"picked-target.txt", "secret.txt"}));
  // A write into a missing folder must not create that folder.
  EXPECT_FALSE(fs::exists(root_ / "granted" / "missing"));
  EXPECT_EQ(names_in(root_ / "granted" / "sub"), std::vector<std::string>{"b.txt"});
}

// Rows with two faults show which check comes first: the header, then the body, then the grant.
// For example "/nowhere/x" without a body answers "expected bytes", not the refusal.
TEST_F(FileCommands, CheckTheWriteRequestInOrder) {
  const auto body = bytes_of("x");
  // The table below keeps a view into this string, so it must stay alive as long as the table.
  const std::string granted = p("granted/new.txt");
  const struct {
    std::optional<std::string_view> header;
    std::optional<files::ByteView> body;
    std::string_view error;
  } cases[] = {
      {std::nullopt, body, "missing path"},      {std::nullopt, std::nullopt, "missing path"},
      {"%zz", std::nullopt, "missing path"},     {"/a\xC3\xA9", body, "missing path"},
      {granted, std::nullopt, "expected bytes"}, {"/nowhere/x", std::nullopt, "expected bytes"},
      {"/nowhere/x", body, kNotAllowedText},     {"", body, kNotAllowedText},
  };
  // The empty header is a path that was given, so it reaches the grant check and is refused there
  // rather than reported as missing.
  for (const auto& c : cases)
    EXPECT_EQ(error_of_write(c.header, c.body), c.error) << c.header.value_or("<absent>");
  EXPECT_FALSE(fs::exists(granted));
}

TEST_F(FileCommands, RefuseANulByteBeforeTouchingTheFileSystem) {
  // System calls end a path at the first NUL, so this one would reach the real a.txt if it were
  // passed on. The NUL is added as a counted string because a literal converted to std::string
  // would be cut there.
  const std::string path = p("granted/a.txt") + std::string(1, '\0') + "x";
  EXPECT_EQ(error_of_read(path), "path contains a NUL byte");
  EXPECT_EQ(error_of_list(path), "path contains a NUL byte");
  EXPECT_EQ(stat_of(path), "null");
  // The write path travels percent-encoded, so the NUL appears only after decoding and has to be
  // caught then.
  std::string header = p("granted/a.txt") + "%00x";
  EXPECT_EQ(error_of_write(header, bytes_of("x")), "path contains a NUL byte");
  EXPECT_EQ(read(root_ / "granted" / "a.txt"), "hello");
}

TEST_F(FileCommands, DecodeThePercentEncodedWritePath) {
  fs::create_directory(root_ / "granted" / "a b");
  // %2F becomes a path separator and %20 a space, but "+" stays a plus sign, unlike in form
  // encoding.
  const std::string header = p("granted") + "%2Fa%20b%2Fc+d.txt";
  EXPECT_EQ(error_of_write(header, bytes_of("plus")), "<null>");
  EXPECT_EQ(read(root_ / "granted" / "a b" / "c+d.txt"), "plus");
}

TEST_F(FileCommands, ReadWholeFilesWithinTheGrants) {
  const struct {
    std::string_view path;
    std::string_view content;
  } cases[] = {
      {"granted/a.txt", "hello"},
      {"granted/.hidden", "h"},
      {"granted/alias", "hello"},
      {"granted/inner-link/b.txt", "b"},
      {"folder-alias/c.txt", "c"},
      // An exact file grant may be a link the person picked.
      {"picked.txt", "picked"},
      {"picked.txt/", ""},
  };
  for (const auto& c : cases) {
    const auto answer = testing_support::read_as_page(*grants_, p(c.path));
    // Empty content marks the row that must fail: "picked.txt" is granted, but the trailing slash
    // asks for a folder and the link leads to a file.
    if (c.content.empty()) {
      EXPECT_EQ(answer.error(), "Not a directory (os error 20)") << c.path;
      continue;
    }
    // Stops before the result is dereferenced. The streamed error() is evaluated only when the
    // assertion fails, so it is not called on a success.
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    EXPECT_EQ(*answer, c.content) << c.path;
  }
}

TEST_F(FileCommands, FolderGrantedThroughALinkIsReachedThroughIt) {
  EXPECT_EQ(error_of_list(p("folder-alias")), R"([{"name":"c.txt","dir":false}])");
  EXPECT_EQ(error_of_write(p("folder-alias/new.txt"), bytes_of("n")), "<null>");
  EXPECT_EQ(read(root_ / "linked-folder" / "new.txt"), "n");
  // Only the start is compared, since the modification time is that of the write just made.
  EXPECT_TRUE(stat_of(p("folder-alias/new.txt")).starts_with(R"({"size":1,)"));
  // The folder it leads to is not granted under its own name.
  EXPECT_EQ(error_of_read(p("linked-folder/c.txt")), kNotAllowedText);
}

TEST_F(FileCommands, ReadAndWriteLargeFilesByteForByte) {
  // 8 MiB plus 3 bytes is an odd size, so copying in blocks of an even size must also handle a
  // short last piece.
  std::string content(8 * 1024 * 1024 + 3, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 is prime, it does not line up
  // with power-of-two blocks, and a repeated or swapped block would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  ASSERT_EQ(error_of_write(p("granted/big.bin"), bytes_of(content)), "<null>");
  const auto back = testing_support::read_as_page(*grants_, p("granted/big.bin"));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(*back == content);
}

// The size is judged by the checks, before the read waits for the page's budget or copies a byte:
// a file past the transfer limit (sparse, so it costs no space) is refused there.
TEST_F(FileCommands, RefuseAFilePastTheTransferLimitInTheChecks) {
  const fs::path big = root_ / "granted" / "past-limit.bin";
  write(big, "");
  fs::resize_file(big, util::kTransferLimit + 1);
  // Calls the opening step directly rather than the whole read, so the refusal is shown to come
  // from there.
  const auto opened = files::open_file_for_read(*grants_, big.string());
  ASSERT_FALSE(opened.has_value());
  // The expected text comes from the same function with the real size, so this fixes which size is
  // reported rather than the wording.
  EXPECT_EQ(opened.error(), util::transfer_too_large_text(util::kTransferLimit + 1));
}

TEST_F(FileCommands, WriteReplacesTheTargetWholeAndKeepsItsMode) {
  const fs::path target = root_ / "granted" / "a.txt";
  // 0640 differs from the 0644 that a new file gets under the usual umask, so a replacement that
  // took the default mode would be noticed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  EXPECT_EQ(error_of_write(target.string(), bytes_of("new content")), "<null>");
  EXPECT_EQ(read(target), "new content");
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // An empty body is a valid write that truncates the file, unlike an absent one.
  EXPECT_EQ(error_of_write(target.string(), bytes_of("")), "<null>");
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(error_of_write(p("granted/empty.txt"), bytes_of("")), "<null>");
  EXPECT_TRUE(fs::is_regular_file(root_ / "granted" / "empty.txt"));

  // No temporary file is left beside the targets.
  for (const auto& name : names_in(root_ / "granted"))
    EXPECT_EQ(name.find(".qm-"), std::string::npos) << name;
}

TEST_F(FileCommands, WriteGivesANewFileTheUsualMode) {
  // Fixes the mask so the result does not depend on the environment: 0666 without the bits of 022
  // is 0644.
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(error_of_write(p("granted/fresh.txt"), bytes_of("x")), "<null>");
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat(p("granted/fresh.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(FileCommands, WriteToALinkReplacesTheLinkNotItsFile) {
  EXPECT_EQ(error_of_write(p("granted/alias"), bytes_of("replaced")), "<null>");
  // symlink_status looks at the link itself. Checking the plain path would follow it and pass even
  // if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "granted" / "alias")));
  EXPECT_EQ(read(root_ / "granted" / "alias"), "replaced");
  EXPECT_EQ(read(root_ / "granted" / "a.txt"), "hello");

  // The picked link is the grant itself: writing it replaces the link, the file behind is kept.
  EXPECT_EQ(error_of_write(p("picked.txt"), bytes_of("mine")), "<null>");
  EXPECT_EQ(read(root_ / "picked.txt"), "mine");
  EXPECT_EQ(read(root_ / "outside" / "picked-target.txt"), "picked");
}

TEST_F(FileCommands, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const fs::path target = root_ / "granted" / "a.txt";
  // The file-size limit makes the write fail half-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above because its default action ends the process; ignored, the write fails
  // with error 27 instead.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The first 1024
  // of the 4096 bytes fit and the rest do not.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string answer = error_of_write(target.string(), bytes_of(std::string(4096, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(answer, "File too large (os error 27)");
  EXPECT_EQ(read(target), "hello");
  for (const auto& name : names_in(root_ / "granted"))
    EXPECT_EQ(name.find(".qm-"), std::string::npos) << name;
}

// Calls atomic_write directly, without the decoding and grant checks of write_file, so its own
// path checks give the answer.
TEST_F(FileCommands, WriteNeedsAFolderAndAName) {
  EXPECT_EQ(files::atomic_write("", bytes_of("x")).error(), "no folder");
  EXPECT_EQ(files::atomic_write("/", bytes_of("x")).error(), "no folder");
  EXPECT_EQ(files::atomic_write(p("granted/a.txt/"), bytes_of("x")).error(), "no file name");
  EXPECT_EQ(files::atomic_write(p("granted/.."), bytes_of("x")).error(), "no file name");
  EXPECT_EQ(read(root_ / "granted" / "a.txt"), "hello");
}

TEST_F(FileCommands, StatAnswersRegularFilesOnly) {
  const fs::path file = root_ / "granted" / "a.txt";
  // The first entry is the access time, left alone by UTIME_OMIT. The second is 1,700,000,000 s
  // and 123,456,789 ns, reported as 1700000000123.0 ms with the part below a millisecond dropped.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const struct {
    std::string_view path;
    std::string_view answer;
  } cases[] = {
      {"granted/a.txt", R"({"size":5,"mtime":1700000000123.0})"},
      {"granted/alias", R"({"size":5,"mtime":1700000000123.0})"},
      {"picked.txt", R"({"size":6,"mtime":)"},
      {"granted", "null"},
      {"granted/sub/", "null"},
      {"granted/missing", "null"},
      {"granted/dangling", "null"},
      {"granted/fifo", "null"},
      {"granted/a.txt/", "null"},
  };
  // Compared by prefix because the time of picked.txt is not set by the test.
  for (const auto& c : cases)
    EXPECT_TRUE(stat_of(p(c.path)).starts_with(c.answer)) << c.path << ": " << stat_of(p(c.path));

  // Five seconds before the epoch: the time becomes null while the size is still reported.
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_1970, 0), 0);
  EXPECT_EQ(stat_of(file.string()), R"({"size":5,"mtime":null})");
}

std::vector<std::string> listed_names(const ordered_json& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing) names.push_back(entry["name"].get<std::string>());
  return names;
}

TEST_F(FileCommands, ListFoldersFirstByLowerCasedName) {
  const fs::path folder = root_ / "granted" / "order";
  fs::create_directories(folder / "B");
  fs::create_directories(folder / "a");
  // The literals are split after a hex escape because the escape takes in every hex digit that
  // follows, such as the "c" of "clair" or the "a".
  for (const char* name : {"c", "A.txt", "ab", "aa",
                           "\xC3\x89"
                           "clair",
                           "eclair", "zebra",
                           "\xC4\xB0"
                           "a",
                           "ib"})
    write(folder / name, "");
  // Lower-casing puts "a" before "B" although capitals have smaller byte values. No language rules
  // apply: the accented name sorts after "zebra", not beside "eclair".
  const auto listing = files::list_dir(*grants_, folder.string());
  ASSERT_TRUE(listing.has_value()) << listing.error();
  // U+0130 lower-cases to "i" and a combining dot, so it sorts after "ib".
  EXPECT_EQ(listed_names(*listing),
            (std::vector<std::string>{"a", "B", "A.txt", "aa", "ab", "c", "eclair", "ib",
                                      "\xC4\xB0"
                                      "a",
                                      "zebra",
                                      "\xC3\x89"
                                      "clair"}));
  EXPECT_EQ((*listing)[0].dump(), R"({"name":"a","dir":true})");
  // Index 2 is the first entry after the two folders.
  EXPECT_EQ((*listing)[2].dump(), R"({"name":"A.txt","dir":false})");
}

TEST_F(FileCommands, ListKeepsTheSystemOrderOfNamesEqualOnceLowerCased) {
  const fs::path folder = root_ / "granted" / "same";
  fs::create_directory(folder);
  for (const char* name : {"Doc", "doc", "DOC", "dOc"}) write(folder / name, "");
  // All four names lower-case to "doc", so only a stable sort keeps their order. That order
  // depends on the file system, so it is read here instead of being written out; the folder must
  // not change between the two reads.
  std::vector<std::string> system_order;
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") system_order.push_back(name);
  }
  ::closedir(dir);
  const auto listing = files::list_dir(*grants_, folder.string());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listed_names(*listing), system_order);
}

TEST_F(FileCommands, ListMarksOnlyRealFoldersAsFolders) {
  const auto listing = files::list_dir(*grants_, p("granted"));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  // Links to folders are marked as files and sort among them, whether they lead inside or outside
  // the grant. The fifo and the dangling link are listed too.
  EXPECT_EQ(listing->dump(), R"([{"name":"sub","dir":true},{"name":".hidden","dir":false},)"
                             R"({"name":"a.txt","dir":false},{"name":"alias","dir":false},)"
                             R"({"name":"dangling","dir":false},{"name":"fifo","dir":false},)"
                             R"({"name":"inner-link","dir":false},{"name":"link-out","dir":false},)"
                             R"({"name":"secret-link","dir":false}])");
  fs::create_directory(root_ / "granted" / "empty");
  EXPECT_EQ(error_of_list(p("granted/empty")), "[]");
  // Marked as a file in its parent's listing, the link can still be listed when named itself,
  // since it leads to a folder inside the grant.
  EXPECT_EQ(error_of_list(p("granted/inner-link")), R"([{"name":"b.txt","dir":false}])");
}

// A write's temporary files, in progress or left by a writer that died, are hidden; names that
// only look like one are not.
TEST_F(FileCommands, ListHidesOnlyTheWritersTemporaryNames) {
  const fs::path folder = root_ / "granted" / "temps";
  fs::create_directory(folder);
  // The hidden form is a dot, a non-empty name, ".qm-", two numbers joined by "-", and ".tmp".
  // These names include the largest numbers accepted, 4194303 and 999999999, a second number of 0,
  // and a name that itself contains ".qm-".
  const std::vector<std::string> hidden = {".a.txt.qm-1234-567.tmp", ".plan.dwg.qm-1-0.tmp",
                                           ".x.qm-4194303-999999999.tmp", ".a.qm-b.qm-12-3.tmp",
                                           ".\xEF\xBF\xBD.qm-7-7.tmp"};
  // Near misses, including an empty name, a leading zero, a sign, a first number of 0, numbers one
  // past the largest, a third number, an upper-case ending and a name that is not valid UTF-8.
  const std::vector<std::string> shown = {".a.txt.qm-1234-567.tmp.bak",
                                          "a.txt.qm-1-2.tmp",
                                          ".qm-1-2.tmp",
                                          "..qm-1-2.tmp",
                                          ".a.qm-01-2.tmp",
                                          ".a.qm-1-02.tmp",
                                          ".a.qm-0-2.tmp",
                                          ".a.qm-4194304-2.tmp",
                                          ".a.qm-1-1000000000.tmp",
                                          ".a.qm-1-.tmp",
                                          ".a.qm--2.tmp",
                                          ".a.qm-1-2.TMP",
                                          ".a.qm-1-2-3.tmp",
                                          ".a.qm-+1-2.tmp",
                                          ".\xFF.qm-1-2.tmp"};
  for (const auto& name : hidden) write(folder / name, "");
  std::vector<std::string> expected;
  for (const auto& name : shown) {
    write(folder / name, "");
    // The listing gives names as text, so the expected name needs the same conversion: the byte
    // 0xFF turns into the replacement character.
    expected.push_back(util::utf8_lossy(name));
  }
  const auto listing = files::list_dir(*grants_, folder.string());
  ASSERT_TRUE(listing.has_value()) << listing.error();
  auto listed = listed_names(*listing);
  // Both sides are sorted because this test is about which names appear, not their order.
  std::ranges::sort(listed);
  std::ranges::sort(expected);
  EXPECT_EQ(listed, expected);
}

TEST_F(FileCommands, ListGivesNamesAsText) {
  const fs::path folder = root_ / "granted" / "bytes";
  fs::create_directory(folder);
  // File names on Linux are plain bytes, and 0xFF never occurs in valid UTF-8. The listing
  // replaces it with U+FFFD, the bytes EF BF BD.
  write(folder / "a\xFF.txt", "");
  EXPECT_EQ(error_of_list(folder.string()), "[{\"name\":\"a\xEF\xBF\xBD.txt\",\"dir\":false}]");
}

TEST_F(FileCommands, DocumentAddressesNeverReachTheWorkingFolder) {
  // A working folder that holds a file at the relative path the address spells.
  const fs::path cwd = root_ / "cwd";
  fs::create_directories(cwd / "qm-doc:" / "ab");
  write(cwd / "qm-doc:" / "ab" / "name", "not a document");
  const fs::path previous = fs::current_path();
  // From here the address would also work as a relative path, so a command that passed it to the
  // file system would find the planted file.
  fs::current_path(cwd);
  const std::string read_answer = error_of_read("qm-doc:/ab/name");
  const std::string stat_answer = stat_of("qm-doc:/ab/name");
  const std::string write_answer = error_of_write("qm-doc:/ab/name", bytes_of("x"));
  fs::current_path(previous);
  EXPECT_EQ(read_answer, kNotFound);
  EXPECT_EQ(stat_answer, "null");
  EXPECT_EQ(write_answer, kNotFound);
  EXPECT_EQ(read(cwd / "qm-doc:" / "ab" / "name"), "not a document");
}

TEST_F(FileCommands, PermissionFailuresCarryTheirCode) {
  const fs::path closed = root_ / "granted" / "closed";
  fs::create_directory(closed);
  write(closed / "x", "x");
  // Mode 0 takes away both listing the folder and reaching names inside it, so the list and the
  // read each fail.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  // Permission bits do not stop root, so the commands run without privileges. The callback returns
  // its three answers as one JSON string, which is parsed again below.
  const auto answers = testing_support::run_unprivileged(root_, [&] {
    return nlohmann::json{error_of_list(closed.string()), error_of_read((closed / "x").string()),
                          error_of_read(p("granted/a.txt"))}
        .dump();
  });
  ::chmod(closed.c_str(), 0700);
  ASSERT_TRUE(answers) << answers.error();
  // The third answer proves that the unprivileged run can still read elsewhere in the grant, so
  // the two failures come from the closed folder alone.
  EXPECT_EQ(nlohmann::json::parse(*answers),
            (nlohmann::json{"permission_denied: Permission denied (os error 13)",
                            "permission_denied: Permission denied (os error 13)", "<bytes>"}));
}

}  // namespace
