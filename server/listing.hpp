// Directory listings: the entries of an open directory as an HTML page of links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reply.hpp"

namespace qm {

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // a symbolic link never counts, whatever it points to
};

// The link target for an entry name (a directory's name already ends with "/"): the name
// percent-encoded, with "./" in front when a ":" comes before the first "/", so that the name
// cannot read as a URL scheme.
std::string listing_href(std::string_view name);

// The page of these entries, not yet rendered: their names sorted by name bytes.
ListingBody sorted_listing(std::vector<DirectoryEntry> entries);

// Appends the page's next lines to `out` until `out` holds at least `budget` bytes or the
// page is complete: "<pre>\n", one `<a href="HREF">TEXT</a>\n` line per entry, "</pre>\n".
void render_listing(ListingBody& listing, std::string& out, std::size_t budget);

// The whole page of these entries.
std::string listing_body(std::vector<DirectoryEntry> entries);

// What reading a directory gave: its entries, or why reading failed.
struct DirectoryReading {
  std::vector<DirectoryEntry> entries;
  std::string error;  // empty when the directory was read to its end
};

// Reads the entries of the open directory `directory_fd` (borrowed, not closed), "." and ".."
// excepted.
DirectoryReading read_directory_entries(int directory_fd);

// Turns `reply` into the listing of the open directory: Content-Type and the page as the
// body when it fits in kMaxLengthFramedBody, else as the listing to render while writing. When the
// directory cannot be read, logs the failure and makes it the 500 text reply "Error reading
// directory"; headers set earlier stay.
void make_listing_reply(Reply& reply, int directory_fd, std::string_view directory_path);

}  // namespace qm
