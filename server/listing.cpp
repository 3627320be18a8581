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
#include "rendering.hpp"
#include "url.hpp"

namespace qm {

namespace {

constexpr std::string_view kPageStart = "<pre>\n";
constexpr std::string_view kPageEnd = "</pre>\n";
// Ends each name of sorted_names(); no file name holds it.
constexpr char kNameEnd = '\0';
// How much of a long page a pull renders: a few packets, well within what the reply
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
    append_href_attribute(out, relative_href(name));
    out.append("\">");
    out.append(escape_html(name));
    out.append("</a>\n");
  }
  if (out.size() < budget && !complete_) {
    out.append(kPageEnd);
    complete_ = true;
  }
}

Pull ListingSource::pull(std::string& out, DiskWait) {
  page_.render(out, out.size() + kListingStretch);
  return {{}, page_.complete() ? Pull::Then::last : Pull::Then::more};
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

namespace {

// The listing's reading and sorting, on the work pool.
class ListingCompletion final : public ReplyCompletion {
 public:
  ListingCompletion(UniqueFd directory, std::string directory_path)
      : directory_(std::move(directory)), directory_path_(std::move(directory_path)) {}

  void complete(Reply& reply) override {
    DirectoryReading reading = read_directory_entries(directory_.get());
    directory_.reset();
    if (!reading.error.empty()) {
      log_line("http: error reading directory: " + directory_path_ + ": " + reading.error);
      make_text_reply(reply, 500, "Error reading directory");
      return;
    }
    reply.set_header("Content-Type", kHtmlType);
    ListingPage page(sorted_names(std::move(reading.entries)));
    // The first part of the page tells which: the whole page, or more than fits.
    std::string first_part;
    page.render(first_part, kMaxLengthFramedBody + 1);
    if (page.complete() && first_part.size() <= kMaxLengthFramedBody) {
      reply.bytes = std::move(first_part);
      return;
    }
    page.rewind();
    reply.source = std::make_unique<ListingSource>(std::move(page));
  }

 private:
  UniqueFd directory_;
  std::string directory_path_;
};

}  // namespace

void make_listing_reply(Reply& reply, UniqueFd directory, std::string directory_path) {
  reply.completion =
      std::make_unique<ListingCompletion>(std::move(directory), std::move(directory_path));
}

}  // namespace qm
