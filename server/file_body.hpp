// The body of a whole file or of one range of it. A short range is copied beside the reply's
// head, to leave with it in one send (file_copy.hpp); a longer one is sent straight from the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "body_source.hpp"
#include "content_range.hpp"
#include "unique_fd.hpp"

namespace qm {

class FileBodySource final : public BodySource {
 public:
  // `range` of the file of `file_size` bytes; nullopt for an empty file, which has no bytes to
  // send.
  FileBodySource(UniqueFd file, std::optional<ByteRange> range, std::int64_t file_size)
      : file_(std::move(file)), range_(range), file_size_(file_size) {}

  Pull pull(std::string& out, DiskWait wait) override;

  // What it sends, for checks of the plan.
  int file() const { return file_.get(); }
  const std::optional<ByteRange>& range() const { return range_; }

 private:
  UniqueFd file_;
  std::optional<ByteRange> range_;
  std::int64_t file_size_;
};

}  // namespace qm
