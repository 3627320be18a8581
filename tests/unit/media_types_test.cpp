/*
 * Checks how a file extension is turned into a media type, using built-in entries together with
 * glob files or mime.types files written to temporary directories. A table is given only paths
 * when it is built; its first lookup reads the files and fills it. Errors therefore surface from
 * that first lookup and not from the constructor, and later lookups answer from whatever was
 * stored before the failure. The two file formats differ in precedence: built-in entries win over
 * glob files, while mime.types files win over built-in entries.
 */
#include "media_types.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

// The extension includes its leading dot, and an empty expected string means that the table has no
// type for it.
struct LookupCase {
  std::string extension;
  std::string expected;
};

// On a table not used before, the first case also triggers the filling, so an unreadable source
// would throw from here.
void expect_lookups(const MediaTypeTable& table, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    EXPECT_EQ(table.lookup(c.extension), c.expected) << "extension \"" << c.extension << '"';
  }
}

// All the rules share one table, so a line that is wrongly accepted or that stops the reading
// early shows up as a wrong answer for its own extension or for a later one.
TEST(MediaTypeTable, GlobFileLineRules) {
  const test::TempTree dir("qm-media");
  // A usable line has a weight, a type and a glob made of "*." and a literal extension; lines
  // without a weight, with wildcards in the extension or with nothing after the dot are skipped.
  // For a repeated extension the first line is kept, which for ".dup" is also the one with the
  // higher weight.
  std::string globs =
      "# This file was automatically generated\n"
      "#50:text/x-commented:*.cmt\n"
      "\n"
      ":text/x-no-weight:*.nw\n"
      "text/x-two:*.two\n"
      "50:text/x-short:*.\n"
      "50:text/x-no-star:.ns\n"
      "50:text/x-no-dot:*ab\n"
      "50:application/x-question:*.a?c\n"
      "50:application/x-star:*.a*\n"
      "50:application/x-bracket:*.[ch]\n"
      "50:application/x-first:*.dup\n"
      "40:application/x-second:*.dup\n"
      "50:application/x-glob-mjs:*.mjs\n"
      "50:image/x-glob-png:*.png\n"
      "50:text/x-c++src:*.C:cs\n"
      "50:text/x-csrc:*.c\n"
      "50:application/x-extra:*.ext:cs:more\n"
      "50:not a type:*.bad\n"
      "50:application/x-compressed-tar:*.tar.gz\n"
      "50:text/x-Mixed:*.mix\n"
      "50:text/plain;charset=iso-8859-1:*.latin\n"
      "50:application/x-case:*.Tst\n"
      "50:application/x-ab:*.ab";  // last line without a line feed
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
  // The "cs" flag makes an entry case-sensitive, so ".C" finds the C++ type while ".c" finds the C
  // one. Without the flag any case matches: "*.Tst" answers for ".tst" and ".TST" too. The glob
  // types given for ".mjs" and ".png" lose to the built-in ones.
  expect_lookups(table, {
                            {".cmt", ""},
                            {".nw", ""},
                            {".two", ""},
                            {".", ""},
                            {".ns", ""},
                            {"ab", ""},
                            {".a?c", ""},
                            {".a*", ""},
                            {".[ch]", ""},
                            {".dup", "application/x-first"},
                            {".mjs", "text/javascript; charset=utf-8"},
                            {".png", "image/png"},
                            {".PNG", "image/png"},
                            {".C", "text/x-c++src; charset=utf-8"},
                            {".c", "text/x-csrc; charset=utf-8"},
                            {".ext", "application/x-extra"},
                            {".bad", ""},
                            {".tar.gz", "application/x-compressed-tar"},
                            {".mix", "text/x-mixed; charset=utf-8"},
                            {".latin", "text/plain;charset=iso-8859-1"},
                            {".Tst", "application/x-case"},
                            {".tst", "application/x-case"},
                            {".TST", "application/x-case"},
                            {".ab", "application/x-ab"},
                            {".Html", "text/html; charset=utf-8"},
                            {".unknown", ""},
                            {"", ""},
                        });
}

