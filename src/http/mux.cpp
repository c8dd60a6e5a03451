// The pattern router: "[METHOD ]/path" with {name}, {name...} and {$}; the
// most specific pattern wins; overlapping patterns of which neither is more
// specific are refused when registered.
#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "http/http.h"

namespace velqor::http {

namespace {

// One step of a path. A trailing slash in a pattern becomes a segment with an empty name and both
// flags set. A multi segment and the "/" of {$} end the parse, so they come last.
struct Segment {
  std::string s;  // literal (unescaped) or wildcard name; "/" for {$}
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;  // as registered
  std::string method;
  std::vector<Segment> segs;
  Handler h;
  // Safe on a parsed pattern: parsePattern either throws or pushes at least one segment, "/" alone
  // giving the unnamed multi.
  const Segment& last() const { return segs.back(); }
};

// How the set of requests matched by a first pattern relates to that of a second; Overlaps means
// they share some and each has others of its own.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as method and path. One disjoint part makes
// the whole disjoint, and opposite directions overlap: "/{x}/b" against "/a/{y}" is MoreGeneral,
// then MoreSpecific, so Overlaps.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    default:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
}

// Has to agree with methodMatches: a GET pattern also serves HEAD, so it counts as more general
// than a HEAD pattern for the same path.
Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;  // {x} never matches the final slash
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& a, const Pattern& b) {
  // Without a multi at the end a pattern matches just one number of segments, so different lengths
  // share no path.
  if (a.segs.size() != b.segs.size() && !a.last().multi && !b.last().multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; i++) {
    rel = combine(rel, compareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (a.segs.size() == b.segs.size()) return rel;
  // The multi of the shorter pattern takes in the extra segments of the longer one: "/a/" is more
  // general than "/a/b/c".
  if (a.segs.size() < b.segs.size() && a.last().multi) return combine(rel, Rel::MoreGeneral);
  if (b.segs.size() < a.segs.size() && b.last().multi) return combine(rel, Rel::MoreSpecific);
  // The longer pattern has the multi here, and even that needs more slashes than the shorter one
  // allows: "/a/b/" never meets "/a".
  return Rel::Disjoint;
}

Rel compare(const Pattern& a, const Pattern& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(a, b));
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Pattern parsePattern(std::string_view s) {
  // Always throws; the Pattern return type is there so that callers can write return fail(...).
  auto fail = [&](const std::string& why) -> Pattern {
    throw Error("http: invalid pattern " + str::quote(s) + ": " + why);
  };
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    // Several blanks may stand between method and path, since the rest is trimmed. Without any
    // blank the method stays empty, which matches every method.
    rest = str::trimSpace(rest.substr(sp));
    for (char c : p.method)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
        return fail("bad method");
  }
  if (rest.empty() || rest[0] != '/') return fail("the path must begin with \"/\" (hosts are not supported)");
  std::set<std::string> names;
  rest.remove_prefix(1);
  // Each turn takes one segment and the slash after it. "/a/{id}/" yields the literal a, the
  // wildcard id, and then, with rest empty, the unnamed multi.
  for (;;) {
    if (rest.empty()) {
      // A trailing slash: the subtree.
      p.segs.push_back({"", true, true});
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool lastSeg = slash == std::string_view::npos;
    if (seg.empty()) return fail("empty segment");
    if (seg.front() == '{') {
      // This also refuses a lone "{", so seg has at least two characters when the next line
      // subtracts 2.
      if (seg.back() != '}') return fail("a wildcard must be a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!lastSeg) return fail("{$} must be at the end");
        // {$} stands for the trailing slash before it: "/a/{$}" is a, "/".
        p.segs.push_back({"/", false, false});
        break;
      }
      bool multi = str::hasSuffix(name, "...");
      if (multi) {
        name.remove_suffix(3);
        if (!lastSeg) return fail("{" + std::string(name) + "...} must be at the end");
      }
      // "{...}" ends up here with an empty name and is refused.
      if (!validName(name)) return fail("bad wildcard name " + str::quote(name));
      if (!names.insert(std::string(name)).second) return fail("duplicate wildcard name " + str::quote(name));
      p.segs.push_back({std::string(name), true, multi});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return fail("a wildcard must be a whole segment");
      std::string lit;
      // Literals are kept unescaped because matchPath unescapes each request segment before
      // comparing: "/a%20b" is stored as "a b".
      if (!pathUnescape(seg, lit)) return fail("bad escape");
      p.segs.push_back({lit, false, false});
    }
    if (lastSeg) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// Matches an escaped, clean path; fills the wildcard values.
bool matchPath(const Pattern& p, std::string_view path, std::vector<std::pair<std::string, std::string>>& vals) {
  // The path is cut at its slashes while still escaped and each piece is unescaped afterwards, so
  // an escaped slash stays inside its segment: "/a/{id}" on "/a/x%2Fy" gives id the value "x/y".
  // On a false return vals may be partly filled.
  vals.clear();
  std::string_view rest = path;
  for (auto& seg : p.segs) {
    if (seg.multi) {
      // The slash is required, so "/a/" does not match "/a"; handler answers that case with a
      // redirect. The value starts after the slash: "/f/{p...}" gives "x/y" for "/f/x/y" and an
      // empty string for "/f/".
      if (rest.empty() || rest[0] != '/') return false;
      if (!seg.s.empty()) {
        std::string v;
        if (!pathUnescape(rest.substr(1), v)) return false;
        vals.emplace_back(seg.s, std::move(v));
      }
      return true;
    }
    if (rest.empty() || rest[0] != '/') return false;
    if (seg.s == "/" && !seg.wild) {
      if (rest != "/") return false;
      rest = {};
      continue;
    }
    auto next = rest.find('/', 1);
    std::string_view raw = rest.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    std::string v;
    if (!pathUnescape(raw, v)) return false;
    if (seg.wild) {
      // An empty value is no match, which keeps "/a/{x}" apart from "/a/{$}" as compareSegments
      // assumes.
      if (v.empty()) return false;
      vals.emplace_back(seg.s, std::move(v));
    } else if (v != seg.s) {
      return false;
    }
  }
  // Anything left over means the path has more segments than the pattern, as "/a/b" has for "/a".
  return rest.empty();
}

bool methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// Lexical cleaning that keeps a trailing slash.
std::string cleanKeepSlash(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string c = str::cleanPath(np);
  // The slash must survive because "/a" and "/a/" can select different patterns; the root is left
  // out so that it does not become "//".
  if (np.size() > 1 && np.back() == '/' && c != "/") c += '/';
  return c;
}

}  // namespace

struct ServeMux::Impl {
  // Owns the patterns; byFirst and wildFirst point into these heap objects, which stay put when
  // the vector grows.
  std::vector<std::unique_ptr<Pattern>> all;
  // Candidates by the first literal segment; patterns starting with a wildcard apart.
  std::map<std::string, std::vector<const Pattern*>, std::less<>> byFirst;
  std::vector<const Pattern*> wildFirst;

  const Pattern* match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>& vals) const {
    const Pattern* best = nullptr;
    std::vector<std::pair<std::string, std::string>> v;
    auto consider = [&](const std::vector<const Pattern*>& list) {
      for (auto* p : list) {
        if (!methodMatches(*p, method) || !matchPath(*p, path, v)) continue;
        // Two patterns that match the same request are ordered, since handle refuses equivalent
        // and overlapping ones, so the result does not depend on the order of registration. The
        // values are copied because the next matchPath call clears v.
        if (!best || compare(*p, *best) == Rel::MoreSpecific) {
          best = p;
          vals = v;
        }
      }
    };
    // For "/a/b" this is "a". With no second slash find gives npos, and substr cuts the huge
    // length to what is there. The root uses "/", the key under which "/{$}" is stored.
    std::string_view first = path.size() > 1 ? path.substr(1, path.find('/', 1) - 1) : std::string_view("/");
    std::string firstDec;
    if (!pathUnescape(first, firstDec)) firstDec = std::string(first);
    if (path == "/") firstDec = "/";
    if (auto it = byFirst.find(firstDec); it != byFirst.end()) consider(it->second);
    // Always tried as well, since a literal first segment may match and still fail further on.
    consider(wildFirst);
    return best;
  }

  // True when the pattern fits without a multi swallowing segments. "/a/" has two segments and
  // "/a/" as a path two slashes, so they fit; "/" has one segment and is no exact match for "/a/".
  static bool exactMatch(const Pattern* p, std::string_view path) {
    if (!p) return false;
    if (!p->last().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

ServeMux::ServeMux() : p_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::handle(std::string_view pattern, Handler h) {
  if (!h) throw Error("http: nil handler for " + str::quote(pattern));
  auto p = std::make_unique<Pattern>(parsePattern(pattern));
  p->h = std::move(h);
  // The new pattern is checked against all the others before anything is stored, so a conflict
  // throws with the mux unchanged.
  for (auto& q : p_->all) {
    Rel r = compare(*p, *q);
    if (r == Rel::Equivalent)
      throw PatternConflict("http: pattern " + str::quote(p->str) + " conflicts with pattern " + str::quote(q->str) +
                            ": both match the same requests");
    if (r == Rel::Overlaps)
      throw PatternConflict("http: pattern " + str::quote(p->str) + " conflicts with pattern " + str::quote(q->str) +
                            ": both match some requests, and neither is more specific than the other");
  }
  const Pattern* raw = p.get();
  p_->all.push_back(std::move(p));
  const Segment& f = raw->segs[0];
  if (f.wild || f.multi)
    p_->wildFirst.push_back(raw);
  else
    p_->byFirst[f.s].push_back(raw);
}

std::pair<Handler, std::string> ServeMux::handler(Request& r) const {
  std::string escaped = r.url.rawPath.empty() ? pathEscape(r.url.path) : r.url.rawPath;
  if (escaped.empty()) escaped = "/";
  std::string path = cleanKeepSlash(escaped);
  std::vector<std::pair<std::string, std::string>> vals;
  const Pattern* p = p_->match(r.method, path, vals);

  auto redirectTo = [&](std::string target) -> std::pair<Handler, std::string> {
    if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
    return {[target](ResponseWriter& w, Request& req) { redirect(w, req, target, 301); }, p ? p->str : ""};
  };
  // With "/" and "/a/" registered, a request for "/a" matches only "/"; adding the slash gives an
  // exact match, so the client is redirected to "/a/". Registering "/a" itself prevents this.
  // Coming before the cleaning redirect, it settles both corrections in one step.
  if (!Impl::exactMatch(p, path) && path.back() != '/') {
    std::vector<std::pair<std::string, std::string>> v2;
    const Pattern* p2 = p_->match(r.method, path + "/", v2);
    if (Impl::exactMatch(p2, path + "/")) return redirectTo(path + "/");
  }
  if (path != escaped) return redirectTo(path);
  if (!p) {
    // Another method for the same path: 405 with the allowed methods.
    std::set<std::string> allowed;
    for (auto& q : p_->all) {
      // A pattern without a method that matched this path would already have been found by match.
      if (q->method.empty()) continue;
      std::vector<std::pair<std::string, std::string>> v;
      if (matchPath(*q, path, v)) {
        allowed.insert(q->method);
        if (q->method == "GET") allowed.insert("HEAD");
      }
    }
    if (!allowed.empty()) {
      std::string allow;
      // The set yields sorted names without repeats: "POST /a" and "GET /a" give "GET, HEAD,
      // POST".
      for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      return {[allow](ResponseWriter& w, Request&) {
                w.header().set("Allow", allow);
                error(w, statusText(405), 405);
              },
              ""};
    }
    return {[](ResponseWriter& w, Request& req) { notFound(w, req); }, ""};
  }
  // Path values are set just when a registered handler is returned; redirects and errors leave the
  // request as it was.
  for (auto& [k, v] : vals) r.setPathValue(k, v);
  return {p->h, p->str};
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  if (r.url.path == "*" || r.url.rawPath == "*") {
    if (r.proto != "HTTP/1.0") w.header().set("Connection", "close");
    error(w, "", 400);
    return;
  }
  auto [h, pattern] = handler(r);
  h(w, r);
}

ServeMux::operator Handler() const {
  // The handler holds a plain pointer to this mux, which must outlive it.
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace velqor::http
