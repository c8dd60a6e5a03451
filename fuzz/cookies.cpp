// Cookies of a request (each input line one Cookie header) and the flash
// message cookie. A parsed cookie written back as Set-Cookie reads the same;
// a flash message the panel sets is the one it takes.
#include <string>

#include "base/log.h"
#include "http/http.h"
#include "http/httptest.h"
#include "input.h"
#include "web/core/page.h"

using namespace velqor;

namespace {

web::Server& panel() {
  static log::Logger quiet([](std::string_view) {});
  static auto s = web::New(nullptr, nullptr, nullptr, quiet, web::Config{});
  return *s;
}

bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto r = http::test::newRequest("GET", "/");
  for (auto line : fuzz::split(in, '\n')) r->header.add("Cookie", line);

  for (auto& c : r->cookies()) {
    fuzz::check(!c.name.empty() && std::all_of(c.name.begin(), c.name.end(), [](char ch) { return tokenChar(ch); }),
                "a cookie name that is not a token", c.name);
    auto set = c.string();
    fuzz::check(!set.empty(), "a parsed cookie cannot be written", c.name);
    auto back = http::test::newRequest("GET", "/");
    back->header.add("Cookie", set);
    auto again = back->cookies();
    fuzz::check(again.size() == 1 && again[0].name == c.name && again[0].value == c.value,
                "a cookie changes through Set-Cookie", set);
  }

  // Whatever the request holds, a flash message is sound or absent, and
  // the cookie is deleted once it was there.
  {
    http::test::ResponseRecorder w;
    auto f = web::takeFlash(w, *r);
    if (f) fuzz::check((f->Kind == "ok" || f->Kind == "error") && f->Text.size() <= 500, "a bad flash message");
    if (r->cookie("velqor_flash"))
      fuzz::check(w.result().get("Set-Cookie").find("velqor_flash=;") == 0, "the flash cookie is not deleted");
  }

  // The input as a message: what is set is what is taken.
  std::string text(in.substr(0, 500));
  for (auto kind : {"ok", "error"}) {
    http::test::ResponseRecorder set;
    web::Page(panel(), set, *r).setFlash(kind, text);
    auto cookie = set.result().get("Set-Cookie");
    auto next = http::test::newRequest("GET", "/");
    next->header.add("Cookie", cookie.substr(0, cookie.find(';')));
    http::test::ResponseRecorder w;
    auto f = web::takeFlash(w, *next);
    fuzz::check(f && f->Kind == kind && f->Text == text, "a flash message is lost", text);
  }
  return 0;
}