TEST(MediaTypeTable, BuiltInEntries) {
  // With no source files at all, only the built-in entries can answer. ".txt" is not among them,
  // so its type has to come from a file.
  MediaTypeTable table({});
  expect_lookups(table, {
                            {".avif", "image/avif"},
                            {".css", "text/css; charset=utf-8"},
                            {".gif", "image/gif"},
                            {".htm", "text/html; charset=utf-8"},
                            {".html", "text/html; charset=utf-8"},
                            {".jpeg", "image/jpeg"},
                            {".jpg", "image/jpeg"},
                            {".js", "text/javascript; charset=utf-8"},
                            {".json", "application/json"},
                            {".mjs", "text/javascript; charset=utf-8"},
                            {".pdf", "application/pdf"},
                            {".png", "image/png"},
                            {".svg", "image/svg+xml"},
                            {".wasm", "application/wasm"},
                            {".webp", "image/webp"},
                            {".xml", "text/xml; charset=utf-8"},
                            {".JPG", "image/jpeg"},
                            {".txt", ""},
                        });
}

// Opening decides, not content: the search stops at the first glob file that can be opened, and
// the mime.types files are then not consulted.
TEST(MediaTypeTable, FirstGlobFileThatOpensIsTheOnlySource) {
  const test::TempTree dir("qm-media");
  std::string empty_globs = dir.write_file("empty", "");
  std::string globs = dir.write_file("globs2", "50:application/x-second-glob:*.sg\n");
  std::string mime_types = dir.write_file("mime.types", "application/x-mime-types sg mt\n");

  // The missing path is passed over and the second glob file is used. ".mt" stays unknown because
  // a glob file did open.
  MediaTypeTable missing_first(
      {.glob_files = {dir.path("none"), globs}, .mime_types_files = {mime_types}});
  expect_lookups(missing_first, {{".sg", "application/x-second-glob"}, {".mt", ""}});

  // An empty file still opens, so it ends the search and leaves just the built-in entries.
  MediaTypeTable empty_first(
      {.glob_files = {empty_globs, globs}, .mime_types_files = {mime_types}});
  expect_lookups(empty_first, {{".sg", ""}, {".mt", ""}, {".html", "text/html; charset=utf-8"}});
}

// Unlike glob files, every mime.types file that opens is read in turn, and a missing one between
// two others is passed over. A later entry replaces an earlier one, so ".lastwins" ends with the
// type from the second file.
TEST(MediaTypeTable, MimeTypesFilesWhenNoGlobFileOpens) {
  const test::TempTree dir("qm-media");
  // A word starting with "#" ends the line's content: the "x-one" line gives ".one" and ".two" but
  // not ".three". Leading blanks and the carriage return before a line feed are dropped, and a
  // type without extensions adds nothing.
  std::string first =
      "# comment text/x-commented cmt\n"
      "#text/x-commented cmt2\n"
      "text/x-custom cst\n"
      "application/x-one\t one  two   # three\n"
      "application/x-hash first #second third\n"
      "text/x-alone\n"
      "   application/x-indented   ind\r\n"
      "application/x-mjs mjs\n"
      "image/x-file-png png\n"
      "bad/type/x bad\n"
      "Text/X-Upper UPX\n"
      "text/x-param;format=flowed pf\n"
      "text/plain;charset=us-ascii asc\n"
      "application/x-first lastwins\n";
  std::string second = "application/x-second lastwins\n";
  MediaTypeTable table({.glob_files = {dir.path("globs2")},
                        .mime_types_files = {dir.write_file("a.types", first), dir.path("none"),
                                             dir.write_file("b.types", second)}});
  // The file's types for ".mjs" and ".png" replace the built-in ones, and extensions match in any
  // case. ".html" keeps its built-in type because no file names it.
  expect_lookups(table, {
                            {".cmt", ""},
                            {".cmt2", ""},
                            {".cst", "text/x-custom; charset=utf-8"},
                            {".one", "application/x-one"},
                            {".two", "application/x-one"},
                            {".three", ""},
                            {".first", "application/x-hash"},
                            {".third", ""},
                            {".ind", "application/x-indented"},
                            {".mjs", "application/x-mjs"},
                            {".png", "image/x-file-png"},
                            {".PNG", "image/x-file-png"},
                            {".bad", ""},
                            {".UPX", "text/x-upper; charset=utf-8"},
                            {".upx", "text/x-upper; charset=utf-8"},
                            {".pf", "text/x-param; format=flowed; charset=utf-8"},
                            {".asc", "text/plain;charset=us-ascii"},
                            {".lastwins", "application/x-second"},
                            {".html", "text/html; charset=utf-8"},
                        });
}

