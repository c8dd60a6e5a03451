// The router: patterns given by the input are registered (refusals are
// fine), then requests are routed. The routing must not depend on the order
// of registration: the accepted patterns registered in reverse order give
// the same answer to every request.
#include <algorithm>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/httptest.h"
#include "input.h"

using namespace velqor;

namespace {

const char* kBase[] = {
    "GET /{$}", "GET /login", "POST /login", "GET /static/", "GET /sites", "GET /sites/{id}",
    "POST /sites/{id}/delete", "GET /files/{path...}", "/api/v1/", "GET /users/{id}/edit",
};

struct Mux {
  http::ServeMux mux;
  std::vector<std::string> accepted;

  bool add(const std::string& pattern) {
    try {
      mux.handle(pattern, [pattern](http::ResponseWriter& w, http::Request& r) {
        std::string out = pattern;
        for (auto name : {"id", "path", "a", "b", "rest"}) out += "|" + r.pathValue(name);
        w.write(out);
      });
    } catch (const Error&) {
      return false;
    }
    accepted.push_back(pattern);
    return true;
  }
};

std::string route(const Mux& m, const std::string& method, std::string_view target) {
  auto r = http::test::newRequest(method, target);
  http::test::ResponseRecorder w;
  m.mux.serve(w, *r);
  if (w.code == 301) {
    auto loc = w.result().get("Location");
    auto path = loc.substr(0, loc.find('?'));
    fuzz::check(path.starts_with("/") && !path.starts_with("//") && path.find('\\') == std::string::npos,
                "a clean-path redirect that is not local", loc);
  }
  return std::to_string(w.code) + " " + w.result().get("Location") + " " + w.result().get("Allow") + " " + w.body;
}

// Targets as the server accepts them: an absolute path with valid escapes.
bool usable(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  std::string path;
  return http::pathUnescape(target.substr(0, target.find('?')), path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  Mux fwd;
  for (auto p : kBase) fwd.add(p);
  // Patterns up to the first empty line, then "METHOD target" lines.
  for (;;) {
    auto line = fuzz::take(in, '\n');
    if (line.empty()) break;
    fwd.add(std::string(line));
  }
  Mux rev;
  for (auto it = fwd.accepted.rbegin(); it != fwd.accepted.rend(); ++it)
    fuzz::check(rev.add(*it), "an accepted pattern is refused in the reverse order", *it);

  for (auto line : fuzz::split(in, '\n')) {
    auto sp = line.find(' ');
    std::string method(sp == std::string_view::npos ? "GET" : line.substr(0, sp));
    auto target = sp == std::string_view::npos ? line : line.substr(sp + 1);
    if (!usable(target)) continue;
    auto a = route(fwd, method, target);
    auto b = route(rev, method, target);
    fuzz::check(a == b, "the answer depends on the order of registration", a + " <> " + b);
  }
  return 0;
}
