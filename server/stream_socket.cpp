#include "stream_socket.hpp"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

namespace qm {

void StreamSocket::note_events(std::uint32_t events) {
  constexpr std::uint32_t kStreamChanged = EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;
  if (events & (EPOLLIN | kStreamChanged)) readable_ = true;
  if (events & kStreamChanged) read_to_exhaustion_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

// A stream socket returns less than asked only when it holds no more for now, and whatever
// arrives after that raises a new edge: so a short read marks the socket empty.
IoResult StreamSocket::receive(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (size < capacity && !read_to_exhaustion_) readable_ = false;
      return {Progress::done, size};
    }
    if (n == 0) return {Progress::close};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return {Progress::wait};
    }
    return {Progress::close};
  }
}

// Only a refusal clears `writable_`: a short send or sendfile may have been cut by a file
// that shrank or by a signal, and the socket may still have room.
IoResult StreamSocket::written(long result) {
  if (result > 0) return {Progress::done, static_cast<std::size_t>(result)};
  if (result == 0) return {Progress::close};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    writable_ = false;
    return {Progress::wait};
  }
  return {Progress::close};
}

IoResult StreamSocket::send(std::string_view bytes, bool more_follows) {
  const int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
  for (;;) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), flags);
    if (n < 0 && errno == EINTR) continue;
    return written(n);
  }
}

IoResult StreamSocket::send_file(int file, std::int64_t offset, std::size_t count) {
  for (;;) {
    off_t position = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(fd_.get(), file, &position, count);
    if (n < 0 && errno == EINTR) continue;
    return written(n);
  }
}

bool StreamSocket::shut_down_sending() {
  return ::shutdown(fd_.get(), SHUT_WR) == 0;
}

}  // namespace qm
