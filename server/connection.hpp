// One accepted connection: read a request, check it, hand it to the handler, write the
// reply, and keep going while the connection persists.
#pragma once

#include <functional>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

// What the server does with a request that passed its own checks. May throw: the
// failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const RequestHandler& handler);

}  // namespace qm