// Feeds each type through a glob file, because the checking and completing happen while the table
// is filled.
TEST(MediaTypeTable, ValidatesAndCompletesMediaTypes) {
  struct Case {
    std::string type;
    std::string stored;  // "" when the entry is skipped
  };
  // A text type without a charset is rebuilt: parameter names are lowered, values kept, empty
  // parameters dropped, and the charset added, so "text/x-d ; ;a=b" becomes "text/x-d; a=b;
  // charset=utf-8". A type that has a charset, or is not text, keeps its parameters exactly as
  // written. "textual/x-f" shows that the match on "text" includes the slash, and the quoted
  // semicolon in "text/x-b" does not split the parameter.
  const std::vector<Case> cases = {
      {"application/json", "application/json"},
      {"application/vnd.a+b-c_d.e!#$%&'*^`|~", "application/vnd.a+b-c_d.e!#$%&'*^`|~"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/Plain", "text/plain; charset=utf-8"},
      {"text/plain; charset=ISO-8859-1", "text/plain; charset=ISO-8859-1"},
      {"text/plain;CharSet=\"x\"", "text/plain;CharSet=\"x\""},
      {"text/x-a; Format=Flowed", "text/x-a; format=Flowed; charset=utf-8"},
      {"text/x-b;\ttitle=\"a \\\"q\\\"; b\"", "text/x-b; title=\"a \\\"q\\\"; b\"; charset=utf-8"},
      {"text/x-c;", "text/x-c; charset=utf-8"},
      {"text/x-d ; ;a=b", "text/x-d; a=b; charset=utf-8"},
      {"application/x-e ; a=\"\"", "application/x-e ; a=\"\""},
      {"textual/x-f", "textual/x-f"},
      {"text", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/pla in", ""},
      {"text/pl@in", ""},
      {" text/plain", ""},
      {"text/plain ", ""},
      {"text/plain; a", ""},
      {"text/plain; a=", ""},
      {"text/plain; =b", ""},
      {"text/plain; a=b c", ""},
      {"text/plain; a=\"open", ""},
      {"text/plain; a=\"ctl\x01\"", ""},
      {"text/plain; a=\"end\\", ""},
      {"", ""},
  };
  const test::TempTree dir("qm-media");
  std::string globs;
  // Each type gets its own extension from its index, such as ".case3", so one file serves all
  // cases. A type here must not contain a colon, which would shift the fields of the glob line.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    globs += "50:" + cases[i].type + ":*.case" + std::to_string(i) + "\n";
  }
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(table.lookup(".case" + std::to_string(i)), cases[i].stored)
        << "type \"" << cases[i].type << '"';
  }
}

// A glob line of exactly the given length, line feed not counted, for the extension ".x...x".
std::string glob_line_of_length(std::size_t length) {
  // The length must be at least the 24 bytes of this head. Anything smaller wraps the unsigned
  // subtraction around and makes the string constructor throw.
  std::string head = "50:application/x-long:*.";
  return head + std::string(length - head.size(), 'x');
}

TEST(MediaTypeTable, LineOfTheLongestAllowedLengthIsRead) {
  const test::TempTree dir("qm-media");
  std::string longest = glob_line_of_length(kMaxTypeFileLine);
  // The limit is tried twice, once on a line closed by a line feed and once on the last line,
  // which ends with the file. The entries around the first one show that reading goes on past it.
  std::string globs = "50:application/x-before:*.before\n" + longest + "\n" +
                      "50:application/x-after:*.after\n" + glob_line_of_length(kMaxTypeFileLine);
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
  // The key is cut from the line itself, starting at the dot after the star, which gives
  // kMaxTypeFileLine - 23 characters.
  expect_lookups(table, {
                            {".before", "application/x-before"},
                            {longest.substr(longest.find("*.") + 1), "application/x-long"},
                            {".after", "application/x-after"},
                        });
}

