#include "file_body.hpp"

#include "file_copy.hpp"

namespace qm {

Pull FileBodySource::pull(std::string& out) {
  if (!range_) return {};
  if (range_->length > kCopiedRange) return {{file_.get(), range_->first, range_->length}};
  // A file that shrank gives fewer bytes: those go, then the connection closes.
  if (!copy_range(file_.get(), *range_, out)) return {{}, Pull::Then::ended_early};
  return {};
}

}  // namespace qm
