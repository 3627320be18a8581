#include "media_types.hpp"
#include "sniff.hpp"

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

struct LookupCase {
  std::string extension;
  std::string expected;
};

void expect_lookups(const MediaTypeTable& table, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    EXPECT_EQ(table.lookup(c.extension), c.expected) << "extension \"" << c.extension << '"';
  }
}

TEST(MediaTypeTable, GlobFileLineRules) {
  const test::TempTree dir("qm-media");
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

TEST(MediaTypeTable, FirstGlobFileThatOpensIsTheOnlySource) {
  const test::TempTree dir("qm-media");
  std::string empty_globs = dir.write_file("empty", "");
  std::string globs = dir.write_file("globs2", "50:application/x-second-glob:*.sg\n");
  std::string mime_types = dir.write_file("mime.types", "application/x-mime-types sg mt\n");

  MediaTypeTable missing_first(
      {.glob_files = {dir.path("none"), globs}, .mime_types_files = {mime_types}});
  expect_lookups(missing_first, {{".sg", "application/x-second-glob"}, {".mt", ""}});

  MediaTypeTable empty_first(
      {.glob_files = {empty_globs, globs}, .mime_types_files = {mime_types}});
  expect_lookups(empty_first, {{".sg", ""}, {".mt", ""}, {".html", "text/html; charset=utf-8"}});
}

TEST(MediaTypeTable, MimeTypesFilesWhenNoGlobFileOpens) {
  const test::TempTree dir("qm-media");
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

TEST(MediaTypeTable, ValidatesAndCompletesMediaTypes) {
  struct Case {
    std::string type;
    std::string stored;  // "" when the entry is skipped
  };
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
  std::string head = "50:application/x-long:*.";
  return head + std::string(length - head.size(), 'x');
}

TEST(MediaTypeTable, LineOfTheLongestAllowedLengthIsRead) {
  const test::TempTree dir("qm-media");
  std::string longest = glob_line_of_length(kMaxTypeFileLine);
  std::string globs = "50:application/x-before:*.before\n" + longest + "\n" +
                      "50:application/x-after:*.after\n" + glob_line_of_length(kMaxTypeFileLine);
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
  expect_lookups(table, {
                            {".before", "application/x-before"},
                            {longest.substr(longest.find("*.") + 1), "application/x-long"},
                            {".after", "application/x-after"},
                        });
}

TEST(MediaTypeTable, TooLongLineAbortsTheFillingLookupOnly) {
  const test::TempTree dir("qm-media");
  for (bool line_feed_ends_it : {true, false}) {
    std::string globs = "50:application/x-before:*.before\n" +
                        glob_line_of_length(kMaxTypeFileLine + 1) +
                        (line_feed_ends_it ? "\n50:application/x-after:*.after\n" : "");
    MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});
    try {
      table.lookup(".before");
      ADD_FAILURE() << "the filling lookup did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("longer than 65536 bytes"), std::string::npos)
          << e.what();
    }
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
    unreadable_glob.lookup(".html");
    ADD_FAILURE() << "the filling lookup did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read media type file " + dir.root().string()),
              std::string::npos)
        << e.what();
  }
  expect_lookups(unreadable_glob, {{".html", "text/html; charset=utf-8"}, {".aaa", ""}});

  MediaTypeTable unreadable_second(
      {.glob_files = {dir.path("globs2")},
       .mime_types_files = {dir.write_file("a.types", "text/x-a aaa\n"), dir.root().string(),
                            dir.write_file("b.types", "text/x-b bbb\n")}});
  EXPECT_THROW(unreadable_second.lookup(".aaa"), std::runtime_error);
  expect_lookups(unreadable_second, {{".aaa", "text/x-a; charset=utf-8"}, {".bbb", ""}});
}

