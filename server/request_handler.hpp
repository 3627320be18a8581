// What the server does with a request that passed its own checks: the router over the content
// directory, or a test's own handler.
#pragma once

#include <functional>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

// May throw: the failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

}  // namespace qm
