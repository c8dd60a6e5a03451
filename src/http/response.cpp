// Answers: errors, redirects, cookies, content types, ranges and the static
// file server over an embedded tree.
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "http/http.h"

namespace velqor::http {

// Builds the answers handlers commonly need, on top of ResponseWriter: plain errors, redirects,
// cookies, prefix routing and file content with byte ranges. Headers must be set before
// writeHeader, because the connection's writer copies them at that call and ignores later changes.
// A file request runs from fileServer, which maps the path onto the embedded tree, into
// serveContent, which settles type, range and length before writing. Directories without an index
// page get a generated listing. A status missing from this table yields an empty text.
std::string statusText(int s) {
  static const std::map<int, const char*> t = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  auto it = t.find(s);
  return it == t.end() ? std::string() : it->second;
}

void error(ResponseWriter& w, std::string_view msg, int status) {
  auto& h = w.header();
  // A handler may already have set a length for the body it meant to send; kept, it would cut off
  // or misframe this message.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(msg);
  body += '\n';
  w.write(body);
}

void notFound(ResponseWriter& w, Request&) { error(w, "404 page not found", 404); }

namespace {
// Works one character at a time, so the ampersands it adds are not escaped again. Both quote
// characters are covered, which makes the result usable inside a quoted attribute as well as in
// text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool hasSchemeOrHost(std::string_view u) {
  if (str::hasPrefix(u, "//")) return true;
  for (size_t i = 0; i < u.size(); i++) {
    char c = u[i];
    if (c == ':') return i > 0;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return false;
}

std::string hexEscapeNonASCII(std::string_view s) {
  static const char* hx = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would compare as negative
  // and index outside hx. The two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += hx[c >> 4];
      out += hx[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

// Sends a redirect, first turning a target without scheme or host into a clean absolute path. For
// a request to "/a/b", the target "../c?x=1" is joined to "/a/../c", cleaned to "/c" and sent as
// "/c?x=1".
void redirect(ResponseWriter& w, Request& r, std::string_view target, int status) {
  std::string url(target);
  if (!hasSchemeOrHost(url)) {
    std::string old = r.url.path.empty() ? "/" : r.url.path;
    // Keeps the request path up to its last slash. A path without a slash contributes nothing, as
    // npos + 1 wraps to 0.
    if (url.empty() || url[0] != '/') url = old.substr(0, old.rfind('/') + 1) + url;
    std::string query;
    // The query is set aside so that dots and slashes inside it are not cleaned as if they were
    // path segments.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered because cleaning can drop the final slash, and with it the difference between a
    // directory and a file.
    bool trailing = str::hasSuffix(url, "/");
    url = str::cleanPath(url);
    if (trailing && !str::hasSuffix(url, "/")) url += '/';
    // Browsers read a backslash in a path as a slash, so "/\host" would
    // lead to another site; escaped, it names the same path here.
    for (size_t i = 0; (i = url.find('\\', i)) != std::string::npos; i += 3) url.replace(i, 1, "%5C");
    url += query;
  }
  auto& h = w.header();
  // A Content-Type set beforehand means the caller supplies its own body, so neither the type nor
  // the short link page is added. HEAD gets the type but no page.
  bool hadCT = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadCT && r.method == "GET") w.write("<a href=\"" + htmlEscape(url) + "\">" + statusText(status) + "</a>.\n\n");
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  auto v = c.string();
  // Uses add, not set, so that several cookies can go out in one answer.
  if (!v.empty()) w.header().add("Set-Cookie", v);
}

// Runs h with the prefix cut from the path, and answers 404 when the path does not start with it.
// With the prefix "/static", "/static/a.css" reaches h as "/a.css".
Handler stripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    // rawPath is the still escaped form. If the prefix itself was written with escapes there, the
    // same number of characters could not be cut from both, so the request is refused.
    bool rawOK = r.url.rawPath.empty() || str::hasPrefix(r.url.rawPath, prefix);
    if (prefix.empty() || !str::hasPrefix(r.url.path, prefix) || !rawOK) {
      notFound(w, r);
      return;
    }
    std::string oldPath = r.url.path, oldRaw = r.url.rawPath;
    r.url.path = oldPath.substr(prefix.size());
    if (!oldRaw.empty()) r.url.rawPath = oldRaw.substr(prefix.size());
    try {
      h(w, r);
    } catch (...) {
      // The request belongs to the caller, which must see the original paths again whether h
      // returns or throws.
      r.url.path = oldPath;
      r.url.rawPath = oldRaw;
      throw;
    }
    r.url.path = oldPath;
    r.url.rawPath = oldRaw;
  };
}

std::string typeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Tries the spelling as given first and builds a lower-case copy only on a miss, so ".PNG" still
  // finds ".png". The extension includes its dot.
  auto it = types.find(ext);
  if (it == types.end()) it = types.find(str::toLower(ext));
  return it == types.end() ? std::string() : it->second;
}

