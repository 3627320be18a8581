// Content sniffing: the rules in their order, and how much of a file they see.
#include "sniff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "temp_tree.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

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
  for (DiskWait wait : {DiskWait::no, DiskWait::yes}) {
    const SniffedFile sniffed = sniff_file(file.get(), 22, wait);
    EXPECT_EQ(sniffed.outcome, SniffedFile::Outcome::typed);
    EXPECT_EQ(sniffed.media_type, "text/plain; charset=utf-8");
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 4);
  }

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_EQ(sniff_file(read_end.get(), 0, DiskWait::yes).outcome,
            SniffedFile::Outcome::cannot_seek);
}

// All of the first 512 bytes are read from the file: a NUL as the last of them makes it binary,
// one just after them does not.
TEST(SniffFile, ReadsTheFirst512Bytes) {
  const test::TempTree tree("qm-sniff");
  struct Case {
    std::size_t nul_at;
    std::string_view type;
  };
  for (const Case c :
       {Case{511, "application/octet-stream"}, Case{512, "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(c.nul_at);
    const auto path = tree.write_file("nul-at-" + std::to_string(c.nul_at),
                                      std::string(c.nul_at, 'a') + '\0' + std::string(100, 'a'));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const auto size = static_cast<std::int64_t>(c.nul_at + 1 + 100);
    for (DiskWait wait : {DiskWait::no, DiskWait::yes}) {
      const SniffedFile sniffed = sniff_file(file.get(), size, wait);
      EXPECT_EQ(sniffed.outcome, SniffedFile::Outcome::typed);
      EXPECT_EQ(sniffed.media_type, c.type);
    }
  }
}

}  // namespace
}  // namespace qm
