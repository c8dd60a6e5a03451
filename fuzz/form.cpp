// URL-encoded forms and query strings: the first line is the query, the
// rest the body of a POST. Values that parse cleanly survive encoding and
// parsing again unchanged.
#include <string>

#include "http/http.h"
#include "http/httptest.h"
#include "input.h"

using namespace velqor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto query = fuzz::take(in, '\n');

  http::Values v;
  if (http::parseQuery(in, v).empty()) {
    http::Values again;
    auto problem = http::parseQuery(v.encode(), again);
    fuzz::check(problem.empty(), "an encoded form does not parse", problem);
    fuzz::check(again.items() == v.items(), "values change through encoding", v.encode());
  }

  auto r = http::test::newRequest("POST", "/f?" + std::string(query), std::string(in));
  r->header.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  if (size % 3 == 0) r->setBodyLimit(static_cast<int64_t>(size / 2));
  bool ok = true;
  try {
    r->parseForm();
  } catch (const Error&) {
    ok = false;
  }
  // Body values come first, query values after them.
  for (auto& [k, vals] : r->postForm.items()) {
    auto all = r->form.list(k);
    fuzz::check(all && all->size() >= vals.size() && std::equal(vals.begin(), vals.end(), all->begin()),
                "a body value is missing from the form", k);
  }
  if (ok) {
    http::Values q;
    fuzz::check(http::parseQuery(query, q).empty(), "a form with a bad query was accepted", query);
  }
  return 0;
}
