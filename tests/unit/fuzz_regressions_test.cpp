// Inputs the fuzz targets in fuzz/ found faults with, each kept here with the behaviour it must
// have. The same inputs are in the targets' seed corpora.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http_date.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "request_reader.hpp"
#include "router.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

struct Reading {
  RequestReader::HeaderStep step;
  Refusal refusal;
  std::string request_line;  // as the router would see it; empty unless done

  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << "step " << static_cast<int>(r.step) << ", refusal " << static_cast<int>(r.refusal)
            << ", \"" << r.request_line << "\"";
}

// Reads one request whose bytes arrive in two pieces, the first `cut` bytes long.
Reading read_in_two(std::string_view bytes, std::size_t cut) {
  RequestReader reader;
  std::string input(bytes.substr(0, cut));
  RequestReader::HeaderStep step = reader.read_header(input);
  if (step == RequestReader::HeaderStep::need_more) {
    input.append(bytes.substr(cut));
    step = reader.read_header(input);
  }
  Reading reading{
      step, step == RequestReader::HeaderStep::refused ? reader.refusal() : Refusal::none, ""};
  if (step == RequestReader::HeaderStep::done) {
    const Request& r = reader.head().request;
    reading.request_line = r.method + " " + r.target + " " + std::to_string(r.version_major) + "." +
                           std::to_string(r.version_minor);
  }
  return reading;
}

// Found by request_fuzzer: a request line that ends in the middle of the version or right after
// its CR was judged before it was complete, so that HTTP/3.0 became 400 instead of 505, HTTP/1.2
// was refused instead of served as HTTP/1.1, and the HTTP/2 preface got the server's own 400.
TEST(FuzzRegressionTest, ARequestReadsTheSameWhereverItsBytesAreCut) {
  const std::string_view requests[] = {
      "GET / HTTP/3.0\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "POST / HTTP/0.1\r\nHost: a\r\n\r\n",
      "PUT / HTTP/1.2\r\nHost: a\r\nTransfer-Encoding: ] chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (std::string_view request : requests) {
    Reading whole = read_in_two(request, request.size());
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
      EXPECT_EQ(read_in_two(request, cut), whole)
          << "first piece " << testing::PrintToString(std::string(request.substr(0, cut)));
    }
  }
}

// Found by route_fuzzer: the query of a cleaning redirect went into the Location as it came, bytes
// outside ASCII included.
TEST(FuzzRegressionTest, ACleaningRedirectEncodesBytesOutsideAsciiInItsQuery) {
  MediaTypeTable media_types{MediaTypeFiles{}};
  Router router("/nonexistent-content-directory", media_types);
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view location;
  };
  const Case cases[] = {
      {"HEAD", "//?\xF8", "/?%F8"},
      {"HEAD", "/a/./?/\xAE./c", "/a/?/%AE./c"},
      {"GET", "//x?q=caf\xC3\xA9&r=1", "/x?q=caf%C3%A9&r=1"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    request.target_parts = parse_request_target(request.target, request.method == "CONNECT");
    Reply reply = router.handle(request);
    EXPECT_EQ(reply.status, 301) << c.target;
    const std::optional<std::string_view> location = reply.find_header("Location");
    ASSERT_TRUE(location) << c.target;
    EXPECT_EQ(*location, c.location);
  }
}

// Found by range_fuzzer: for a file of nearly 2^63 bytes the multipart body's length overflowed
// (undefined behaviour) and was announced wrong. Parts whose length cannot be announced are
// not sent: the whole file goes out as a 200 instead. Parts that fit make a 206 even for such a
// file. Either way the announced length is exactly the bytes the body plan produces.
TEST(FuzzRegressionTest, AMultipartLengthThatCannotBeAnnouncedIsNeverAnnouncedWrong) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view header;
    std::int64_t size;
    int status;
    std::int64_t announced;  // -1: the multipart length, not known in advance here
  };
  const Case cases[] = {
      // The found inputs: parts of nearly the whole file, so boundaries push the sum over.
      {"bytes=5-,-1", kMax - 1, 200, kMax - 1},
      {"bytes= 0 - 2,,-+0,,29 -,", kMax, 200, kMax},
      // Two one-byte parts of the same file: the sum fits.
      {"bytes=0-0,-1", kMax, 206, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Reply reply;
    apply_ranges(reply, parse_byte_ranges(c.header, c.size), c.size, "text/plain", UniqueFd());
    EXPECT_EQ(reply.status, c.status);
    ASSERT_TRUE(reply.source && reply.content_length);
    if (c.announced >= 0) {
      EXPECT_EQ(*reply.content_length, c.announced);
    }
    const std::optional<test::FileBodyModel> model =
        test::ranged_file_model(reply, c.header, c.size, "text/plain");
    ASSERT_TRUE(model);
    const MultipartBody& body = model->body;
    __int128 planned = model->multipart ? delimiter_size(body, body.ranges.size()) : 0;
    for (std::size_t i = 0; i < body.ranges.size(); ++i) {
      planned += static_cast<__int128>(model->multipart ? delimiter_size(body, i) : 0) +
                 body.ranges[i].length;
    }
    EXPECT_TRUE(planned == static_cast<__int128>(*reply.content_length))
        << "announced " << *reply.content_length;
  }
}

// Found by date_fuzzer: a time in the last years the calendar conversion can hold overflowed the
// year (undefined behaviour) and was written as a negative year.
TEST(FuzzRegressionTest, FarTimesAreFormattedWithTheirTrueYear) {
  EXPECT_EQ(format_http_date(67768036191676799), "Wed, 31 Dec 2147485547 23:59:59 GMT");
  EXPECT_EQ(format_http_date(-67768040609740800), "Thu, 01 Jan -2147481748 00:00:00 GMT");
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Found by write_fuzzer: a write budget still above the largest int64_t when the file's turn
// came was turned negative when it was compared with the stretch, so the writer asked sendfile
// for a count of 2^63 or more instead of the stretch's; the system refuses such a count, and the
// reply failed after its header section.
TEST(FuzzRegressionTest, AWriteBudgetAboveTheLargestInt64SendsTheFileStretchExactly) {
  const std::string contents = test::patterned_bytes(49, 48);
  constexpr std::size_t kAboveInt64 = (std::size_t{1} << 63) + 4096;  // after the header too
  for (std::size_t budget : {std::numeric_limits<std::size_t>::max(), kAboveInt64}) {
    SCOPED_TRACE(budget);
    Reply reply;
    apply_ranges(reply, parse_byte_ranges("bytes=0-9", 49), 49, "application/octet-stream",
                 test::file_holding(contents));
    ReplyWriter writer;
    test::CyclingPace pace({budget}, {0});
    const test::WrittenReply written =
        test::write_reply(writer, test::request_head(false, false, true), std::move(reply),
                          contents.substr(0, 10), pace);
    EXPECT_EQ(written.fault, "");
    EXPECT_EQ(written.run.end, Progress::done);
  }
}

}  // namespace
}  // namespace qm