// Guesses a type from at most the first 512 bytes. Markup is looked for after leading white space,
// the other signatures at the very first byte. Empty data ends up as plain text.
std::string detectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return str::hasPrefix(data, sig); };
  size_t ws = 0;
  while (ws < data.size() && std::string_view("\t\n\x0c\r ").find(data[ws]) != std::string_view::npos) ws++;
  std::string_view t = data.substr(ws);
  static const char* html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html) {
    std::string_view s(sig);
    // The character after the tag must end its name: "<b>" matches "<B", while "<body>" does not
    // and is left to its own entry. The size test comes first because t[s.size()] must exist.
    if (t.size() > s.size() && str::equalFold(t.substr(0, s.size()), s) && (t[s.size()] == ' ' || t[s.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (str::hasPrefix(t, "<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length is needed, as these signatures contain zero bytes that would end a plain C
  // string.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  // Runs after the signatures, since known binary formats contain such bytes too. Tab, line feed,
  // form feed, carriage return and escape are allowed in text.
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {
struct Range {
  int64_t start, length;
};

// false: invalid; noOverlap: every range starts past the end.
bool parseRange(std::string_view s, int64_t size, std::vector<Range>& out, bool& noOverlap) {
  noOverlap = false;
  if (!str::hasPrefix(s, "bytes=")) return false;
  // For a size of 100, "90-200" gives start 90 and length 10, "90-" the same, and "-5" start 95
  // and length 5. Empty list items are skipped.
  for (auto ra : str::split(s.substr(6), ",")) {
    ra = str::trimSpace(ra);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return false;
    auto start = str::trimSpace(ra.substr(0, dash)), end = str::trimSpace(ra.substr(dash + 1));
    Range r{};
    int64_t i;
    if (start.empty()) {
      if (end.empty() || end[0] == '-' || !str::parseInt64(end, i) || i < 0) return false;
      // A suffix longer than the content means all of it.
      if (i > size) i = size;
      r.start = size - i;
      r.length = size - r.start;
    } else {
      if (!str::parseInt64(start, i) || i < 0) return false;
      // Not an error yet: another range in the list may still lie within the content.
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        if (!str::parseInt64(end, i) || r.start > i) return false;
        // The end is inclusive, so the last valid one is size - 1, and "0-0" is a length of 1.
        if (i >= size) i = size - 1;
        r.length = i - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // Nothing usable was found and at least one range began past the end. If some range did fit, the
  // flag is cleared and the others are simply left out.
  if (noOverlap && out.empty()) return false;
  noOverlap = false;
  return true;
}

// The header names the last byte, not the one after it: start 0 and length 50 of 100 give "bytes
// 0-49/100".
std::string contentRange(const Range& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string extOf(std::string_view name) {
  // Cuts to the last path segment first, so the dot in "v1.2/readme" is not taken for an
  // extension. "a.tar.gz" gives ".gz".
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}
}  // namespace

// Answers with data, whole or in the parts the Range header asks for. A Content-Type already set
// by the caller wins; otherwise the extension of name decides, then the content itself.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data) {
  auto& h = w.header();
  std::string ctype = h.get("Content-Type");
  if (!h.has("Content-Type")) {
    ctype = typeByExtension(extOf(name));
    if (ctype.empty()) ctype = detectContentType(data);
    h.set("Content-Type", ctype);
  }
  int64_t size = static_cast<int64_t>(data.size());
  std::string rangeHdr = r.header.get("Range");
  // No validator is compared here, so a conditional range is answered with the full content, which
  // is correct for the client in either case.
  if ((r.method != "GET" && r.method != "HEAD") || r.header.has("If-Range")) rangeHdr.clear();
  std::vector<Range> ranges;
  int code = 200;
  std::string body;
  std::string_view send = data;
  if (!rangeHdr.empty()) {
    bool noOverlap = false;
    if (!parseRange(rangeHdr, size, ranges, noOverlap)) {
      // Tells the client the real size. It has to be set before error, which sends the header.
      if (noOverlap) h.set("Content-Range", "bytes */" + std::to_string(size));
      error(w, noOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    int64_t sum = 0;
    for (auto& ra : ranges) sum += ra.length;
    // Ranges that add up to more than the content overlap or repeat. For 100 bytes, "0-99,0-99"
    // asks for 200, so the plain full answer is sent instead.
    if (sum > size) ranges.clear();
    if (ranges.size() == 1) {
      code = 206;
      h.set("Content-Range", contentRange(ranges[0], size));
      send = data.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
    } else if (ranges.size() > 1) {
      code = 206;
      unsigned char rnd[30];
      RAND_bytes(rnd, sizeof rnd);
      std::string boundary = str::hex(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
      for (size_t i = 0; i < ranges.size(); i++) {
        body += i == 0 ? "--" : "\r\n--";
        body += boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\nContent-Type: " + ctype +
                "\r\n\r\n";
        body += data.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length));
      }
      body += "\r\n--" + boundary + "--\r\n";
      // Replaces the content's own type, which each part now carries in ctype.
      h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      // send is only a view, so body must live until the write at the end; that is why it is
      // declared outside this block.
      send = body;
    }
  }
  h.set("Accept-Ranges", "bytes");
  // With an encoding declared, the length is left for the writer to work out.
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(send.size()));
  w.writeHeader(code);
  if (r.method != "HEAD") w.write(send);
}

namespace {
// Sends the target as a relative reference, unlike redirect, which builds an absolute path from
// r.url.path. Behind stripPrefix that path lacks the prefix, whereas the browser resolves a
// relative target against the full address it asked for.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

std::string listingHref(std::string_view name) {
  std::string out;
  for (auto seg : str::split(name, "/")) {
    if (!out.empty()) out += '/';
    out += pathEscape(seg);
  }
  auto colon = out.find(':');
  // In a relative link "a:b" would be read as scheme "a", so it becomes "./a:b". When there is no
  // slash, find returns npos, which is larger than the colon's position.
  if (colon != std::string::npos && colon < out.find('/')) out = "./" + out;
  return out;
}
}  // namespace

// Serves the tree as files, index pages and listings. The handler copies the span, not the files,
// so the array must outlive it.
Handler fileServer(std::span<const embed::File> files) {
  return [files](ResponseWriter& w, Request& r) {
    std::string upath = r.url.path;
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    std::string name = str::cleanPath(upath);
    // An index page has one address, that of its directory; "/docs/index.html" is sent to
    // "/docs/".
    if (str::hasSuffix(r.url.path, "/index.html")) {
      localRedirect(w, r, "./");
      return;
    }
    std::string rel = name == "/" ? "" : name.substr(1);
    // The last segment without trailing slashes: "/a/b/" gives "b", and "/" gives an empty string.
    auto base = [&](std::string_view p) {
      auto s = std::string(p);
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s.substr(s.rfind('/') + 1);
    };
    if (!rel.empty()) {
      if (auto f = embed::find(files, rel)) {
        // A file asked for as a directory: from "/a.css/", the target "../a.css" leads back to
        // "/a.css".
        if (str::hasSuffix(r.url.path, "/")) {
          localRedirect(w, r, "../" + base(r.url.path));
          return;
        }
        serveContent(w, r, rel, f->data);
        return;
      }
    }
    // A directory: some file lies below it.
    std::string prefix = rel.empty() ? "" : rel + "/";
    std::map<std::string, bool> entries;  // name -> is a directory
    // The tree has no directory entries, so they are derived from the paths. Under "css/", the
    // file "css/a.css" lists "a.css" and "css/x/b.css" lists the directory "x". The map sorts the
    // names and merges repeats.
    for (auto& f : files) {
      if (!str::hasPrefix(f.path, prefix)) continue;
      std::string_view rest = f.path.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string_view::npos)
        entries.emplace(std::string(rest), false);
      else
        entries[std::string(rest.substr(0, slash))] = true;
    }
    if (entries.empty()) {
      notFound(w, r);
      return;
    }
    // Done before the index page or listing is sent, because their relative links resolve against
    // the directory only if the address ends in a slash.
    if (!str::hasSuffix(r.url.path, "/")) {
      localRedirect(w, r, base(r.url.path) + "/");
      return;
    }
    if (auto idx = embed::find(files, prefix + "index.html")) {
      serveContent(w, r, "index.html", idx->data);
      return;
    }
    std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (auto& [n, dir] : entries) {
      std::string shown = dir ? n + "/" : n;
      out += "<a href=\"" + listingHref(shown) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    out += "</pre>\n";
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // No explicit writeHeader: the connection's writer assumes 200 at the first write, or when it
    // finishes an answer that wrote nothing, as for HEAD.
    if (r.method != "HEAD") w.write(out);
  };
}

}  // namespace velqor::http
