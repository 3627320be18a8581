#include "file_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "http_date.hpp"
#include "listing.hpp"
#include "preconditions.hpp"
#include "ranges.hpp"
#include "sniff.hpp"
#include "unique_fd.hpp"
#include "url.hpp"

namespace qm {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::string_view kForbiddenText = "403 Forbidden";
constexpr std::string_view kInternalErrorText = "500 Internal Server Error";
constexpr std::string_view kSeekFailedText = "seeker can't seek";

// Special files (FIFOs, sockets, devices) must never stall the loop when opened.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// An opened file, or the errno of the failed open or fstat.
struct OpenResult {
  std::optional<OpenedFile> file;
  int error = 0;
};

OpenResult open_and_stat(const std::string& path) {
  OpenResult result;
  if (path.find('\0') != std::string::npos) {
    result.error = EINVAL;  // from %00 in the request; the system call would cut the name short
    return result;
  }
  OpenedFile opened;
  opened.fd.reset(::open(path.c_str(), kOpenFlags));
  if (!opened.fd) {
    result.error = errno;
    return result;
  }
  if (::fstat(opened.fd.get(), &opened.status) != 0) {
    result.error = errno;
    return result;
  }
  result.file = std::move(opened);
  return result;
}

Reply error_mapping_reply(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return text_reply(404, kNotFoundText);
    case EACCES:
    case EPERM:
      return text_reply(403, kForbiddenText);
    default:
      return text_reply(500, kInternalErrorText);
  }
}

// A 301 with only Location of its own; the writer frames the empty body.
Reply redirect_reply(std::string location) {
  Reply reply;
  reply.status = 301;
  reply.set_header("Location", location);
  return reply;
}

// The path without its trailing slashes, from its last "/" on ("/docs/" gives "docs").
std::string_view last_segment(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends to `out` the file name under the content directory for the request path "/" + `path`:
// rooted and cleaned, so that no ".." can leave the directory, and without a trailing "/" (the
// root stays "/").
void append_rooted_name(std::string& out, std::string_view path) {
  const std::size_t start = out.size();
  out.push_back('/');
  out.append(path);
  if (!is_clean_path(std::string_view(out).substr(start))) {
    std::string cleaned = clean_url_path(std::string_view(out).substr(start));
    out.replace(start, std::string::npos, cleaned);
  }
  if (out.size() > start + 1 && out.back() == '/') out.pop_back();
}

// Whole seconds of the modification time; this is what dates are compared and written with.
// nullopt, the unknown time, when no HTTP date can show it.
std::optional<std::int64_t> modified_seconds(const struct stat& status) {
  if (!has_imf_fixdate(status.st_mtim.tv_sec)) return std::nullopt;
  return status.st_mtim.tv_sec;
}

bool is_exactly_epoch(const struct stat& status) {
  return status.st_mtim.tv_sec == 0 && status.st_mtim.tv_nsec == 0;
}

void set_last_modified(Reply& reply, const struct stat& status) {
  std::optional<std::int64_t> modified = modified_seconds(status);
  if (modified && !is_exactly_epoch(status)) {
    HttpDateBuffer date;
    reply.set_header("Last-Modified", format_http_date(*modified, date));
  }
}

// The rest of a file reply once its media type is known: the ranges, and Accept-Ranges.
void finish_file_reply(Reply& reply, std::string_view media_type, std::string_view range,
                       std::int64_t size, UniqueFd file) {
  apply_ranges(reply, parse_byte_ranges(range, size), size, media_type, std::move(file));
  if (reply.status != 416) reply.set_header("Accept-Ranges", "bytes");
}

// The rest of a file reply given its sniffed type, or the 500 text reply for a file that cannot
// be read at an offset.
void finish_sniffed_file_reply(Reply& reply, const SniffedFile& sniffed, std::string_view range,
                               std::int64_t size, UniqueFd file) {
  if (sniffed.outcome == SniffedFile::Outcome::cannot_seek) {
    make_text_reply(reply, 500, kSeekFailedText);
    return;
  }
  finish_file_reply(reply, sniffed.media_type, range, size, std::move(file));
}

// A file reply whose type is sniffed from first bytes that the page cache does not hold: they
// are read on the work pool, and the reply is finished there.
class SniffedFileReply final : public ReplyCompletion {
 public:
  SniffedFileReply(UniqueFd file, std::int64_t size, std::string range)
      : file_(std::move(file)), size_(size), range_(std::move(range)) {}

  void complete(Reply& reply) override {
    const SniffedFile sniffed = sniff_file(file_.get(), size_, DiskWait::yes);
    finish_sniffed_file_reply(reply, sniffed, range_, size_, std::move(file_));
  }

 private:
  UniqueFd file_;
  std::int64_t size_;
  std::string range_;  // the Range header still to apply
};

Reply file_reply(const Request& request, const MediaTypeTable& media_types, OpenedFile file,
                 std::string_view name) {
  Reply reply;
  set_last_modified(reply, file.status);

  PreconditionOutcome preconditions =
      evaluate_preconditions(request, modified_seconds(file.status));
  if (preconditions.result != PreconditionResult::proceed) {
    make_precondition_reply(reply, preconditions.result);
    return reply;
  }

  const std::int64_t size = file.status.st_size;
  // The media type from the name's extension, else from the first bytes of the file.
  const std::string_view by_extension = media_types.lookup(extension_of(name));
  if (!by_extension.empty()) {
    finish_file_reply(reply, by_extension, preconditions.range, size, std::move(file.fd));
    return reply;
  }
  const SniffedFile sniffed = sniff_file(file.fd.get(), size, DiskWait::no);
  if (sniffed.outcome == SniffedFile::Outcome::would_wait) {
    reply.completion = std::make_unique<SniffedFileReply>(std::move(file.fd), size,
                                                          std::string(preconditions.range));
    return reply;
  }
  finish_sniffed_file_reply(reply, sniffed, preconditions.range, size, std::move(file.fd));
  return reply;
}

// The listing of the open directory, read and sorted later, off the event loop.
Reply listing_reply(const Request& request, OpenedFile directory, std::string directory_path) {
  Reply reply;
  if (listing_not_modified(request, modified_seconds(directory.status))) {
    make_precondition_reply(reply, PreconditionResult::not_modified);
    return reply;
  }
  set_last_modified(reply, directory.status);
  make_listing_reply(reply, std::move(directory.fd), std::move(directory_path));
  return reply;
}

}  // namespace

