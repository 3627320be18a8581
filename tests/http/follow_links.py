"""Follows every link of a page as a browser does: the page is read by an HTML parser, which
decodes character references in attribute values; each href is resolved against the page's
address and percent-encoded where a browser encodes it (bytes outside ASCII as UTF-8), then
fetched. Prints one line per link: its text, a tab, the status and the body of what it opened.

Usage: follow_links.py URL
"""

import html.parser
import sys
import urllib.error
import urllib.parse
import urllib.request


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []  # [href, text] of each anchor, in page order
        self.open = None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.open = [dict(attrs).get("href", ""), ""]

    def handle_data(self, data):
        if self.open is not None:
            self.open[1] += data

    def handle_endtag(self, tag):
        if tag == "a" and self.open is not None:
            self.links.append(self.open)
            self.open = None


# What a browser leaves as it is in a path and a query; it encodes the rest.
PATH_SAFE = "!$%&'()*+,-./:;=@[]^_|~"
QUERY_SAFE = PATH_SAFE + "?`{}"


def browser_address(base, href):
    parts = urllib.parse.urlsplit(urllib.parse.urljoin(base, href))
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc,
                                    urllib.parse.quote(parts.path, safe=PATH_SAFE),
                                    urllib.parse.quote(parts.query, safe=QUERY_SAFE), ""))


def fetch(address):
    try:
        with urllib.request.urlopen(address, timeout=10) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def main():
    page_address = sys.argv[1]
    status, page = fetch(page_address)
    if status != 200:
        sys.exit("the page answered %d" % status)
    parser = Links()
    parser.feed(page.decode("utf-8"))
    parser.close()
    out = sys.stdout.buffer
    for href, text in parser.links:
        status, body = fetch(browser_address(page_address, href))
        out.write(text.encode("utf-8") + b"\t" + str(status).encode() + b" " + body + b"\n")


main()
