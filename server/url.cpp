/*
 * Splits a request target into path and query, and provides the decoding, cleaning and escaping
 * used to build links and redirects from them. parse_request_target recognises the form and keeps
 * the path both as sent and decoded. The router then tests the encoded path with is_clean_path
 * and, if that fails, redirects to what clean_url_path makes of it, so the two must agree on what
 * clean means. The functions share only constant byte sets and keep no state between calls.
 */
#include "url.hpp"

#include <vector>

#include "ascii.hpp"

namespace qm {

namespace {

// Bytes that may stand unencoded in a path sent by a client.
constexpr ByteSet kRawInPath(true, "-._~!$&'()*+,;=:@/[]");
// Bytes that the listing's link encoding leaves as they are.
constexpr ByteSet kKeptByHref(true, "-._~$&+,/:;=@");

bool valid_escape_at(std::string_view text, std::size_t i) {
  // Expects text[i] to be the "%". The length test comes first so that an escape cut off at the
  // end, as in "%4", fails without reading past the text.
  return i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
         hex_digit_value(text[i + 2]) >= 0;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by "://". Gives the length of
// the scheme, or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view target) {
  if (target.empty() || !is_ascii_alpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (is_ascii_alpha(target[i]) || is_ascii_digit(target[i]) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i : 0;
}

// Appends `text` with each "%XX" replaced by its byte; false when a "%" is not followed by two
// hex digits.
bool append_decoded(std::string& out, std::string_view text) {
  if (text.find('%') == std::string_view::npos) {
    out.append(text);
    return true;
  }
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // On failure `out` may already hold part of the decoded text, so callers must discard it.
    if (!valid_escape_at(text, i)) return false;
    // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
    out.push_back(
        static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return true;
}

// A target of `form` with its path and query from "path?query" (the path may be empty);
// nullopt when the path does not decode.
std::optional<RequestTarget> with_path_and_query(RequestTarget::Form form, std::string_view rest) {
  std::optional<RequestTarget> out(std::in_place);
  out->form = form;
  // The first "?" splits, and later ones belong to the query: "/a?b?c" gives "/a" and "b?c".
  std::size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    // Tells "/a?" from "/a", since raw_query is empty for both.
    out->has_query = true;
    out->raw_query.assign(rest.substr(question + 1));
  }
  // Decoding comes after the split, so a "%3F" in the path becomes a "?" byte without starting a
  // query. The query itself stays undecoded.
  if (!append_decoded(out->path, raw_path)) return std::nullopt;
  out->raw_path.assign(raw_path);
  return out;
}

}  // namespace

// The order of the tests matters: `is_connect` counts only for a target that is not "*", does not
// start with "/" and has no scheme. Other targets reaching that point are refused.
std::optional<RequestTarget> parse_request_target(std::string_view target, bool is_connect) {
  RequestTarget out;
  if (target == "*") {
    out.form = RequestTarget::Form::asterisk;
    return out;
  }
  if (target.starts_with('/')) return with_path_and_query(RequestTarget::Form::origin, target);
  if (std::size_t scheme = scheme_length(target); scheme > 0) {
    std::string_view rest = target.substr(scheme + 3);
    std::size_t authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    return with_path_and_query(RequestTarget::Form::absolute, rest.substr(authority_end));
  }
  if (is_connect) {
    // host:port, with no path; a query is kept for the redirect it gets.
    out.form = RequestTarget::Form::authority;
    std::size_t question = target.find('?');
    std::string_view authority = target.substr(0, question);
    // Only the part before "?" is tested, so a "/" inside the query is accepted.
    if (authority.empty() || authority.find('/') != std::string_view::npos) return std::nullopt;
    if (question != std::string_view::npos) {
      out.has_query = true;
      out.raw_query.assign(target.substr(question + 1));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  if (!append_decoded(out, text)) return std::nullopt;
  return out;
}

bool is_valid_path_encoding(std::string_view raw_path) {
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c == '%') {
      if (!valid_escape_at(raw_path, i)) return false;
      // Steps over the digits just checked; the loop passes the "%".
      i += 2;
    } else if (!kRawInPath.contains(c)) {
      return false;
    }
  }
  return true;
}

// Takes decoded text: "%" is itself encoded, so passing "%20" would give "%2520". "/" is kept,
// which lets a whole path go through in one call.
std::string href_encode(std::string_view name) {
  // Only a name that is exactly "*" keeps its star; "a*" becomes "a%2A".
  if (name == "*") return "*";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (kKeptByHref.contains(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      append_hex_byte(out, static_cast<unsigned char>(c), kUpperHexDigits);
    }
  }
  return out;
}

std::string relative_href(std::string_view name) {
  std::string href = href_encode(name);
  std::string_view first_segment = std::string_view(href).substr(0, href.find('/'));
  // Without "./" a browser would read the "a" of "a:b" as a scheme. A colon after the first "/",
  // as in "x/a:b", needs no such guard.
  if (first_segment.find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

// Resolves the segments with a stack: "a/./b//../c" keeps a and b, drops b at "..", and ends as a,
// c. The returned views point into `path`, whose storage must outlive them.
std::vector<std::string_view> fold_dot_segments(std::string_view path, bool rooted) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `start` may equal the size, giving one last empty segment that is skipped; it then becomes
  // size + 1 and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      kept.push_back(segment);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      // A relative path keeps the ".." segments it cannot resolve, so "../../a" stays whole. In a
      // rooted path they are dropped, and "/../a" cannot climb above the root.
      kept.push_back(segment);
    }
  }
  return kept;
}

// True when clean_url_path would return `path` unchanged: it is rooted, and no segment is
// empty (except after a final "/"), "." or "..".
bool is_clean_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // The last segment may be empty, so "/" and "/a/" are clean while "/a/.." is not.
    if (slash == std::string_view::npos) return segment != "." && segment != "..";
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
}

std::string clean_url_path(std::string_view path) {
  if (is_clean_path(path)) return std::string(path);
  std::vector<std::string_view> segments = fold_dot_segments(path, true);
  std::string out;
  // The extra byte is for the "/" put before a path that lacked one: "a/b" becomes "/a/b".
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // Every segment folded away, as in "/a/.." or an empty path.
  if (out.empty()) return "/";
  // Folding loses the final slash, so it is put back: "/a/b/../" becomes "/a/", but "/a/b/.."
  // becomes "/a".
  if (path.ends_with('/')) out.push_back('/');
  return out;
}

// Works in one pass, so the "&" of an inserted entity is not escaped again. Both quote marks are
// covered, so the result also fits inside a quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string encode_non_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a signed char, 0xC3 would be negative and pass the test below as
  // ASCII.
  for (unsigned char c : text) {
    if (c < 0x80) {
      // ASCII is copied as it stands, "%" included, so escapes already in a query are not encoded
      // twice.
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      append_hex_byte(out, c, kUpperHexDigits);
    }
  }
  return out;
}

std::string query_suffix_if_present(const RequestTarget& target) {
  // Tests has_query rather than the text, so a bare "?" survives a redirect.
  if (!target.has_query) return {};
  return "?" + encode_non_ascii(target.raw_query);
}

std::string query_suffix_if_nonempty(std::string_view raw_query) {
  // Unlike query_suffix_if_present, this drops a bare "?".
  if (raw_query.empty()) return {};
  return "?" + encode_non_ascii(raw_query);
}

}  // namespace qm
