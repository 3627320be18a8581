// The request router: the asterisk and CONNECT forms, path cleaning with its redirect, and the
// one route "/" that strips the prefix and hands the request to the file handler.
#pragma once

#include <string>

#include "file_handler.hpp"
#include "media_types.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace qm {

class Router {
 public:
  Router(std::string content_directory, const MediaTypeTable& media_types);

  // Answers a request that passed the server's own checks. Throws only on unexpected failures.
  Reply handle(const Request& request) const;

 private:
  FileHandler file_handler_;
};

}  // namespace qm
