// Forms, cookies, redirects and multipart bodies, in process.
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/httptest.h"

namespace velqor::http {
namespace {

TEST(Forms, QueryAndBodyValues) {
  struct {
    std::string query, body, key;
    std::string want;
    // Says whether parseForm must throw. want is checked in either case, because the pairs that
    // could be read stay available after the error.
    bool fails;
  } cases[] = {
      {"a=1&a=2", "", "a", "1", false},
      {"q=a+b%21", "", "q", "a b!", false},
      {"x=1", "x=body", "x", "body", false},  // body values come first
      {"", "name=%E2%9C%93&e=", "name", "\xE2\x9C\x93", false},
      {"", "k", "k", "", false},
      {"a=%zz&b=2", "", "b", "2", true},     // the good pair survives, the error is reported
      {"", "a=1;b=2", "a", "", true},        // semicolons are refused
      {"", "a=%4", "a", "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query + " | " + c.body);
    auto r = test::newRequest("POST", "/f?" + c.query, c.body);
    r->header.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    if (c.fails)
      EXPECT_THROW(r->parseForm(), Error);
    else
      EXPECT_NO_THROW(r->parseForm());
    EXPECT_EQ(r->formValue(c.key), c.want);
  }
  // Only POST, PUT and PATCH read a body, and only a URL-encoded one.
  auto get = test::newRequest("GET", "/f?a=q", "a=body");
  // The method alone decides here: the content type is right, yet the query value is returned and
  // the body ignored.
  get->header.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(get->formValue("a"), "q");
  auto other = test::newRequest("POST", "/f", "a=body");
  other->header.set("Content-Type", "text/plain");
  EXPECT_EQ(other->formValue("a"), "");
  // Looking up a form value must not use up a body of another type, so a handler can still read it
  // whole.
  EXPECT_EQ(other->readAll(), "a=body");
}

TEST(Forms, BodyLimitFailsTheForm) {
  // The body has 2 + 100 = 102 bytes, well over the limit of 50 set before anything is read.
  auto r = test::newRequest("POST", "/f", "a=" + std::string(100, 'x'));
  r->header.set("Content-Type", "application/x-www-form-urlencoded");
  r->setBodyLimit(50);
  try {
    r->parseForm();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrBodyTooLarge));
  }
  // The flag outlasts the exception, so code that runs after the catch can still tell this failure
  // from a malformed form.
  EXPECT_TRUE(r->bodyTooLarge());
  // Exactly at the limit is fine.
  auto ok = test::newRequest("POST", "/f", std::string(50, 'y'));
  ok->setBodyLimit(50);
  EXPECT_EQ(ok->readAll().size(), 50u);
}

TEST(Cookies, ReadAndWrite) {
  auto r = test::newRequest("GET", "/");
  // The first of two cookies with the same name wins, and quotes around a value are removed. The
  // pair with a space in its name sits between good ones and must not spoil them; the second
  // header line is read as well.
  r->header.add("Cookie", "velqor_session=abc; theme=\"dark\"; bad name=1; velqor_session=second");
  r->header.add("Cookie", "x=1");
  EXPECT_EQ(r->cookie("velqor_session")->value, "abc");
  EXPECT_EQ(r->cookie("theme")->value, "dark");
  EXPECT_EQ(r->cookie("x")->value, "1");
  EXPECT_FALSE(r->cookie("missing"));

  // A negative maxAge is written as Max-Age=0, which deletes the cookie, while an unset one leaves
  // the attribute out. In a value, the semicolon and the quote are dropped and a space causes
  // quoting: a b;c" becomes "a bc". A name that is not valid gives an empty string.
  struct {
    Cookie c;
    std::string want;
  } cases[] = {
      {{.name = "velqor_flash", .value = "b2t8SGk", .path = "/", .maxAge = 60, .httpOnly = true, .sameSite = SameSite::Lax},
       "velqor_flash=b2t8SGk; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"},
      {{.name = "velqor_flash", .value = "", .path = "/", .maxAge = -1}, "velqor_flash=; Path=/; Max-Age=0"},
      {{.name = "s", .value = "a b;c\"", .secure = true}, "s=\"a bc\"; Secure"},
      {{.name = "bad name", .value = "x"}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(c.c.string(), c.want);

  test::ResponseRecorder w;
  // Each cookie needs its own Set-Cookie line, so the second call must add to the first and not
  // replace it.
  setCookie(w, {.name = "a", .value = "1"});
  setCookie(w, {.name = "b", .value = "2"});
  EXPECT_EQ(w.header().values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Answers, RedirectAndError) {
  // A relative target starts from the directory of the request path: /a/b with ../c/./d/ goes from
  // /a/ up to / and gives /c/d/, keeping the last slash. Targets that begin with a scheme or two
  // slashes pass unchanged. A path is reduced to single slashes, so /.//evil.example does not turn
  // into a host name.
  struct {
    std::string path, target, location;
  } cases[] = {
      {"/sites/new", "/sites?page=2", "/sites?page=2"},
      {"/sites/new", "edit", "/sites/edit"},
      {"/a/b", "../c/./d/", "/c/d/"},
      {"/x", "https://example.org/y", "https://example.org/y"},
      {"/x", "//evil.example/", "//evil.example/"},
      {"/x", "/.//evil.example", "/evil.example"},
      {"/x", "/a//b/../c", "/a/c"},
      {"/x", "/caf\xC3\xA9?q=\xC3\xA9", "/caf%C3%A9?q=%C3%A9"},
  };
  for (auto& c : cases) {
    auto r = test::newRequest("POST", c.path);
    test::ResponseRecorder w;
    redirect(w, *r, c.target, 303);
    EXPECT_EQ(w.code, 303);
    EXPECT_EQ(w.result().get("Location"), c.location);
    EXPECT_EQ(w.body, "");
  }
  test::ResponseRecorder w;
  // A length left over from an abandoned answer would be wrong for the 12 bytes of the error text,
  // so error() has to remove it.
  w.header().set("Content-Length", "99");
  error(w, "bad request", 400);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "bad request\n");
  EXPECT_EQ(w.result().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.result().has("Content-Length"));
}

// A reader that hands out the body in the pieces given.
struct Pieces : Reader {
  std::vector<std::string> parts;
  // i is the current piece and off the number of its bytes already handed out.
  size_t i = 0, off = 0;
  // Returning 0 means the end of the body, so used-up and empty pieces are skipped first. One call
  // never crosses from one piece into the next, which makes each split visible to the parser as a
  // short read.
  size_t read(char* buf, size_t n) override {
    while (i < parts.size() && off == parts[i].size()) i++, off = 0;
    if (i == parts.size()) return 0;
    size_t m = std::min(n, parts[i].size() - off);
    std::copy_n(parts[i].data() + off, m, buf);
    off += m;
    return m;
  }
};

std::string readParts(Reader& body, const std::string& boundary) {
  MultipartReader mr(body, boundary);
  std::string out;
  // Each part is read to its end before the next one is requested; a null pointer ends the loop.
  while (Part* p = mr.nextPart()) {
    out += "[" + p->formName() + "|" + p->fileName() + "|" + p->header.get("Content-Type") + "]";
    // Read in small steps so that every read size meets every split.
    char buf[7];
    for (size_t n; (n = p->read(buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  return out;
}

TEST(Multipart, SplitAtEveryByteGivesTheSameParts) {
  const std::string b = "XyZ";
  // Bodies that hold text resembling the delimiter.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"overwrite\"\r\n\r\n"
      "1\r\n--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line\r\n--XyZa not a boundary\r\n-\r\n--X\r\n\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"f2\"; filename*=UTF-8''%E2%9C%93.txt\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  // The line break before a delimiter belongs to the delimiter, so the file part ends after
  // "--X\r\n" and the last part is empty. "--XyZ  " with trailing spaces still counts as a
  // delimiter, but "--XyZa" does not. The directory is cut from the first file name, and the
  // filename* form is decoded.
  const std::string want =
      "[overwrite||]1"
      "[file|a b.txt|text/plain]line\r\n--XyZa not a boundary\r\n-\r\n--X\r\n"
      "[f2|\xE2\x9C\x93.txt|]";
  // Both ends are included, so the first and last rounds also hand the reader an empty piece.
  for (size_t cut = 0; cut <= body.size(); cut++) {
    Pieces p;
    p.parts = {body.substr(0, cut), body.substr(cut)};
    ASSERT_EQ(readParts(p, b), want) << "cut at " << cut;
  }
  Pieces bytes;
  // One byte per piece is the hardest split: no delimiter or header arrives whole in a single
  // read.
  for (char c : body) bytes.parts.emplace_back(1, c);
  EXPECT_EQ(readParts(bytes, b), want);
}

TEST(Multipart, BrokenBodiesFail) {
  struct {
    std::string name, body;
  } cases[] = {
      {"no boundary at all", "just text"},
      {"no final boundary", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"header without colon", "--B\r\nbroken header\r\n\r\nx\r\n--B--\r\n"},
      {"body ends in the headers", "--B\r\nContent-Disposition: form-data"},
      {"part header too large", "--B\r\nX: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--B--"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces p;
    p.parts = {c.body};
    // The error may come from nextPart or from reading a part, so the whole loop is under the
    // check. Without a final boundary, for example, "value" has already begun when the body runs
    // out.
    EXPECT_THROW(readParts(p, "B"), Error);
  }
  // A body with no parts is not broken.
  Pieces empty;
  empty.parts = {"--B--\r\n"};
  EXPECT_EQ(readParts(empty, "B"), "");
}

TEST(Multipart, RequestRefusesOtherBodies) {
  auto r = test::newRequest("POST", "/u", "x");
  r->header.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_THROW(r->multipartReader(), Error);
  auto nb = test::newRequest("POST", "/u", "x");
  // The type is right here but the boundary parameter is absent, and without it the parts cannot
  // be told apart.
  nb->header.set("Content-Type", "multipart/form-data");
  EXPECT_THROW(nb->multipartReader(), Error);
  // The empty line directly after the delimiter means a part with no headers at all, which is
  // allowed.
  auto ok = test::newRequest("POST", "/u", "--q\r\n\r\nv\r\n--q--\r\n");
  ok->header.set("Content-Type", "multipart/form-data; boundary=q");
  auto* part = ok->multipartReader().nextPart();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->readAll(), "v");
}

}  // namespace
}  // namespace velqor::http
