// Conditional and range requests over real sockets: 206 single and multipart replies checked
// byte for byte, 416 replies, 304 and 412 header sets, If-Range, files without a time, the
// listing's revalidation, and curl as a real client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_types.hpp"
#include "raw_client.hpp"
#include "same_bytes.hpp"
#include "temp_tree.hpp"
#include "test_server.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// These two dates lie one second either side of the time given to ten.txt, so an If-Range check
// that accepted anything but an equal date would fail.
constexpr const char* kSecondEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kSecondLater = "Tue, 14 Nov 2023 22:13:21 GMT";
constexpr const char* kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
// The odd 123 bytes keep the end of the file off any power-of-two boundary. The size is 4194427,
// so the last valid offset is 4194426.
constexpr std::size_t kBigFileSize = 4 * 1024 * 1024 + 123;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBinaryType = "application/octet-stream";
constexpr const char* kMultipartPrefix = "multipart/byteranges; boundary=";
const std::string kTen(kProbeBody);
// The exact page for dir with its single entry. Another file placed in dir by the suite would
// change both this text and the directory's time.
const std::string kDirectoryListing = "<pre>\n<a href=\"note.txt\">note.txt</a>\n</pre>\n";

// Both ends are inclusive, as in the header itself: 7, 9 and 10 give "bytes 7-9/10", which is
// three bytes.
std::string content_range(std::size_t first, std::size_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

// The tests fill this by position, as range, type and data, so the order of the fields matters.
// The defaulted comparison covers all three, which lets whole vectors of parts be compared at
// once.
struct Part {
  std::string content_range;
  std::string content_type;
  std::string data;
  bool operator==(const Part&) const = default;
};

// GoogleTest uses this operator to print a part when a comparison fails. Showing the size instead
// of the data keeps the message readable for binary parts.
std::ostream& operator<<(std::ostream& out, const Part& part) {
  out << "{" << part.content_range << ", " << part.content_type << ", " << part.data.size()
      << " bytes}";
  return out;
}

// Reads a multipart/byteranges body strictly: each part a delimiter line, Content-Range and
// Content-Type lines, an empty line and the bytes; the closing delimiter last, nothing after it.
testing::AssertionResult parse_multipart(std::string_view body, std::string_view boundary,
                                         std::vector<Part>& parts) {
  // The delimiter is the boundary with two dashes in front. An empty boundary leaves just "--",
  // which a real first line does not equal, so a reply with a bad Content-Type fails here too.
  const std::string delimiter = "--" + std::string(boundary);
  // Cuts one CRLF-ended line off the front of body. The view is a by-value parameter, so consuming
  // it leaves the caller's string alone. When no CRLF is left it returns false and changes
  // nothing.
  auto take_line = [&](std::string& line) {
    std::size_t end = body.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = body.substr(0, end);
    body.remove_prefix(end + 2);
    return true;
  };
  std::string line;
  if (!take_line(line) || line != delimiter)
    return testing::AssertionFailure() << "the body does not start with the delimiter";
  // Each pass starts just after a delimiter line and leaves through a return. Parts are appended
  // as they are read, so after a failure the caller still holds those that were well formed.
  for (;;) {
    Part part;
    std::string range_line, type_line, empty;
    // The calls must run in this order, and the short-circuit stops at the first missing line. The
    // empty line has to be consumed here, or its CRLF would be counted as part data.
    if (!take_line(range_line) || !take_line(type_line) || !take_line(empty) || !empty.empty())
      return testing::AssertionFailure() << "part " << parts.size() << ": malformed headers";
    const std::string range_name = "Content-Range: ", type_name = "Content-Type: ";
    if (!range_line.starts_with(range_name) || !type_line.starts_with(type_name))
      return testing::AssertionFailure()
             << "part " << parts.size() << ": headers " << range_line << " / " << type_line;
    part.content_range = range_line.substr(range_name.size());
    part.content_type = type_line.substr(type_name.size());
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is searched
    // for together with it. Part data may therefore hold CRLFs of its own, and an empty part is
    // found with end at 0.
    std::size_t end = body.find("\r\n" + delimiter);
    if (end == std::string_view::npos)
      return testing::AssertionFailure() << "part " << parts.size() << " has no end";
    part.data = body.substr(0, end);
    parts.push_back(std::move(part));
    body.remove_prefix(end + 2 + delimiter.size());
    // The comparison is with all that remains, so even one byte after the closing delimiter fails.
    // Otherwise a CRLF must follow, and the next part's headers start right behind it.
    if (body == "--\r\n") return testing::AssertionSuccess();
    if (!body.starts_with("\r\n"))
      return testing::AssertionFailure() << "bad bytes after part " << parts.size();
    body.remove_prefix(2);
  }
}

// The boundary of a multipart reply, or "" when its Content-Type is not multipart/byteranges
// with a boundary of 60 lower-case hexadecimal digits.
std::string boundary_of(std::string_view content_type) {
  constexpr std::size_t kBoundaryDigits = 60;
  if (!content_type.starts_with(kMultipartPrefix)) return "";
  // Everything after the prefix counts as the boundary, so quotes or a further parameter would
  // change its length or characters and give "".
  std::string_view boundary = content_type.substr(std::string_view(kMultipartPrefix).size());
  auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (boundary.size() != kBoundaryDigits ||
      !std::all_of(boundary.begin(), boundary.end(), lower_hex))
    return "";
  return std::string(boundary);
}

// The tree, the server's port and big_ are static and shared by the tests of this suite. A test
// that adds a file to the site should remove it again and leave the existing ones as they are.
class RangesTest : public FileServerSuite<RangesTest> {
 public:
  static void set_up_suite() {
    make_tree("qm-ranges");
    fs::create_directories(site_ / "dir");
    big_ = byte_pattern(kBigFileSize);
    write_file(site_ / "ten.txt", kTen);
    write_file(site_ / "empty.txt", "");
    write_file(site_ / "epoch.txt", kTen);
    write_file(site_ / "big.bin", big_);
    write_file(site_ / "dir" / "note.txt", "note\n");
    set_mtime(site_ / "ten.txt", kFileTime);
    set_mtime(site_ / "empty.txt", kFileTime);
    set_mtime(site_ / "big.bin", kFileTime);
    set_mtime(site_ / "epoch.txt", 0);
    // This must come after note.txt is written, because creating an entry updates the directory's
    // own modification time.
    set_mtime(site_ / "dir", kDirectoryTime);

    // A small table of its own fixes the types of .txt and .bin, so the expected Content-Type does
    // not depend on the machine's MIME database. It has to exist before the server is started with
    // it.
    media_types_ = media_types_from_globs(
        root_ / "globs2", "50:text/plain:*.txt\n50:application/octet-stream:*.bin\n");
    port_ = start_file_server(site_, media_types_);
  }

  // Holds the bytes written to big.bin, from which the expected parts are cut. Being inline, it
  // needs no definition outside the class.
  static inline std::string big_;
};

TEST_F(RangesTest, SingleRangeIsAPartialReply) {
  struct Case {
    const char* target;
    const char* range;
    std::size_t first;
    std::size_t last;
  };
  // The offsets are what the server must resolve the range to. In a ten-byte file "-3" starts at
  // 10 - 3 = 7, "2-100" is cut to 9, and "-20" starts at 0. Empty list items are skipped and a
  // plus sign before a number is accepted. When only one item of a list survives, the reply is a
  // plain 206 and not a multipart one.
  const std::vector<Case> cases = {
      {"/ten.txt", "bytes=0-0", 0, 0},
      {"/ten.txt", "bytes=-3", 7, 9},
      {"/ten.txt", "bytes=3-", 3, 9},
      {"/ten.txt", "bytes=2-100", 2, 9},
      {"/ten.txt", "bytes=-20", 0, 9},
      {"/ten.txt", "bytes= , 1-2 ,", 1, 2},
      {"/ten.txt", "bytes=+4-+5", 4, 5},
      {"/ten.txt", "bytes=9-9,20-", 9, 9},  // an item that does not overlap is dropped
      {"/big.bin", "bytes=4000000-4000999", 4000000, 4000999},
      {"/big.bin", "bytes=-100", kBigFileSize - 100, kBigFileSize - 1},
      {"/big.bin", "bytes=1048570-", 1048570, kBigFileSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    const bool big = std::string_view(c.target) == "/big.bin";
    const std::string& file = big ? big_ : kTen;
    RawClient client(port_);
    client.send(request("GET", c.target, std::string("Range: ") + c.range + "\r\n"));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(header_or_none(reply, "Content-Range"), content_range(c.first, c.last, file.size()));
    // The ends are inclusive, hence the extra one: bytes 7 to 9 make a length of 3.
    EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(c.last - c.first + 1));
    EXPECT_EQ(header_or_none(reply, "Content-Type"), big ? kBinaryType : kTextType);
    EXPECT_EQ(header_or_none(reply, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header_or_none(reply, "Last-Modified"), kFileDate);
    // The bodies are compared to a bool because EXPECT_EQ would print up to three megabytes of
    // binary data on a failure.
    EXPECT_TRUE(reply.body == file.substr(c.first, c.last - c.first + 1));
    // Using the same connection again shows that the reply ended where its Content-Length said;
    // surplus bytes would be taken for the start of the next reply.
    EXPECT_TRUE(still_usable(client));
  }
}

TEST_F(RangesTest, SeveralRangesAreAMultipartReply) {
  struct Case {
    const char* target;
    const char* range;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // first and last byte, in order
  };
  // In each case the ranges together ask for no more bytes than the file has, or the server would
  // answer with the whole file. The second case asks for 3 + 1 + 1 = 5 of 10 bytes and must get
  // the repeated byte twice. In the third the range starting at 20 is dropped and the other two
  // keep their order.
  const std::vector<Case> cases = {
      {"/ten.txt", "bytes=0-1,4-5", {{0, 1}, {4, 5}}},
      {"/ten.txt", "bytes=-3,0-0,0-0", {{7, 9}, {0, 0}, {0, 0}}},  // neither sorted nor merged
      {"/ten.txt", "bytes=5-,20-,0-1", {{5, 9}, {0, 1}}},
      {"/big.bin",
       "bytes=0-99,3000000-3000099,-50",
       {{0, 99}, {3000000, 3000099}, {kBigFileSize - 50, kBigFileSize - 1}}},
  };
  std::vector<std::string> boundaries;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    const bool big = std::string_view(c.target) == "/big.bin";
    const std::string& file = big ? big_ : kTen;
    const char* type = big ? kBinaryType : kTextType;
    RawClient client(port_);
    client.send(request("GET", c.target, std::string("Range: ") + c.range + "\r\n"));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 206 Partial Content");
    // In a multipart reply the range is given inside each part, so the outer headers must not name
    // one.
    EXPECT_FALSE(reply.has_header("Content-Range"));
    EXPECT_EQ(header_or_none(reply, "Accept-Ranges"), "bytes");
    std::string boundary = boundary_of(header_or_none(reply, "Content-Type"));
    // The body cannot be split without the boundary, so the test stops here and shows the
    // Content-Type it got.
    ASSERT_FALSE(boundary.empty()) << header_or_none(reply, "Content-Type");
    boundaries.push_back(boundary);

    std::vector<Part> expected;
    for (auto [first, last] : c.parts)
      expected.push_back(
          {content_range(first, last, file.size()), type, file.substr(first, last - first + 1)});
    std::vector<Part> parts;
    EXPECT_TRUE(parse_multipart(reply.body, boundary, parts));
    EXPECT_EQ(parts, expected);
    EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_TRUE(still_usable(client)) << "Content-Length does not match the body sent";
  }
  // Sorting puts equal boundaries side by side, so adjacent_find sees a repeat from any two
  // replies of this test.
  std::sort(boundaries.begin(), boundaries.end());
  EXPECT_EQ(std::adjacent_find(boundaries.begin(), boundaries.end()), boundaries.end())
      << "a boundary was used twice";
}

// Short parts are copied into the buffer of their delimiters, a batch at a time, and read
// from the file a window at a time: the same byte over and over, parts on either side of
// each size limit, parts across a window's end, a long part between short ones, and a
// client that reads slowly, so that batches wait for room and are written in pieces.
TEST_F(RangesTest, ManyShortPartsAreEachTheirBytes) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // first and last byte
  for (int i = 0; i < 600; ++i) spans.push_back({kBigFileSize - 1, kBigFileSize - 1});
  // The start moves with the length, and each span covers exactly that many bytes: 1023 gives
  // offsets 1001023 to 1002045. The lengths 1023, 1024 and 1025 sit around one limit, with very
  // short parts next to longer ones.
  for (std::size_t length : {1023, 1024, 1025, 1, 2000, 1024, 7})
    spans.push_back({1000000 + length, 1000000 + 2 * length - 1});
  // Ten spans of ten bytes start at 16370, 16373 and so on to 16397. Those starting at 16376,
  // 16379 and 16382 straddle offset 16384, while the others lie wholly on one side of it.
  for (std::size_t first = 16370; first < 16400; first += 3) spans.push_back({first, first + 9});
  // Enough bytes (over 4 MiB with the delimiters, less than the file in the parts) that
  // the server's socket buffer fills up.
  for (std::size_t i = 0; i < 8000; ++i) {
    // The multiplication scatters the starts over the file but gives the same ones on each run.
    // The longest span here ends 1096 bytes after its start, so taking the remainder by the size
    // less 1100 keeps every end inside the file.
    const std::size_t first = (i * 7919 * 131) % (kBigFileSize - 1100);
    // One span in four has a length from 1 to 1097 bytes, the rest from 401 to 424. Raising these
    // numbers can push the sum past the file size, and the server would then send a 200 with the
    // whole file instead of parts.
    spans.push_back({first, first + (i % 4 == 0 ? i % 1100 : 400 + i % 24)});
  }
  std::string range = "Range: bytes=";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The last byte is asked for in the suffix form, which mixes both kinds of range in one header
    // and is shorter: "-1," takes 3 characters where "4194426-4194426," takes 16.
    if (spans[i].first == kBigFileSize - 1 && spans[i].second == kBigFileSize - 1) {
      range += "-1,";
    } else {
      range += std::to_string(spans[i].first) + "-" + std::to_string(spans[i].second) + ",";
    }
  }
  // The comma after the last item becomes the carriage return of the header's line end, which
  // needs at least one span in the list.
  range.back() = '\r';
  range += "\n";

  std::vector<Part> expected;
  for (auto [first, last] : spans)
    expected.push_back({content_range(first, last, kBigFileSize), kBinaryType,
                        big_.substr(first, last - first + 1)});
  for (bool slow_reader : {false, true}) {
    SCOPED_TRACE(slow_reader ? "a slow reader" : "a reader at full speed");
    RawClient client(port_);
    // The small receive buffer is set before the request goes out, so that it already limits the
    // flow when the reply starts.
    if (slow_reader) {
      const int small = 32768;
      ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    client.send(request("GET", "/big.bin", range));
    // While the client sleeps, the server fills the socket buffers and has to wait with the rest
    // of the body still to be written.
    if (slow_reader) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpReply reply = client.read_reply();
    ASSERT_EQ(reply.status, 206);
    std::vector<Part> parts;
    EXPECT_TRUE(
        parse_multipart(reply.body, boundary_of(header_or_none(reply, "Content-Type")), parts));
    // The count is checked on its own because it prints usefully. The contents are compared to a
    // bool, since a mismatch would otherwise list thousands of parts.
    EXPECT_EQ(parts.size(), expected.size());
    EXPECT_TRUE(parts == expected) << "a part differs from the file's bytes";
    EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_TRUE(still_usable(client));
  }
}

