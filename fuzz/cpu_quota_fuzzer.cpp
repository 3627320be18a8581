// The cgroup v2 quota rule: cpus_in_quota over a "cpu.max" text.
//
// Input: eight bytes giving a quota and eight giving a period, written out as "QUOTA PERIOD\n",
// then a text taken as it stands.
//
// Properties: a quota never allows zero CPUs; a quota and a period give ceil(quota / period)
// capped to the largest unsigned, as counted here in 128 bits; any text gives what a plain
// reading of the format gives: after trailing spaces and line feeds, two fields of decimal
// digits (each below 2^64) split by one space, neither zero; nothing for "max" or other text.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cpu_count.hpp"
#include "fuzz_support.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::printable;

using Wide = unsigned __int128;

unsigned rounded_up_and_capped(Wide quota, Wide period) {
  Wide cpus = (quota + period - 1) / period;
  constexpr unsigned kMost = std::numeric_limits<unsigned>::max();
  return cpus > kMost ? kMost : static_cast<unsigned>(cpus);
}

std::optional<Wide> decimal_below_2_64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Wide value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  return value;
}

std::optional<unsigned> plain_reading(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<Wide> quota = decimal_below_2_64(text.substr(0, space));
  std::optional<Wide> period = decimal_below_2_64(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return rounded_up_and_capped(*quota, *period);
}

std::string shown(std::optional<unsigned> cpus) {
  return cpus ? std::to_string(*cpus) : "no quota";
}

void check_text(std::string_view text) {
  std::optional<unsigned> cpus = cpus_in_quota(text);
  std::optional<unsigned> expected = plain_reading(text);
  auto what = [&] {
    return "\"" + printable(text) + "\" -> " + shown(cpus) + ", expected " + shown(expected);
  };
  check(cpus != 0u, "a quota never allows zero CPUs", what);
  check(cpus == expected, "a quota allows ceil(quota / period) CPUs, capped", what);
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader in(data, size);
  const std::uint64_t quota = in.u64();
  const std::uint64_t period = in.u64();
  qm::check_text(std::to_string(quota) + " " + std::to_string(period) + "\n");
  qm::check_text(in.rest());
  return 0;
}
