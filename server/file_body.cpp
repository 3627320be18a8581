#include "file_body.hpp"

#include "file_copy.hpp"

namespace qm {

Pull FileBodySource::pull(std::string& out, DiskWait wait) {
  if (!range_) return {};
  if (range_->length > kCopiedRange) return {{file_.get(), range_->first, range_->length}};
  switch (copy_range(file_.get(), *range_, file_size_, out, wait)) {
    case Copied::whole:
      return {};
    case Copied::would_wait:
      return {{}, Pull::Then::more_from_disk};
    case Copied::ended_early:
      // A file that shrank gives fewer bytes: those go, then the connection closes.
      return {{}, Pull::Then::ended_early};
  }
  return {};
}

}  // namespace qm