// A multipart/byteranges body as it must be sent: each part's delimiter, headers and bytes,
// then the close delimiter.
std::string multipart_body(std::string_view boundary, const std::vector<Part>& parts) {
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first delimiter opens the body and has no CRLF in front; each later one starts with the
    // CRLF that ends the data before it.
    body += (i == 0 ? "--" : "\r\n--") + std::string(boundary) +
            "\r\nContent-Range: " + parts[i].content_range +
            "\r\nContent-Type: " + parts[i].content_type + "\r\n\r\n" + parts[i].data;
  }
  return body + "\r\n--" + std::string(boundary) + "--\r\n";
}

// Short parts are copied from the file into the writer's buffer a batch at a time, as the
// client reads. When the file shrinks under the reply, the reply ends early and the connection
// closes: what the client got is the start of the body it was promised, and no part holds
// bytes other than the file's.
TEST_F(RangesTest, AFileThatShrinksUnderManyShortPartsEndsTheReplyEarly) {
  constexpr std::size_t kFileSize = 1024 * 1024;
  // The parts ask for 4000 * 200 = 800000 bytes, less than the file's 1048576, so the reply stays
  // multipart. The last part ends at offset 1023945, inside the file.
  constexpr std::size_t kParts = 4000, kPartSize = 200, kStride = 256;
  const fs::path path = site_ / "shrinking.bin";
  const std::string original = known_contents(kFileSize, 11);
  write_file(path, original);
  std::string range = "Range: bytes=";
  std::vector<Part> parts;
  for (std::size_t i = 0; i < kParts; ++i) {
    // The shift of 0 to 6 bytes varies the alignment of the parts. They still cannot overlap,
    // because 6 + 200 is less than the stride of 256.
    const std::size_t first = i * kStride + i % 7;
    range += std::to_string(first) + "-" + std::to_string(first + kPartSize - 1) + ",";
    parts.push_back({content_range(first, first + kPartSize - 1, kFileSize), kBinaryType,
                     original.substr(first, kPartSize)});
  }
  range.back() = '\r';
  range += "\n";

  RawClient client(port_);
  // A complete reply on this connection proves that the server has accepted it, before the buffers
  // between the two are shrunk.
  client.send(request("GET", "/ten.txt"));
  ASSERT_EQ(client.read_reply().body, kTen);
  ASSERT_TRUE(shrink_buffers_towards(client));  // most of the body waits for the client
  client.send(request("GET", "/shrinking.bin", range));
  // The argument is the one used for HEAD replies: only the headers are read, and the body stays
  // unread so that it holds the server back.
  HttpReply head = client.read_reply(true);
  ASSERT_EQ(head.status, 206);
  // The whole promised body is built from the bytes the file had before it shrinks, with the
  // boundary this reply announced.
  const std::string body = multipart_body(boundary_of(header_or_none(head, "Content-Type")), parts);
  EXPECT_EQ(header_or_none(head, "Content-Length"), std::to_string(body.size()));
  // The file has to shrink after the headers have arrived and before the body is read. By then the
  // server has promised the full length but cannot yet have sent it all.
  fs::resize_file(path, 0);
  const std::string received = client.read_to_end();  // a connection left open times out
  // The strict comparison also guards the test itself: a body that arrived in full would mean the
  // file shrank too late to matter.
  EXPECT_LT(received.size(), body.size());
  EXPECT_TRUE(same_bytes(received, std::string_view(body).substr(0, received.size())));
  // The site is shared, so the extra file is taken away again.
  fs::remove(path);
}