FileHandler::FileHandler(std::string content_directory, const MediaTypeTable& media_types)
    : content_directory_(std::move(content_directory)), media_types_(media_types) {
  // An empty directory path would turn every rooted name into a path from "/".
  if (content_directory_.empty()) content_directory_ = ".";
}

Reply FileHandler::serve(const Request& request, std::string_view path,
                         std::string_view raw_query) const {
  // `path` follows the first "/" of the request path.
  if (path == kIndexPage || path.ends_with(kIndexSuffix))
    return redirect_reply("./" + query_suffix_if_nonempty(raw_query));

  std::string file_path;
  file_path.reserve(content_directory_.size() + path.size() + 1 + kIndexSuffix.size());
  file_path.append(content_directory_);
  append_rooted_name(file_path, path);
  OpenResult opened = open_and_stat(file_path);
  if (!opened.file) return error_mapping_reply(opened.error);
  OpenedFile file = std::move(*opened.file);

  bool is_directory = S_ISDIR(file.status.st_mode);
  bool path_has_slash = path.empty() || path.ends_with('/');
  std::string_view segment = last_segment(path);
  // The segment is encoded so that a name with "?", "#", "%" or ":" still names itself.
  if (is_directory && !path_has_slash) {
    return redirect_reply(relative_href(std::string(segment) + "/") +
                          query_suffix_if_nonempty(raw_query));
  }
  if (!is_directory && path_has_slash) {
    return redirect_reply("../" + href_encode(segment) + query_suffix_if_nonempty(raw_query));
  }

  std::string_view served_name =
      last_segment(std::string_view(file_path).substr(content_directory_.size()));
  if (is_directory) {
    std::string index_path = file_path;
    if (!index_path.ends_with('/')) index_path.push_back('/');
    index_path.append(kIndexPage);
    OpenResult index = open_and_stat(index_path);
    if (!index.file) return listing_reply(request, std::move(file), std::move(file_path));
    file = std::move(*index.file);
    file_path = std::move(index_path);
    served_name = kIndexPage;
    if (S_ISDIR(file.status.st_mode))
      return listing_reply(request, std::move(file), std::move(file_path));
  }

  // A FIFO, socket or device has no size to announce and may never end or never deliver:
  // it is refused rather than served as a file.
  if (!S_ISREG(file.status.st_mode)) return text_reply(403, kForbiddenText);
  return file_reply(request, media_types_, std::move(file), served_name);
}

}  // namespace qm
