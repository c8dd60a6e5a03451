// Header fields, query values, percent-encoding and cookies.
#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "http/http.h"

namespace velqor::http {

// ---- Header ----

std::string Header::get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (str::equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (str::equalFold(k, name)) out.push_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  for (auto& f : fields_)
    if (str::equalFold(f.first, name)) return true;
  return false;
}

void Header::set(std::string_view name, std::string_view value) {
  // Removing first means that a replaced field moves to the end of the order.
  del(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  // A line break in a value would split the header: it becomes a blank.
  std::string v(value);
  for (auto& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  fields_.emplace_back(std::string(name), std::move(v));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return str::equalFold(f.first, name); });
}

// ---- Values ----

namespace {
// Binary search, which relies on the list being sorted by key. The result is the first key not
// below the one sought, so it may be the end or a different key; callers must compare before using
// it.
auto findKey(auto& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key, [](const auto& item, std::string_view k) { return item.first < k; });
}
}  // namespace

std::string Values::get(std::string_view key) const {
  auto l = list(key);
  return l && !l->empty() ? (*l)[0] : std::string();
}

// The pointer leads into the stored list: do not hold it across a set, add or del, which may move
// or remove the entry.
const std::vector<std::string>* Values::list(std::string_view key) const {
  auto it = findKey(v_, key);
  return it != v_.end() && it->first == key ? &it->second : nullptr;
}

void Values::set(std::string_view key, std::string_view value) {
  del(key);
  add(key, value);
}

void Values::add(std::string_view key, std::string_view value) {
  auto it = findKey(v_, key);
  // Inserting at the place the search found keeps the keys sorted. The new list is empty only
  // until the next line, so a key that is present has at least one value.
  if (it == v_.end() || it->first != key) it = v_.insert(it, {std::string(key), {}});
  it->second.emplace_back(value);
}

void Values::del(std::string_view key) {
  auto it = findKey(v_, key);
  if (it != v_.end() && it->first == key) v_.erase(it);
}

// A key with several values is repeated in the order they were added: a holding 1 and 2 gives
// "a=1&a=2".
std::string Values::encode() const {
  std::string out;
  for (auto& [k, vs] : v_)
    for (auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k);
      out += '=';
      out += queryEscape(v);
    }
  return out;
}

// ---- escaping ----

namespace {
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass from left to right, and decoded bytes are not looked at again: "%2541" gives "%41", not
// "A". On false, out holds what was decoded before the bad escape and must not be used.
bool unescape(std::string_view s, std::string& out, bool query) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "ab%4" the '%' is at 2, and 2 + 2 reaches the size of 4, so it
      // is refused.
      if (i + 2 >= s.size()) return false;
      int a = unhex(s[i + 1]), b = unhex(s[i + 2]);
      if (a < 0 || b < 0) return false;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

const char* kHex = "0123456789ABCDEF";
}  // namespace

bool queryUnescape(std::string_view s, std::string& out) { return unescape(s, out, true); }
bool pathUnescape(std::string_view s, std::string& out) { return unescape(s, out, false); }

std::string queryEscape(std::string_view s) { return str::queryEscape(s); }

std::string pathEscape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because c >> 4 is an index below; a negative char would read
  // outside kHex. A '/' is not in the kept set and becomes %2F, so the result stays one segment.
  for (unsigned char c : s) {
    // The sub-delimiters and ':' '@' may stay in a path segment.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
        c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so escaped separators remain data: "a=1%262&b" gives a
// the value "1&2" and b an empty one. A bad pair does not stop the rest from being read.
std::string parseQuery(std::string_view query, Values& out) {
  std::string problem;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only a raw ';' is refused; "%3B" passes and decodes to one.
    if (pair.find(';') != std::string_view::npos) {
      if (problem.empty()) problem = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), key) ||
        (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value))) {
      if (problem.empty()) problem = "invalid URL escape in " + str::quote(pair);
      continue;
    }
    out.add(key, value);
  }
  return problem;
}

Values URL::query() const {
  // Parsed anew on every call, so keep the result when several keys are needed.
  Values v;
  parseQuery(rawQuery, v);
  return v;
}

std::string URL::requestURI() const {
  std::string out = rawPath.empty() ? pathEscape(path) : rawPath;
  if (out.empty()) out = "/";
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

// ---- cookies ----

namespace {
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Filters first and then decides on quotes: the value a b;c loses its ';' and comes out as "a bc"
// in quotes. A value with nothing left is written empty and unquoted.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (validCookieValueByte(c)) out += static_cast<char>(c);
  if (out.empty()) return out;
  if (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',' ||
      out.find_first_of(" ,") != std::string::npos)
    return "\"" + out + "\"";
  return out;
}

// Without the ';' a path or domain cannot begin another attribute: "/x; Secure" becomes "/x
// Secure".
std::string sanitizeAttr(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  return out;
}
}  // namespace

std::string Cookie::string() const {
  // The name is refused as a whole rather than filtered like the value, since dropping bytes from
  // it would set a different cookie.
  if (!validCookieName(name)) return {};
  std::string out = name + "=" + sanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + sanitizeAttr(path);
  if (!domain.empty()) out += "; Domain=" + sanitizeAttr(domain);
  if (expires) {
    std::time_t t = std::chrono::system_clock::to_time_t(*expires);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // %a and %b follow the process locale; the English names this format calls for come with the
    // "C" locale.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    out += "; Expires=";
    out += buf;
  }
  if (maxAge > 0) out += "; Max-Age=" + std::to_string(maxAge);
  if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    // Writes no attribute, which leaves the choice to the browser.
    case SameSite::Default: break;
  }
  return out;
}

// Reads every Cookie line in order and keeps duplicates. A pair without '=', with a bad name or
// with a bad value is skipped alone and the others still count.
std::vector<Cookie> Request::cookies() const {
  std::vector<Cookie> out;
  for (auto& line : header.values("Cookie")) {
    for (auto part : str::split(line, ";")) {
      part = str::trimSpace(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      auto n = str::trimSpace(part.substr(0, eq));
      // Only the name is trimmed here, so a blank right after '=' stays part of the value.
      auto v = part.substr(eq + 1);
      if (!validCookieName(n)) continue;
      // Takes off one pair of quotes, as Cookie::string puts around values with a blank or comma.
      // This must come before the byte test, which refuses a quote.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = std::all_of(v.begin(), v.end(), [](char c) {
        return validCookieValueByte(static_cast<unsigned char>(c)) || c == ' ' || c == ',';
      });
      if (!ok) continue;
      Cookie c;
      c.name = std::string(n);
      c.value = std::string(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> Request::cookie(std::string_view name) const {
  // Cookie names are compared exactly, unlike header names, which ignore case. The header is
  // parsed again on each call.
  for (auto& c : cookies())
    if (c.name == name) return c;
  return std::nullopt;
}

}  // namespace velqor::http
