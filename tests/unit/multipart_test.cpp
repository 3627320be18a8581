// Multipart/byteranges bodies: their bytes, their announced length, and the source that writes
// them from a file.
#include "multipart.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "reply_text.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// What the connection would send for `body` over a file holding `content`. Each delimiter's
// announced size is checked against its rendering on the way.
std::string render(const MultipartBody& body, std::string_view content) {
  std::string out;
  auto delimiter = [&](std::size_t index) {
    const std::size_t before = out.size();
    append_delimiter(out, body, index);
    EXPECT_EQ(out.size() - before, delimiter_size(body, index)) << "delimiter " << index;
  };
  for (std::size_t i = 0; i < body.ranges.size(); ++i) {
    delimiter(i);
    out += content.substr(static_cast<std::size_t>(body.ranges[i].first),
                          static_cast<std::size_t>(body.ranges[i].length));
  }
  delimiter(body.ranges.size());
  return out;
}

TEST(MultipartBody, IsByteExact) {
  const MultipartBody body{{{0, 2}, {4, 2}, {1, 3}}, "b0b0", "image/png", 10};
  const std::string expected =
      "--b0b0\r\n"
      "Content-Range: bytes 0-1/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "01"
      "\r\n--b0b0\r\n"
      "Content-Range: bytes 4-5/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "45"
      "\r\n--b0b0\r\n"
      "Content-Range: bytes 1-3/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "123"
      "\r\n--b0b0--\r\n";
  EXPECT_EQ(render(body, "0123456789"), expected);
  EXPECT_EQ(multipart_length(body), static_cast<std::int64_t>(expected.size()));
}

// Positions of every width, up to the largest, are counted as they are written.
TEST(MultipartBody, DelimiterSizesMatchTheirBytes) {
  const MultipartBody body{
      {{0, 1}, {9, 1}, {10, 90}, {99999, 1}, {kMax - 2, 1}, {kMax - 1, 1}}, "b", "x/y", kMax};
  for (std::size_t i = 0; i <= body.ranges.size(); ++i) {
    std::string out;
    append_delimiter(out, body, i);
    EXPECT_EQ(out.size(), delimiter_size(body, i)) << i << ": " << out;
  }
  EXPECT_EQ(multipart_length(MultipartBody{{{0, kMax - 10}, {0, 5}}, "b", "x/y", kMax}),
            std::nullopt);
}

// Short parts are copied into the delimiters' buffer, long ones named as stretches of the file:
// either way the body is the same bytes.
TEST(MultipartSource, WritesTheBodyOfShortAndLongParts) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  MultipartBody model{
      {{0, 2}, {4, 2}, {1, 3}, {0, 3000}, {4999, 1}, {4999, 1}}, "b0b0", "text/plain", 5000};
  // Enough short parts to fill more than one batch, and one part just over the copied size.
  for (int i = 0; i < 100; ++i) model.ranges.push_back({i * 37 % 4500, 500});
  model.ranges.push_back({100, 1025});
  Reply reply;
  reply.source = std::make_unique<MultipartSource>(test::file_holding(content), model);
  EXPECT_EQ(test::pulled_body(reply), render(model, content));
}

// A file that shrank after its reply was planned: the source stops at the first part the file
// no longer holds, and what it gave is the body's beginning, never other bytes as a part.
TEST(MultipartSource, StopsAtAPartTheFileNoLongerHolds) {
  const std::string content(5000, 'x');
  const MultipartBody model{
      {{0, 10}, {1500, 10}, {4000, 10}, {100, 10}}, "b0b0", "text/plain", 5000};
  UniqueFd file = test::file_holding(content);
  ASSERT_EQ(::ftruncate(file.get(), 2000), 0);
  Reply reply;
  reply.source = std::make_unique<MultipartSource>(std::move(file), model);
  std::string drained = test::pulled_body(reply);
  ASSERT_TRUE(drained.ends_with("(ended early)")) << drained;
  drained.resize(drained.size() - std::string_view("(ended early)").size());
  // Where part 2's bytes begin in the whole body, and where part 1's end.
  std::size_t part_2_start = 0;
  for (std::size_t i = 0; i < 2; ++i)
    part_2_start += delimiter_size(model, i) + static_cast<std::size_t>(model.ranges[i].length);
  const std::size_t part_1_end = part_2_start;
  part_2_start += delimiter_size(model, 2);
  const std::string whole = render(model, content);
  EXPECT_TRUE(whole.substr(0, part_2_start).starts_with(drained)) << drained;
  EXPECT_GE(drained.size(), part_1_end) << "the parts the file still holds";
}

TEST(RandomBoundary, IsSixtyLowerHexDigitsAndFreshEachTime) {
  const std::string a = random_boundary();
  const std::string b = random_boundary();
  for (const std::string& boundary : {a, b}) {
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
