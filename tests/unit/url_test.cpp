/*
 * Checks the URL helpers by themselves, mostly as tables of input and expected output. Parsing
 * splits a request target into path and query and decodes the path; the other helpers decode,
 * validate, encode or clean a path, or escape text for HTML. A result that can fail is an
 * optional, so bad input shows as an empty value.
 */
#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

using Form = RequestTarget::Form;

// The path is expected both as sent and decoded: "/a%20b/c%2Fd" becomes "/a b/c/d", where the
// encoded slash can no longer be told from a real one. has_query separates "/a?" from "/a", as
// both have an empty raw_query.
struct TargetCase {
  std::string target;
  bool is_connect;
  Form form;
  std::string raw_path;
  std::string path;
  std::string raw_query;
  bool has_query;
};

TEST(ParseRequestTarget, SplitsEachForm) {
  // Only the first "?" splits, so "/a?b?c" has the query "b?c", and "#" is an ordinary path byte.
  // The same "localhost:52064" is an authority for CONNECT but is refused for other methods.
  const TargetCase cases[] = {
      {"*", false, Form::asterisk, "", "", "", false},
      {"/", false, Form::origin, "/", "/", "", false},
      {"/a%20b/c%2Fd?x=1&y", false, Form::origin, "/a%20b/c%2Fd", "/a b/c/d", "x=1&y", true},
      {"/a?", false, Form::origin, "/a", "/a", "", true},
      {"/a?b?c", false, Form::origin, "/a", "/a", "b?c", true},
      {"/a?%zz", false, Form::origin, "/a", "/a", "%zz", true},  // the query is not decoded
      {"/a#b", false, Form::origin, "/a#b", "/a#b", "", false},
      {"http://example.com/x%41?q", false, Form::absolute, "/x%41", "/xA", "q", true},
      {"https://h:8080", false, Form::absolute, "", "", "", false},
      {"http://h?q=1", false, Form::absolute, "", "", "q=1", true},
      {"localhost:52064", true, Form::authority, "", "", "", false},
      {"localhost:52064?x", true, Form::authority, "", "", "x", true},
      {"/docs", true, Form::origin, "/docs", "/docs", "", false},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<RequestTarget> parsed = parse_request_target(c.target, c.is_connect);
    // Stops before the empty optional would be dereferenced below.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->form, c.form);
    EXPECT_EQ(parsed->raw_path, c.raw_path);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->raw_query, c.raw_query);
    EXPECT_EQ(parsed->has_query, c.has_query);
  }
}

TEST(ParseRequestTarget, RejectsUnknownFormsAndBadEscapes) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},        {"a/b", false},         {"localhost:52064", false},
      {"/%", false},      {"/%4", false},         {"/%zz", false},
      {"/a%g1?x", false}, {"http://h/%2", false}, {"host/x", true},
      {"", true},         {"?x", true},           {"1http://h/", false},
  };
  for (const auto& [target, is_connect] : cases) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(parse_request_target(target, is_connect).has_value());
  }
}

TEST(PercentDecode, DecodesEscapesAndRejectsBrokenOnes) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
  EXPECT_EQ(percent_decode("a+b"), "a+b");  // "+" is not a space in a path
  // The length is given because a decoded zero byte would otherwise end the expected string after
  // "a".
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode(""), "");
  EXPECT_FALSE(percent_decode("%").has_value());
  EXPECT_FALSE(percent_decode("ab%4").has_value());
  EXPECT_FALSE(percent_decode("%x1").has_value());
}

TEST(IsValidPathEncoding, AcceptsOnlyRawPathBytesAndEscapes) {
  EXPECT_TRUE(is_valid_path_encoding("/a%20b/%7e"));
  EXPECT_TRUE(is_valid_path_encoding("/AZaz09-._~!$&'()*+,;=:@[]/"));
  EXPECT_TRUE(is_valid_path_encoding(""));
  // Bytes that must be sent as escapes are refused when raw, including those of UTF-8 text, and so
  // are broken escapes. "?" and "#" fail too, as they would end the path.
  for (const char* invalid : {"/a b", "/a\"b", "/a#b", "/a?b", "/a%2", "/%zz", "/\xC3\xA9", "/a<b",
                              "/a\\b", "/a^b", "/a|b"}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(is_valid_path_encoding(invalid));
  }
}

TEST(HrefEncode, KeepsPathCharactersAndEncodesTheRest) {
  // "%" is always encoded, so a name that is already encoded would be encoded twice. "*" becomes
  // "%2A" inside a longer name but stays as it is when it is the whole name.
  const std::pair<std::string, std::string> cases[] = {
      {"read me.md", "read%20me.md"},
      {"a?b.txt", "a%3Fb.txt"},
      {"a&b.txt", "a&b.txt"},
      {"100%", "100%25"},
      {"x#y", "x%23y"},
      {"say\"hi'", "say%22hi%27"},
      {"<>", "%3C%3E"},
      {"!()*[]", "%21%28%29%2A%5B%5D"},
      {"$&+,/:;=@-_.~", "$&+,/:;=@-_.~"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\n", "%0A"},
      {"*", "*"},
  };
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(href_encode(name), encoded);
  }
}

TEST(CleanPath, MakesPathsCanonical) {
  // ".." at the root has nothing to remove: in "/a/b/../../../c/" two of them drop "b" and "a",
  // the third does nothing, and "/c/" is left. A final slash is kept, but "/a/." ends without one.
  // Names such as "..." and ".hidden" are ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/", "/"},
      {"//app.js", "/app.js"},
      {"/a/./b", "/a/b"},
      {"/../x", "/x"},
      {"/a//b%20c", "/a/b%20c"},
      {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/b/../../../c/", "/c/"},
      {"/.../..x/.hidden", "/.../..x/.hidden"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // encoded slashes are not segment breaks
  };
  for (const auto& [path, cleaned] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(clean_url_path(path), cleaned);
  }
}

TEST(EscapeHtml, ReplacesTheFiveCharacters) {
  // Each "&" of the input is escaped once, and those of the inserted entities are not: "&'" gives
  // "&amp;&#39;", not "&amp;&amp;#39;".
  EXPECT_EQ(escape_html("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html("plain /path?q=1"), "plain /path?q=1");
}

}  // namespace
}  // namespace qm
