// One accepted connection: read a request, check it, hand it to the handler, write the
// reply, and keep going while the connection persists.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

// What the server does with a request that passed its own checks. May throw: the
// failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

// A connection's socket, bound to the event loop that serves it.
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Starts serving an accepted connection on its socket's event loop and returns at once.
// `handler` must outlive the connection.
void serve_connection(ConnectionSocket socket, const RequestHandler& handler);

}  // namespace qm
