// The static-file handler: maps a decoded request path onto the content directory and answers
// with a file, an index page, a directory listing, a canonical-form redirect or a text error.
#pragma once

#include <string>
#include <string_view>

#include "media_types.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace qm {

class FileHandler {
 public:
  // `content_directory` is used as given (it may be relative, such as "./website"); every
  // request opens its files anew under it.
  FileHandler(std::string content_directory, const MediaTypeTable& media_types);

  // `path` is the decoded request path (a missing leading "/" is put back), `raw_query` the
  // query as sent ("" when none). Throws only on unexpected failures.
  Reply serve(const Request& request, std::string_view path, std::string_view raw_query) const;

 private:
  std::string content_directory_;
  const MediaTypeTable& media_types_;
};

}  // namespace qm
