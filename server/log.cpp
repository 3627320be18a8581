/*
 * Builds the complete record in memory first, then pushes it to standard error; nothing is
 * reported to the caller, so a failed write simply ends the attempt.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace qm {

void log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  // The stamp is already in the line, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');

  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {  // a pipe may take a long line in pieces; keep going
    ssize_t written = ::write(STDERR_FILENO, data, left);
    // An interrupted call wrote nothing, so it is repeated with the same data and left.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace qm
