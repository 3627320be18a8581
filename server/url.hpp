// URL text handling for the content server: splitting a request target, percent-decoding and
// encoding of paths, path cleaning, and HTML escaping of text placed in attributes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The request target split into its parts. Forms: "*" (asterisk), origin form "/path?query",
// absolute form "scheme://authority/path?query" (only its path and query count), and for
// CONNECT the authority form "host:port" (no path). The raw query is what follows the first "?";
// has_query tells a "?" with an empty query apart from none.
struct RequestTarget {
  enum class Form { asterisk, origin, absolute, authority };
  Form form = Form::origin;
  std::string raw_path;  // as sent, still percent-encoded
  std::string path;      // decoded
  std::string raw_query;
  bool has_query = false;
};

// nullopt for a target of no known form, and for a path with a "%" that is not followed by two
// hexadecimal digits.
std::optional<RequestTarget> parse_request_target(std::string_view target, bool is_connect);

// Replaces each "%XX" by its byte; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// True when every byte may appear raw in a URL path (A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = :
// @ / [ ]) or is a "%" that starts a valid escape.
bool is_valid_path_encoding(std::string_view raw_path);

// Percent-encodes a path or a name as a URL path: letters, digits, - _ . ~ $ & + , / : ; = @ stay,
// every other byte becomes "%" and two upper-case hex digits. The name "*" stays "*".
std::string href_encode(std::string_view name);

// A relative reference to `name` (a directory's name ends with "/"): the name percent-encoded
// by href_encode, with "./" in front when a ":" comes before the first "/", so that the name
// cannot read as a URL scheme.
std::string relative_href(std::string_view name);

// The segments of a "/"-separated path with empty and "." segments dropped and each ".." folded
// into the segment before it. A ".." with nothing before it is dropped when `rooted` (nothing is
// above the root) and kept otherwise (a relative path may start by climbing). The views point
// into `path`.
std::vector<std::string_view> fold_dot_segments(std::string_view path, bool rooted);

// True when clean_url_path would return `path` unchanged: it is rooted, and no segment is empty
// (except after a final "/"), "." or "..".
bool is_clean_path(std::string_view path);

// Makes a URL path canonical: an empty path becomes "/", a leading "/" is added when missing,
// runs of "/" collapse, "." segments go, ".." removes the segment before it (never above the
// root). A trailing "/" stays, unless the result is "/" itself.
std::string clean_url_path(std::string_view path);

// `text` with every byte outside ASCII percent-encoded (upper-case hex), the rest as it is;
// for a raw query placed in a Location.
std::string encode_non_ascii(std::string_view text);

// "?" and the query (bytes outside ASCII percent-encoded) when the target has a "?", even one with
// an empty query; "" when it has none. For a redirect that keeps the target's query as sent.
std::string query_suffix_if_present(const RequestTarget& target);

// "?" and the query (bytes outside ASCII percent-encoded), or "" for an empty query: a "?" with
// nothing after it is dropped.
std::string query_suffix_if_nonempty(std::string_view raw_query);

// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
std::string escape_html(std::string_view text);

}  // namespace qm