TEST(MediaTypeTable, ConcurrentFirstLookupsAllSeeTheFilledTable) {
  const test::TempTree dir("qm-media");
  // Enough lines that the filling takes a while and the other lookups arrive during it.
  std::string globs;
  for (int i = 0; i < 20000; ++i)
    globs += "50:application/x-n" + std::to_string(i) + ":*.n" + std::to_string(i) + "\n";
  globs += "50:application/x-last:*.last\n";
  MediaTypeTable table({.glob_files = {dir.write_file("globs2", globs)}});

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = std::string(table.lookup(".last")) + " " + std::string(table.lookup(".n123"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "application/x-last application/x-n123");
}

TEST(MediaTypeTable, SystemTableIsOneTableWithTheBuiltInEntries) {
  EXPECT_EQ(&system_media_types(), &system_media_types());
  EXPECT_EQ(system_media_types().lookup(".HTML"), "text/html; charset=utf-8");
}

TEST(ExtensionOf, TakesFromTheLastDot) {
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

// An ISO base media "ftyp" box: the size field, then "ftyp", then the given brand bytes.
std::string ftyp_box(std::uint32_t size_field, const std::string& brands) {
  std::string box;
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>(size_field >> shift & 0xFF);
  return box + "ftyp" + brands;
}

TEST(SniffMediaType, RulesInOrder) {
  const std::string html = "text/html; charset=utf-8";
  const std::string xml = "text/xml; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  const std::string mp4 = "video/mp4";
  const std::string zeros4(4, '\0');
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Nothing at all is text; zero bytes are binary.
      {"", text},
      {std::string(8, '\0'), binary},
      // HTML: after white space, any letter case, ended by a space or ">".
      {"<!DOCTYPE HTML>", html},
      {"<!doctype html><html>", html},
      {" \t\n\f\r<html>", html},
      {"<HEAD ", html},
      {"<script>", html},
      {"<iframe ", html},
      {"<h1>", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- note -->", html},
      {"<html", text},
      {"<htmlx>", text},
      {"<html\n>", text},
      {"<!---->", text},
      {"\v<html>", binary},
      // XML: after white space, case-sensitive.
      {"<?xml version=\"1.0\"?>", xml},
      {"\r\n <?xml", xml},
      {"<?XML", text},
      // The other signatures are looked for at the very start only.
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF"s + "\0a"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF"s + "\0"s, binary},
      {"\xFF\xFE"s + "a\0"s, "text/plain; charset=utf-16le"},
      {"\xFF\xFE"s + "\0"s, binary},
      {"\xEF\xBB\xBF\x01", "text/plain; charset=utf-8"},
      {"\0\0\1\0"s, "image/x-icon"},
      {"\0\0\2\0"s, "image/x-icon"},
      {"\0\0\3\0"s, binary},
      {"BM", "image/bmp"},
      {" BM", text},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", text},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFFabcWEBPVP", text},
      {"\x89PNG\r\n\x1A\n"s + zeros4, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"OggS", text},
      {"MThd\0\0\0\x06"s, "audio/midi"},
      {"MThd\0\0\0\x07"s, binary},
      {"RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      // MP4: a box size that is a multiple of 4 and within the bytes, "ftyp", "mp4" at 8 or 16+.
      {ftyp_box(12, "mp42"), mp4},
      {ftyp_box(16, "isom" + zeros4), binary},
      {ftyp_box(16, "mp41" + zeros4), mp4},
      {ftyp_box(16, "isommp41"), binary},
      {ftyp_box(20, "isommp41mp41"), mp4},
      {ftyp_box(16, "isom" + zeros4 + "mp41"), binary},
      {ftyp_box(24, "isom" + zeros4 + "avc1mp41"), mp4},
      {ftyp_box(20, "mp42" + zeros4), binary},
      {ftyp_box(18, "mp42" + zeros4 + "\0\0"s), binary},
      {ftyp_box(8, "mp42"), binary},
      {ftyp_box(0, "mp42"), binary},
      {ftyp_box(12, "xmp4"), binary},
      {ftyp_box(508, std::string(496, '\0') + "mp42"), mp4},
      {ftyp_box(516, "mp42" + std::string(504, '\0')), binary},
      {std::string("\0\0\0\x0C"
                   "ftip"
                   "mp42",
                   12),
       binary},
      // Fonts, archives, WebAssembly.
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {std::string(33, '\0') + "LP", binary},
      {"\0\1\0\0"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"PK\x05\x06", binary},
      {"Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\1\0"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\2"s, binary},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      // Text: no binary byte after the leading white space.
      {"hello\tworld\r\n", text},
      {" \n\t\f\r", text},
      {"\x1B[0m\x7F\x80\xFF", text},
      {"a\x08", binary},
      {"a\x0B", binary},
      {"a\x0E", binary},
      {"a\x1A", binary},
      {"a\x1C", binary},
      {"a\x1F", binary},
      {"a\0"s, binary},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + '\0', text},
      {std::string(511, 'a') + '\0', binary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_media_type(c.bytes), c.expected)
        << "bytes \"" << testing::PrintToString(c.bytes) << '"';
  }
}

// A file is sniffed from its start whatever its position, and left where it was; a descriptor
// that cannot be read at an offset gives no type (the 500 "seeker can't seek" reply).
TEST(SniffFile, ReadsTheStartWithoutMovingTheFile) {
  const test::TempTree tree("qm-sniff");
  const auto path = tree.write_file("page", "junk<!DOCTYPE HTML><p>");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 4, SEEK_SET), 4);
  EXPECT_EQ(sniff_file(file.get()), std::optional<std::string_view>("text/plain; charset=utf-8"));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 4);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_EQ(sniff_file(read_end.get()), std::nullopt);
}

}  // namespace
}  // namespace qm
