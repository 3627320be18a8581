// Directory listings: reading and sorting a directory's entries, which may take long and so is
// done off the event loop, and the page of links made from them as it is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "body_source.hpp"
#include "reply.hpp"
#include "unique_fd.hpp"

namespace qm {

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // a symbolic link never counts, whatever it points to
};

// The names of these entries sorted by their bytes, each ended by '\0', a directory's with "/"
// before it: what a listing's page is made from.
std::string sorted_names(std::vector<DirectoryEntry> entries);

// Renders the page of a listing a stretch at a time: "<pre>\n", one
// `<a href="HREF">TEXT</a>\n` line per entry, "</pre>\n". HREF is relative_href() with
// "&" written "&amp;", TEXT the name HTML-escaped.
class ListingPage {
 public:
  explicit ListingPage(std::string names) : names_(std::move(names)) {}

  // Appends the page's next lines to `out` until `out` holds at least `budget` bytes or the
  // page is complete.
  void render(std::string& out, std::size_t budget);
  bool complete() const { return complete_; }
  // Goes back to the page's start, to render it again.
  void rewind() { next_ = 0, opened_ = complete_ = false; }

 private:
  std::string names_;      // as sorted_names() makes them
  std::size_t next_ = 0;   // where the first name not yet rendered starts
  bool opened_ = false;    // "<pre>\n" is rendered
  bool complete_ = false;  // "</pre>\n" is rendered
};

// The page of a long listing, a stretch of it a pull. Its length is open: the writer frames it.
class ListingSource final : public BodySource {
 public:
  explicit ListingSource(ListingPage page) : page_(std::move(page)) {}

  Pull pull(std::string& out, DiskWait wait) override;

 private:
  ListingPage page_;
};

// What reading a directory gave: its entries, or why reading failed.
struct DirectoryReading {
  std::vector<DirectoryEntry> entries;
  std::string error;  // empty when the directory was read to its end
};

// Reads the entries of the open directory `directory_fd` (borrowed, not closed), "." and ".."
// excepted.
DirectoryReading read_directory_entries(int directory_fd);

// Makes `reply` the listing of the open `directory`, completed off the event loop (a
// ReplyCompletion): there its entries are read and sorted, Content-Type is set, and the page
// becomes the body held in memory when it fits in kMaxLengthFramedBody, or a ListingSource that
// renders it while it is written. When the directory cannot be read, the failure is logged with
// `directory_path` and the reply becomes the 500 text reply "Error reading directory". Headers
// set before stay.
void make_listing_reply(Reply& reply, UniqueFd directory, std::string directory_path);

}  // namespace qm