TEST_F(RangesTest, UnsatisfiableRangesAre416TextReplies) {
  struct Case {
    const char* range;
    const char* content_range;  // nullptr: none
    const char* body;
  };
  const char* syntax = "invalid range\n";
  const char* no_overlap = "invalid range: failed to overlap\n";
  const std::vector<Case> cases = {
      {"bytes=5-2", nullptr, syntax},
      {"items=0-1", nullptr, syntax},
      {"Bytes=0-1", nullptr, syntax},
      {"bytes =0-1", nullptr, syntax},
      {"bytes=1", nullptr, syntax},
      {"bytes=-x", nullptr, syntax},
      {"bytes=0-1,x-2", nullptr, syntax},
      {"bytes=20-", "bytes */10", no_overlap},
      {"bytes=10-", "bytes */10", no_overlap},
      {"bytes=-0", "bytes */10", no_overlap},
      {"bytes=20-x", "bytes */10", no_overlap},  // B is not read once A is past the end
      {"bytes=20-30,-0", "bytes */10", no_overlap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    RawClient client(port_);
    client.send(request("GET", "/ten.txt", std::string("Range: ") + c.range + "\r\n"));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(header_or_none(reply, "Content-Type"), kTextType);
    EXPECT_EQ(header_or_none(reply, "X-Content-Type-Options"), "nosniff");
    // header_or_none gives "(none)" for an absent header, so one comparison covers both the
    // expected value and the expected absence.
    EXPECT_EQ(header_or_none(reply, "Content-Range"), c.content_range ? c.content_range : "(none)");
    EXPECT_EQ(header_or_none(reply, "Last-Modified"), kFileDate);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(still_usable(client));
  }
}

TEST_F(RangesTest, RangesThatGiveTheFullReply) {
  struct Case {
    const char* target;
    const char* range;
  };
  // The header is ignored when the ranges add up to more than the file: "0-5,4-9" asks for 6 + 6 =
  // 12 of 10 bytes. A list without any item counts as no range. For an empty file even ranges that
  // could not overlap give a 200 and not a 416.
  const std::vector<Case> cases = {
      {"/ten.txt", "bytes=0-9,0-9"},  // 20 bytes asked of a 10-byte file
      {"/ten.txt", "bytes=0-5,4-9"}, {"/ten.txt", "bytes="},     {"/ten.txt", "bytes=, ,"},
      {"/empty.txt", "bytes=5-"},    {"/empty.txt", "bytes=-5"}, {"/empty.txt", "bytes=0-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    const std::string body = std::string_view(c.target) == "/ten.txt" ? kTen : "";
    RawClient client(port_);
    client.send(request("GET", c.target, std::string("Range: ") + c.range + "\r\n"));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(reply.has_header("Content-Range"));
    EXPECT_EQ(header_or_none(reply, "Content-Type"), kTextType);
    EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(reply.body, body);
    EXPECT_TRUE(still_usable(client));
  }
}

TEST_F(RangesTest, PreconditionsGive304Or412WithTheirHeaderSets) {
  struct Case {
    const char* headers;
    std::vector<std::pair<const char*, int>> statuses;  // method, expected status
  };
  const std::string date = kFileDate;
  // The file matches "*" but not the tag "a". If-None-Match and If-Match each take precedence over
  // the date header sent with them: the date 22:13:20 alone gives 304, but next to a tag that does
  // not match it gives 200. If-Modified-Since is ignored for POST, accepts all three HTTP date
  // forms, and is skipped when it cannot be parsed.
  const std::vector<Case> cases = {
      {"If-None-Match: *", {{"GET", 304}, {"HEAD", 304}, {"POST", 412}}},
      {"If-None-Match: \"a\", *", {{"GET", 304}, {"POST", 412}}},
      {"If-None-Match: \"a\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT", {{"GET", 200}}},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT",
       {{"GET", 304}, {"HEAD", 304}, {"POST", 200}}},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:21 GMT", {{"GET", 304}}},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT", {{"GET", 200}}},
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", {{"GET", 304}}},
      {"If-Modified-Since: Tue Nov 14 22:13:20 2023", {{"GET", 304}}},
      {"If-Modified-Since: yesterday", {{"GET", 200}}},
      {"If-Match: \"a\"", {{"GET", 412}, {"HEAD", 412}, {"POST", 412}}},
      {"If-Match: *", {{"GET", 200}, {"POST", 200}}},
      {"If-Match: \"a\", *", {{"GET", 200}}},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT",
       {{"GET", 412}, {"HEAD", 412}, {"POST", 412}}},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT", {{"GET", 200}}},
      {"If-Match: *\r\nIf-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT", {{"GET", 200}}},
  };
  for (const auto& c : cases) {
    for (const auto& [method, status] : c.statuses) {
      SCOPED_TRACE(std::string(method) + " with " + c.headers);
      const bool head = std::string_view(method) == "HEAD";
      RawClient client(port_);
      client.send(request(method, "/ten.txt", std::string(c.headers) + "\r\n"));
      HttpReply reply = client.read_reply(head);
      EXPECT_EQ(reply.status, status);
      EXPECT_EQ(header_or_none(reply, "Last-Modified"), date);
      // A 304 has no body, so it must carry neither headers that describe one nor a length that
      // would make a client wait for it.
      if (status == 304) {
        EXPECT_EQ(reply.status_line, "HTTP/1.1 304 Not Modified");
        EXPECT_FALSE(reply.has_header("Content-Type"));
        EXPECT_FALSE(reply.has_header("Content-Length"));
        EXPECT_FALSE(reply.has_header("Transfer-Encoding"));
        EXPECT_FALSE(reply.has_header("Content-Encoding"));
      } else if (status == 412) {
        EXPECT_EQ(reply.status_line, "HTTP/1.1 412 Precondition Failed");
        EXPECT_FALSE(reply.has_header("Content-Type"));
        // A 412 to GET or POST announces an empty body, while one to HEAD leaves the length out.
        EXPECT_EQ(header_or_none(reply, "Content-Length"), head ? "(none)" : "0");
        EXPECT_EQ(reply.body, "");
      } else {
        EXPECT_EQ(header_or_none(reply, "Content-Type"), kTextType);
        EXPECT_EQ(reply.body, head ? "" : kTen);
      }
      EXPECT_TRUE(still_usable(client)) << "the reply carried bytes it did not announce";
    }
  }
}

