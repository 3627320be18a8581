// Directory listings: the entries of an open directory as an HTML page of links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "body_source.hpp"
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

// The sorted names of these entries, as ListingBody keeps them: sorted by name bytes.
std::string sorted_names(std::vector<DirectoryEntry> entries);

// Renders the page of a listing a stretch at a time: "<pre>\n", one
// `<a href="HREF">TEXT</a>\n` line per entry, "</pre>\n". HREF is listing_href() with
// "&" written "&amp;", TEXT the name HTML-escaped.
class ListingPage {
 public:
  explicit ListingPage(std::string names) : names_(std::move(names)) {}

  // Appends the page's next lines to `out` until `out` holds at least `budget` bytes or the
  // page is complete.
  void render(std::string& out, std::size_t budget);
  bool complete() const { return complete_; }
  // The names it was made from, for a page that is rendered again from its start.
  std::string release_names() && { return std::move(names_); }

 private:
  std::string names_;      // as ListingBody::names
  std::size_t next_ = 0;   // where the first name not yet rendered starts
  bool opened_ = false;    // "<pre>\n" is rendered
  bool complete_ = false;  // "</pre>\n" is rendered
};

// The whole page of these entries.
std::string listing_body(std::vector<DirectoryEntry> entries);

// Writes a long listing page as the socket drains, a stretch at a time, each a chunk of a
// chunked body or, to an HTTP/1.0 client, plain bytes ended by closing the connection.
class ListingSource {
 public:
  ListingSource(ListingBody body, bool chunked) : page_(std::move(body.names)), chunked_(chunked) {}

  Refill refill(std::string& out);

 private:
  ListingPage page_;
  bool chunked_;
};

// What reading a directory gave: its entries, or why reading failed.
struct DirectoryReading {
  std::vector<DirectoryEntry> entries;
  std::string error;  // empty when the directory was read to its end
};

// Reads the entries of the open directory `directory_fd` (borrowed, not closed), "." and ".."
// excepted.
DirectoryReading read_directory_entries(int directory_fd);

// Makes `reply` the listing of the directory it holds open (a ListingBody from the file
// handler): reads and sorts its entries, which may take long, so it runs off the event loop.
// Then sets Content-Type and makes the page the in-memory body when it fits in
// kMaxLengthFramedBody, or keeps the sorted names to render while writing. When the directory
// cannot be read, logs the failure and makes it the 500 text reply "Error reading directory";
// headers set earlier stay.
void read_listing(Reply& reply);

// True when `reply` is a listing whose directory has not been read yet.
bool awaits_listing(const Reply& reply);

}  // namespace qm
