// Redirect targets: web::localTarget of the input, and web::backPath of a
// posted form (the input is the form body). A browser must resolve either
// to a path of the panel itself, never to another host.
#include <boost/url.hpp>
#include <string>

#include "http/http.h"
#include "http/httptest.h"
#include "input.h"
#include "web/core/server.h"

using namespace velqor;

namespace {

void local(const std::string& target, std::string_view input) {
  fuzz::check(!target.empty() && target[0] == '/' && !target.starts_with("//"), "not a local path", target);
  for (unsigned char c : target)
    fuzz::check(c > 0x20 && c < 0x7f && c != '\\', "a byte a browser may read otherwise", target);
  auto ref = boost::urls::parse_uri_reference(target);
  if (!ref) return;  // browsers are more lenient; the byte checks above cover them
  boost::urls::url dest;
  auto base = boost::urls::parse_uri("https://panel.example/sites/1/edit").value();
  fuzz::check(!!boost::urls::resolve(base, *ref, dest) && dest.host() == "panel.example" && dest.scheme() == "https",
              "a redirect that leaves the panel", std::string(input) + " -> " + target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto t = web::localTarget(std::string(in));
  local(t, in);
  fuzz::check(web::localTarget(t) == t, "cleaning a clean target changes it", t);

  auto r = http::test::newRequest("POST", "/domain", std::string(in));
  r->header.set("Content-Type", "application/x-www-form-urlencoded");
  auto back = web::backPath(*r);
  fuzz::check(!back.empty() && back[0] == '/' && !back.starts_with("//") && back.find('\\') == std::string::npos,
              "a back path that is not local", back);
  local(web::localTarget(back), in);
  return 0;
}
