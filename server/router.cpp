#include "router.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "url.hpp"

namespace qm {

namespace {

constexpr std::string_view kRoutePrefix = "/";

Reply asterisk_reply(const Request& request) {
  Reply reply;
  if (request.method == "OPTIONS") return reply;
  reply.status = 400;
  reply.close_connection = true;
  return reply;
}

// The 301 to the cleaned path; GET gets a short HTML body, HEAD only its type.
Reply cleaned_path_redirect(const Request& request, const std::string& location) {
  Reply reply;
  reply.status = 301;
  reply.set_header("Location", location);
  if (request.is_get_or_head()) reply.set_header("Content-Type", kHtmlType);
  if (request.method == "GET") {
    reply.bytes = "<a href=\"" + escape_html(location) + "\">Moved Permanently</a>.\n\n";
  }
  return reply;
}

// The path as a valid percent-encoding: the client's own form when it is one, otherwise the
// decoded path encoded anew (in `storage`).
std::string_view encoded_path(const RequestTarget& target, std::string& storage) {
  if (is_valid_path_encoding(target.raw_path)) return target.raw_path;
  storage = href_encode(target.path);
  return storage;
}

// Removes the route's prefix; nullopt when the path does not start with it.
std::optional<std::string_view> strip_route_prefix(std::string_view path) {
  if (!path.starts_with(kRoutePrefix)) return std::nullopt;
  return path.substr(kRoutePrefix.size());
}

}  // namespace

Router::Router(std::string content_directory, const MediaTypeTable& media_types)
    : file_handler_(std::move(content_directory), media_types) {}

Reply Router::handle(const Request& request) const {
  const std::optional<RequestTarget>& target = request.target_parts;
  if (!target) {
    Reply reply = text_reply(400, "400 Bad Request");
    reply.close_connection = true;
    return reply;
  }
  if (target->form == RequestTarget::Form::asterisk) return asterisk_reply(request);

  if (request.method == "CONNECT") {
    if (target->path.empty()) {
      Reply reply;
      reply.status = 301;
      reply.set_header("Location", "/" + query_suffix_if_present(*target));
      return reply;
    }
  } else {
    std::string storage;
    const std::string_view encoded = encoded_path(*target, storage);
    if (!is_clean_path(encoded)) {
      std::string cleaned = clean_url_path(encoded);
      // `encoded` is a valid encoding, so its cleaned form decodes.
      std::string location = href_encode(percent_decode(cleaned).value_or(cleaned));
      // A decoded "%2F" can make the Location start with "//", which a browser reads as
      // another host; keep that slash encoded so the redirect stays on this server.
      if (location.starts_with("//")) location.replace(1, 1, "%2F");
      return cleaned_path_redirect(request, location + query_suffix_if_present(*target));
    }
  }

  std::optional<std::string_view> decoded = strip_route_prefix(target->path);
  std::optional<std::string_view> encoded = strip_route_prefix(target->raw_path);
  if (!decoded || !encoded) return text_reply(404, kNotFoundText);
  return file_handler_.serve(request, *decoded, target->raw_query);
}

}  // namespace qm
