#include "listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "log.hpp"
#include "media_types.hpp"
#include "url.hpp"

namespace qm {

namespace {

constexpr std::string_view kPageStart = "<pre>\n";
constexpr std::string_view kPageEnd = "</pre>\n";
// Ends each name in ListingBody::names; no file name holds it.
constexpr char kNameEnd = '\0';
// How much of a long page a refill renders: a few packets, well within what the reply
// writer keeps of its buffer.
constexpr std::size_t kListingStretch = 32768;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Whether an entry is a directory itself, asking the file system only when readdir does not
// say. A link is never followed.
bool entry_is_directory(DIR* directory, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  if (::fstatat(::dirfd(directory), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

// Appends `href` as an attribute value. Percent-encoding leaves no quote, "<" or ">" in it,
// but keeps "&", which an HTML parser would read as the start of a character reference.
void append_href_attribute(std::string& out, std::string_view href) {
  for (std::size_t amp; (amp = href.find('&')) != std::string_view::npos;) {
    out.append(href.substr(0, amp)).append("&amp;");
    href.remove_prefix(amp + 1);
  }
  out.append(href);
}

}  // namespace

std::string listing_href(std::string_view name) {
  std::string href = href_encode(name);
  std::string_view first_segment = std::string_view(href).substr(0, href.find('/'));
  if (first_segment.find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

std::string sorted_names(std::vector<DirectoryEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  std::size_t size = 0;
  for (const DirectoryEntry& entry : entries) size += entry.name.size() + 2;
  std::string names;
  names.reserve(size);
  for (const DirectoryEntry& entry : entries) {
    names.append(entry.name);
    if (entry.is_directory) names.push_back('/');
    names.push_back(kNameEnd);
  }
  return names;
}

void ListingPage::render(std::string& out, std::size_t budget) {
  if (!opened_) {
    out.append(kPageStart);
    opened_ = true;
  }
  const std::string_view names = names_;
  while (out.size() < budget && next_ < names.size()) {
    std::size_t end = names.find(kNameEnd, next_);
    std::string_view name = names.substr(next_, end - next_);
    next_ = end + 1;
    out.append("<a href=\"");
    append_href_attribute(out, listing_href(name));
    out.append("\">");
    out.append(escape_html(name));
    out.append("</a>\n");
  }
  if (out.size() < budget && !complete_) {
    out.append(kPageEnd);
    complete_ = true;
  }
}

std::string listing_body(std::vector<DirectoryEntry> entries) {
  ListingPage page(sorted_names(std::move(entries)));
  std::string body;
  while (!page.complete()) page.render(body, body.size() + kMaxLengthFramedBody);
  return body;
}

Refill ListingSource::refill(std::string& out) {
  const std::size_t start = out.size();
  page_.render(out, start + kListingStretch);
  if (chunked_) {
    frame_as_chunk(out, start);
    if (page_.complete()) out.append(kLastChunk);
  }
  return {{}, !page_.complete()};
}

DirectoryReading read_directory_entries(int directory_fd) {
  DirectoryReading reading;
  // closedir closes the descriptor it reads from, so read through a duplicate.
  int own_fd = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) {
    reading.error = errno_text(errno);
    return reading;
  }
  DIR* directory = ::fdopendir(own_fd);
  if (directory == nullptr) {
    reading.error = errno_text(errno);
    ::close(own_fd);
    return reading;
  }
  ::rewinddir(directory);  // the duplicate shares the offset of the caller's descriptor

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) reading.error = errno_text(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    reading.entries.push_back({std::string(name), entry_is_directory(directory, *entry)});
  }
  ::closedir(directory);
  return reading;
}

void read_listing(Reply& reply) {
  ListingBody* listing = reply.listing();
  DirectoryReading reading = read_directory_entries(listing->directory.get());
  if (!reading.error.empty()) {
    std::string message = "http: error reading directory: ";
    message.append(listing->directory_path);
    message.append(": ");
    message.append(reading.error);
    log_line(message);
    make_text_reply(reply, 500, "Error reading directory");
    return;
  }
  reply.set_header("Content-Type", kHtmlType);
  ListingPage page(sorted_names(std::move(reading.entries)));
  // The first part of the page tells which: the whole page, or more than fits.
  std::string first_part;
  page.render(first_part, kMaxLengthFramedBody + 1);
  if (page.complete() && first_part.size() <= kMaxLengthFramedBody) {
    reply.body = std::move(first_part);
    return;
  }
  listing->directory.reset();
  listing->names = std::move(page).release_names();
}

bool awaits_listing(const Reply& reply) {
  const ListingBody* listing = reply.listing();
  return listing && listing->directory;
}

}  // namespace qm