TEST(MediaTypeTable, TooLongLineAbortsTheFillingLookupOnly) {
  const test::TempTree dir("qm-media");
  // The excess is one byte. The line either ends in a line feed with another entry behind it or
  // runs to the end of the file, so both ways of reaching a line's end are covered.
  for (bool line_feed_ends_it : {true, false}) {
    std::string globs = "50:application/x-before:*.before\n" +
                        glob_line_of_length(kMaxTypeFileLine + 1) +
                        (line_feed_ends_it ? "\n50:application/x-after:*.after\n" : "");
    MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
    try {
      // This throws even though the line for ".before" was read and stored before the long one.
      table.lookup(".before");
      ADD_FAILURE() << "the filling lookup did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("longer than 65536 bytes"), std::string::npos)
          << e.what();
    }
    // The file is not read again after the failure: the entry before the long line stays, the one
    // after it is never added, and the built-in entries still answer.
    expect_lookups(table, {
                              {".before", "application/x-before"},
                              {".after", ""},
                              {".html", "text/html; charset=utf-8"},
                          });
  }
}

TEST(MediaTypeTable, UnreadableFileAbortsTheFillingLookupOnly) {
  const test::TempTree dir("qm-media");
  // A directory opens for reading but every read fails.
  MediaTypeTable unreadable_glob(
      {.glob_files = {dir.root().string()},
       .mime_types_files = {dir.write_file("m.types", "text/x-a aaa\n")}});
  try {
    // A built-in extension does not avoid the error, because the filling runs before any answer is
    // given.
    unreadable_glob.lookup(".html");
    ADD_FAILURE() << "the filling lookup did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read media type file " + dir.root().string()),
              std::string::npos)
        << e.what();
  }
  // The directory did open, so it counts as the glob source, and the mime.types file is left
  // unread even though the glob source gave nothing.
  expect_lookups(unreadable_glob, {{".html", "text/html; charset=utf-8"}, {".aaa", ""}});

  // The failing path sits in the middle to show where reading stops: the entries of a.types are
  // kept and b.types is never reached.
  MediaTypeTable unreadable_second(
      {.glob_files = {dir.path("globs2")},
       .mime_types_files = {dir.write_file("a.types", "text/x-a aaa\n"), dir.root().string(),
                            dir.write_file("b.types", "text/x-b bbb\n")}});
  EXPECT_THROW(unreadable_second.lookup(".aaa"), std::runtime_error);
  expect_lookups(unreadable_second, {{".aaa", "text/x-a; charset=utf-8"}, {".bbb", ""}});
}

// Whichever thread comes first fills the table, and the others must wait for it instead of
// answering from a half-filled one.
TEST(MediaTypeTable, ConcurrentFirstLookupsAllSeeTheFilledTable) {
  const test::TempTree dir("qm-media");
  // Enough lines that the filling takes a while and the other lookups arrive during it.
  std::string globs;
  for (int i = 0; i < 20000; ++i)
    globs += "50:application/x-n" + std::to_string(i) + ":*.n" + std::to_string(i) + "\n";
  // Being on the last line, this entry can be found only once the whole file has been read.
  globs += "50:application/x-last:*.last\n";
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});

  constexpr int kThreads = 8;
  // Holds the threads back until all eight have arrived, so that their first lookups start close
  // together.
  std::latch start(kThreads);
  // Sized before the threads start, so each one writes only its own element and no lock is needed;
  // the elements are read after the joins.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest can
    // be captured by reference, since all threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = std::string(table.lookup(".last")) + " " + std::string(table.lookup(".n123"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "application/x-last application/x-n123");
}

TEST(MediaTypeTable, SystemTableIsOneTableWithTheBuiltInEntries) {
  // Equal addresses mean that callers share one object, so a filling done for one of them serves
  // the others.
  EXPECT_EQ(&system_media_types(), &system_media_types());
  EXPECT_EQ(system_media_types().lookup(".HTML"), "text/html; charset=utf-8");
}

TEST(ExtensionOf, TakesFromTheLastDot) {
  // Only the last dot counts, so "archive.tar.gz" gives ".gz" and a table entry for ".tar.gz" is
  // not reached through this function. A leading dot counts as well, making the whole of ".hidden"
  // its extension. A name ending in a dot gives ".", which is different from having no extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", ".html"},
      {"archive.tar.gz", ".gz"},
      {"logo.PNG", ".PNG"},
      {".hidden", ".hidden"},
      {"name.", "."},
      {"README", ""},
      {"", ""},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(extension_of(name), extension) << name;
}

}  // namespace
}  // namespace qm