TEST_F(RangesTest, IfRangeDecidesWhetherTheRangeApplies) {
  struct Case {
    const char* method;
    std::string if_range;
    int status;
  };
  // If-Range needs the exact time, so a date one second later gives the full file just as an
  // earlier one does. The older date form for the same second still matches. Neither a tag nor
  // unreadable text can match, and the range is then dropped instead of causing an error.
  const std::vector<Case> cases = {
      {"GET", kFileDate, 206},
      {"GET", kSecondEarlier, 200},
      {"GET", kSecondLater, 200},
      {"GET", "Tuesday, 14-Nov-23 22:13:20 GMT", 206},
      {"GET", "\"tag\"", 200},
      {"GET", "W/\"tag\"", 200},
      {"GET", "not a date", 200},
      {"HEAD", kSecondEarlier, 200},
      {"HEAD", kFileDate, 206},
      {"POST", "\"tag\"", 206},  // If-Range is looked at for GET and HEAD only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " If-Range: " + c.if_range);
    const bool head = std::string_view(c.method) == "HEAD";
    RawClient client(port_);
    client.send(
        request(c.method, "/ten.txt", "Range: bytes=2-4\r\nIf-Range: " + c.if_range + "\r\n"));
    HttpReply reply = client.read_reply(head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(header_or_none(reply, "Content-Range"), c.status == 206 ? "bytes 2-4/10" : "(none)");
    // HEAD must announce the length GET would send, 3 for the range or 10 for the file, although
    // no body follows.
    EXPECT_EQ(header_or_none(reply, "Content-Length"), c.status == 206 ? "3" : "10");
    EXPECT_EQ(reply.body, head ? "" : c.status == 206 ? "234" : kTen);
    EXPECT_TRUE(still_usable(client));
  }
}

// A modification time of 0 counts as unknown for Last-Modified and for the two date conditions, so
// even a far later If-Modified-Since gives 200. If-Range still compares it: the epoch itself gives
// 206, and one second later gives 200.
TEST_F(RangesTest, FileWithTheEpochAsItsTime) {
  HttpReply plain = fetch(port_, request("GET", "/epoch.txt"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.has_header("Last-Modified"));

  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {std::string("If-Modified-Since: ") + kEpochDate, 200},
      {std::string("If-Modified-Since: ") + kFileDate, 200},
      {std::string("If-Unmodified-Since: ") + kEpochDate, 200},
      {std::string("Range: bytes=0-1\r\nIf-Range: ") + kEpochDate, 206},
      {"Range: bytes=0-1\r\nIf-Range: Thu, 01 Jan 1970 00:00:01 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply reply = fetch(port_, request("GET", "/epoch.txt", c.headers + "\r\n"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.has_header("Last-Modified"));
    EXPECT_EQ(reply.body, c.status == 206 ? "01" : kTen);
  }
}

// Times no HTTP date can show (years before 1 or after 9999, which tmpfs keeps) count as
// unknown: no Last-Modified, and no date compares with them.
TEST(FarFileTimes, AreUnknownTimes) {
  const fs::path shm = "/dev/shm";
  ASSERT_TRUE(fs::is_directory(shm)) << "this test needs a tmpfs at /dev/shm for far file times";
  // The test has its own tree and server, since the far times need a file system that stores them
  // and the suite's site may lie on another one.
  const TempTree tree("qm-far-times", shm);
  const fs::path& site = tree.root();
  // The second time is exactly one second past 31 Dec 9999 23:59:59, the last moment a four-digit
  // year can show.
  const std::pair<const char*, std::time_t> files[] = {
      {"/year-minus-one.txt", -62167219200 - 86400},  // Fri, 31 Dec -001
      {"/year-10000.txt", 253402300800},              // Sat, 01 Jan 10000
      {"/far-future.txt", 3459489900000000},          // beyond what the calendar takes
  };
  // Each name starts with a slash so that it also serves as the request target. It is joined as a
  // string because the path operator "/" would take it as absolute and drop the site.
  for (const auto& [name, time] : files) {
    write_file(site.string() + name, kTen);
    set_mtime(site.string() + name, time);
  }
  fs::create_directory(site / "dir");
  set_mtime(site / "dir", 253402300800);
  ServeOptions options;
  options.content_directory = site.string();
  std::uint16_t port = start_server(options);

  // Starts with the colon and ends with the CRLF, so putting a field name in front makes a
  // complete header line.
  const std::string any_date = std::string(": ") + kFileDate + "\r\n";
  for (const auto& [name, time] : files) {
    // Comparing the times would show up in the status: the year 10000 file would give 412 for
    // If-Unmodified-Since, and the file before year 1 would give 304 for If-Modified-Since. The
    // If-Range date must not match either, so the range is dropped and the full file comes back.
    for (const std::string& headers :
         {std::string(), "If-Unmodified-Since" + any_date, "If-Modified-Since" + any_date,
          std::string("If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"),
          "Range: bytes=0-1\r\nIf-Range" + any_date}) {
      SCOPED_TRACE(std::string(name) + " with " + headers);
      HttpReply reply = fetch(port, request("GET", name, headers));
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.has_header("Last-Modified"));
      EXPECT_EQ(reply.body, kTen);
    }
  }
  // A directory's listing takes its time from the directory, so the same rule is checked there.
  HttpReply listing = fetch(port, request("GET", "/dir/", "If-Modified-Since" + any_date));
  EXPECT_EQ(listing.status, 200);
  EXPECT_FALSE(listing.has_header("Last-Modified"));
}

TEST_F(RangesTest, ListingRevalidation) {
  struct Case {
    const char* method;
    std::string headers;
    int status;
  };
  // A date equal to the directory's time or later gives 304, and one second earlier gives 200. As
  // with files, If-Modified-Since has no effect on POST.
  const std::vector<Case> cases = {
      {"GET", std::string("If-Modified-Since: ") + kDirectoryDate, 304},
      {"HEAD", std::string("If-Modified-Since: ") + kDirectoryDate, 304},
      {"GET", "If-Modified-Since: Mon, 14 Sep 2020 00:00:00 GMT", 304},
      {"GET", "If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT", 200},
      {"POST", std::string("If-Modified-Since: ") + kDirectoryDate, 200},
      // No other conditional header, and no Range, applies to a listing.
      {"GET", "If-None-Match: *", 200},
      {"GET", "If-Match: \"a\"", 200},
      {"GET", "Range: bytes=0-1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + c.headers);
    const bool head = std::string_view(c.method) == "HEAD";
    RawClient client(port_);
    client.send(request(c.method, "/dir/", c.headers + "\r\n"));
    HttpReply reply = client.read_reply(head);
    EXPECT_EQ(reply.status, c.status);
    // Unlike the 304 for a file, the one for a listing leaves out Last-Modified.
    if (c.status == 304) {
      EXPECT_FALSE(reply.has_header("Last-Modified"));
      EXPECT_FALSE(reply.has_header("Content-Type"));
      EXPECT_FALSE(reply.has_header("Content-Length"));
    } else {
      EXPECT_EQ(header_or_none(reply, "Last-Modified"), kDirectoryDate);
      EXPECT_FALSE(reply.has_header("Content-Range"));
      // The full listing is expected whatever the method, which holds because the HEAD case in the
      // table ends in 304. A HEAD case with status 200 would need an empty body here.
      EXPECT_EQ(reply.body, kDirectoryListing);
    }
    EXPECT_TRUE(still_usable(client));
  }
}

TEST_F(RangesTest, HeadOfARangeRequestHasTheHeadersOfGet) {
  // The five ranges cover each kind of reply: two single parts, a 416 for no overlap, a 416 for
  // bad syntax, and a multipart reply.
  for (const char* range : {"bytes=0-1", "bytes=-3", "bytes=20-", "bytes=5-2", "bytes=0-1,4-5"}) {
    SCOPED_TRACE(range);
    const std::string header = std::string("Range: ") + range + "\r\n";
    HttpReply get = fetch(port_, request("GET", "/ten.txt", header));
    RawClient client(port_);
    client.send(request("HEAD", "/ten.txt", header));
    HttpReply head = client.read_reply(true);
    EXPECT_EQ(head.status_line, get.status_line);
    // The multipart boundary is new for every reply; only its form is compared.
    EXPECT_EQ(headers_but(head, {"Date", "Content-Type"}),
              headers_but(get, {"Date", "Content-Type"}));
    // Content-Type was left out of the comparison above, so it is checked here: exactly for plain
    // replies, and by the form of the boundary for multipart ones.
    const std::string type = header_or_none(get, "Content-Type");
    if (type.starts_with(kMultipartPrefix)) {
      EXPECT_FALSE(boundary_of(header_or_none(head, "Content-Type")).empty());
    } else {
      EXPECT_EQ(header_or_none(head, "Content-Type"), type);
    }
    EXPECT_TRUE(still_usable(client)) << "HEAD sent a body";
  }
}

TEST_F(RangesTest, CurlFetchesRanges) {
  const fs::path out = downloads_ / "part";
  // With -o sending the body to a file, the status and type written by -w are all that curl
  // prints, and so all that run_command returns.
  const std::string write_out = " -w '%{http_code} %{content_type}' '" + url("/ten.txt") + "'";
  std::string single =
      run_command("curl -s --max-time 10 --range 0-3 -o '" + out.string() + "'" + write_out);
  EXPECT_EQ(single, std::string("206 ") + kTextType);
  EXPECT_EQ(read_file(out), "0123");

  std::string multi =
      run_command("curl -s --max-time 10 --range 0-1,4-5 -o '" + out.string() + "'" + write_out);
  // The check must stop the test on failure, because the next line skips the four characters of
  // "206 " to reach the Content-Type.
  ASSERT_THAT(multi, testing::StartsWith("206 "));
  std::string boundary = boundary_of(multi.substr(4));
  ASSERT_FALSE(boundary.empty()) << multi;
  std::vector<Part> parts;
  // curl stores a multipart reply as it came, delimiters included, so the file can go through the
  // same strict parser as the socket replies.
  EXPECT_TRUE(parse_multipart(read_file(out), boundary, parts));
  EXPECT_EQ(parts, (std::vector<Part>{{"bytes 0-1/10", kTextType, "01"},
                                      {"bytes 4-5/10", kTextType, "45"}}));
}

TEST_F(RangesTest, CurlRevalidatesWithIfModifiedSince) {
  // The copy links the steps of this test: the first command must create it with the server's time
  // before the second can use that time as its condition.
  const fs::path copy = downloads_ / "ten.txt";
  const std::string target = " -w '%{http_code}' '" + url("/ten.txt") + "'";
  // -R gives the local copy the server's Last-Modified; -z sends it back as If-Modified-Since.
  EXPECT_EQ(run_command("curl -s --max-time 10 -R -o '" + copy.string() + "'" + target), "200");
  EXPECT_EQ(read_file(copy), kTen);
  // The body goes to /dev/null, so this request cannot overwrite the copy whose time it is
  // sending.
  EXPECT_EQ(run_command("curl -s --max-time 10 -z '" + copy.string() + "' -o /dev/null" + target),
            "304");
  // Here -z gets a date and not a file name. The year 2000 is before the file's time, so the whole
  // file is sent again.
  EXPECT_EQ(
      run_command("curl -s --max-time 10 -z 'Sat, 01 Jan 2000 00:00:00 GMT' -o /dev/null" + target),
      "200");
}

}  // namespace
}  // namespace qm::test
