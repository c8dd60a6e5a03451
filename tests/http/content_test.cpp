// Templates, static files with ranges, CSV.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "http/csv.h"
#include "http/http.h"
#include "http/httptest.h"
#include "http/templates.h"

namespace velqor::http {
namespace {

// Template sources below start with this prefix, except where a test needs a file that lacks it.
const std::string P = std::string(kAutoescapePragma);

TEST(Templates, EveryTemplateFileCarriesTheAutoescapePragma) {
  // The panel's own tree: a file without the pragma would go out unescaped.
  EXPECT_EQ(filesWithoutAutoescape(embed::templates()), std::vector<std::string>{});
  // And the check does catch one.
  std::string bad = "{{!define content}}{{X}}{{!end}}";
  // The bad file has a leading underscore, which shows that partials are checked as well as pages.
  embed::File files[] = {{"ok.html", P}, {"_bad.html", bad}};
  EXPECT_EQ(filesWithoutAutoescape(files), std::vector<std::string>{"_bad.html"});
}

TEST(Templates, PagesFromLayoutPageAndPartials) {
  // The layout is the entry point and pulls in "content", which the page defines. Names are shared
  // across the files: the page includes csrf from the layout and pager from the partial.
  std::string layout = P +
                       "{{!define layout}}\n<title>{{Title}}</title>{{>content}}{{!end}}\n"
                       "{{!define csrf}}<input name=\"_csrf\" value=\"{{CSRF}}\">{{!end}}";
  // A section repeats for each array element, appears once for an object, and is left out for
  // null, zero, an empty array or a missing key; its not_ twin then appears instead. Inside
  // {{#Tags}} the marker {{Tags}} stands for the current element, so ["a","b"] gives [a][b].
  std::string page = P +
                     "{{!define content}}<h1>{{Title}}</h1>{{#User}}<p>{{Name}}</p>{{/User}}{{#not_User}}guest{{/not_User}}"
                     "<ul>{{#Items}}<li><a href=\"{{Link}}\" title='{{Name}}'>{{Name}}</a>{{>csrf}}</li>{{/Items}}</ul>"
                     "{{#Tags}}[{{Tags}}]{{/Tags}}{{#Count}}n={{Count}}{{/Count}}{{#not_Count}}none{{/not_Count}}"
                     "{{#Ratio}}r={{Ratio}}{{/Ratio}}{{>pager}}{{!end}}";
  std::string partial = P + "{{!define pager}}{{#Pager}}p{{Page}}/{{Total}}{{/Pager}}{{!end}}";
  embed::File files[] = {{"layout.html", layout}, {"list.html", page}, {"_pager.html", partial}};
  auto t = Templates::fromTree(files);
  // Only list.html counts as a page; the layout and files with a leading underscore serve other
  // templates and cannot be asked for by name.
  EXPECT_TRUE(t->has("list"));
  EXPECT_FALSE(t->has("layout"));
  EXPECT_FALSE(t->has("_pager"));

  // CSRF sits at the top level but is used inside each item, so a lookup falls back to the outer
  // values. A key that no template mentions does no harm.
  nlohmann::json v = {{"Title", "<b>&"},
                      {"CSRF", "tok\""},
                      {"User", {{"Name", "O'Brien"}}},
                      {"Items", {{{"Name", "<x>"}, {"Link", "javascript:alert(1)"}}, {{"Name", "y"}, {"Link", "/y?a=1&b=2"}}}},
                      {"Tags", {"a", "b"}},
                      {"Count", 0},
                      {"Ratio", 1.5},
                      {"Pager", {{"Page", 2}, {"Total", 9}}},
                      {"Unused", "skipped"}};
  // "noner=1.5p2/9" is three results in a row: Count is 0 and gives "none", Ratio gives "r=1.5",
  // Pager gives "p2/9". The javascript: link is replaced by "#", while the ordinary one only has
  // its & escaped. The line break before <title> in the source does not reach the page.
  EXPECT_EQ(t->render("list", v),
            "<title>&lt;b&gt;&amp;</title><h1>&lt;b&gt;&amp;</h1><p>O&#39;Brien</p>"
            "<ul><li><a href=\"#\" title='&lt;x&gt;'>&lt;x&gt;</a><input name=\"_csrf\" value=\"tok&quot;\"></li>"
            "<li><a href=\"/y?a=1&amp;b=2\" title='y'>y</a><input name=\"_csrf\" value=\"tok&quot;\"></li></ul>"
            "[a][b]noner=1.5p2/9");
  // Missing values come out as empty text and do not raise an error; only an unknown page name
  // throws.
  EXPECT_EQ(t->render("list", {{"Count", 3}}), "<title></title><h1></h1>guest<ul></ul>n=3");
  EXPECT_EQ(t->render("list", {{"User", nullptr}, {"Tags", nlohmann::json::array()}}), "<title></title><h1></h1>guest<ul></ul>none");
  EXPECT_THROW(t->render("nope", v), Error);
}

// A page handed out in pieces is the page render() gives, in order; a long
// one comes in several, and a writer that refuses gets nothing more.
TEST(Templates, PagesGoOutInPieces) {
  std::string layout =
      P + "{{!define layout}}<h1>{{Title}}</h1>{{#Rows}}<p id=\"{{ID}}\">{{Name}}</p>{{/Rows}}{{!end}}";
  embed::File files[] = {{"layout.html", layout}, {"p.html", P}};
  auto t = Templates::fromTree(files);
  auto fill = [](int rows) {
    // Captures rows by value because the returned function runs after fill() has ended. Each call
    // of d.section("Rows") adds one more repetition, filled through the handle it returns.
    return [rows](Templates::Dict& d) {
      d.text("Title", "A & B");
      for (int i = 0; i < rows; ++i) {
        auto r = d.section("Rows");
        r.text("ID", "id-" + std::to_string(i));
        r.text("Name", "<" + std::string(100, 'n') + ">");
      }
    };
  };
  // Each name takes 108 bytes once < and > are escaped, so 5,000 rows make over 540,000 bytes and
  // must be split. The pages with 0 and 3 rows have to arrive in one piece.
  for (int rows : {0, 3, 5000}) {
    SCOPED_TRACE(rows);
    std::vector<std::string> pieces;
    t->render("p", fill(rows), [&](std::string_view s) {
      // Copies the text, since a string_view owns nothing and the pieces are joined only after
      // rendering ends.
      pieces.emplace_back(s);
      return true;
    });
    std::string whole;
    for (const auto& s : pieces) whole += s;
    EXPECT_EQ(whole, t->render("p", fill(rows)));
    if (rows == 5000)
      EXPECT_GT(pieces.size(), 1u);
    else
      EXPECT_EQ(pieces.size(), 1u);
    int calls = 0;
    // The comma operator counts the call and then returns false, which tells render to stop.
    t->render("p", fill(rows), [&](std::string_view) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
  }
  EXPECT_THROW(t->render("nope", fill(1), [](std::string_view) { return true; }), Error);
}

// {{X:x-token}} sends what {{X}} sends in a double-quoted attribute value:
// an id or token as it is, anything else escaped the same way.
TEST(Templates, TokenValuesGoOutAsEscapedOnes) {
  // Puts the same marker into a URL path, two id references and a value, so one page covers each
  // of these places in an attribute.
  auto page = [](const std::string& v) {
    return P + "{{!define layout}}<form action=\"/a/{{" + v + "}}/b\"><input id=\"pw-{{" + v +
           "}}\" aria-describedby=\"pw-{{" + v + "}}-error\" value=\"{{" + v + "}}\"></form>{{!end}}";
  };
  std::string plain = page("V"), token = page("V:x-token");
  embed::File files[] = {{"layout.html", plain}, {"p.html", P}};
  embed::File tokenFiles[] = {{"layout.html", token}, {"p.html", P}};
  auto a = Templates::fromTree(files), b = Templates::fromTree(tokenFiles);
  // The last three values have 16, 32 and 32 bytes, with the character to escape at the very end
  // or the very start. A scan that works in blocks must not miss either edge.
  for (const std::string v : {"6f1c8e0a-0000-4000-8000-000000000001", "Zm9v_YmFy-LTQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg",
                              "a", "", "tok\"en", "<b>&'x", "a b=c", "javascript:alert(1)", "\xc3\xa9t\xc3\xa9",
                              "0123456789abcde<", "0123456789abcdef0123456789abcde<", ">123456789abcdef0123456789abcdef"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(b->render("p", {{"V", v}}), a->render("p", {{"V", v}}));
  }
  // The loop only shows that both forms agree; this fixed text shows that what they agree on is
  // right.
  EXPECT_EQ(b->render("p", {{"V", "x-1"}}),
            "<form action=\"/a/x-1/b\"><input id=\"pw-x-1\" aria-describedby=\"pw-x-1-error\" value=\"x-1\"></form>");
}

TEST(Templates, BrokenTreesAreRefused) {
  struct {
    // words is a fragment of the expected message, so the rest of its wording may change. The
    // "defined twice" row spreads the two definitions over layout and page, which shows that
    // uniqueness holds across files.
    std::string name, layout, page, words;
  } cases[] = {
      {"no pragma", P + "{{!define layout}}{{>content}}{{!end}}", "{{!define content}}x{{!end}}", "must begin with"},
      {"missing template", P + "{{!define layout}}{{>content}}{{!end}}", P + "{{!define other}}x{{!end}}",
       "no template named \"content\""},
      {"text outside", P + "{{!define layout}}{{>content}}{{!end}}", P + "stray{{!define content}}x{{!end}}",
       "text outside"},
      {"defined twice", P + "{{!define layout}}{{>content}}{{!end}}{{!define content}}a{{!end}}",
       P + "{{!define content}}x{{!end}}", "defined twice"},
      {"self include", P + "{{!define layout}}{{>content}}{{!end}}", P + "{{!define content}}{{>content}}{{!end}}",
       "includes itself"},
      {"unclosed section", P + "{{!define layout}}{{>content}}{{!end}}", P + "{{!define content}}{{#A}}x{{!end}}",
       "does not parse"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    embed::File files[] = {{"layout.html", c.layout}, {"p.html", c.page}};
    try {
      Templates::fromTree(files);
      // Records the failure and goes on with the next row, where FAIL() would end the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
}

TEST(StaticFiles, TypesRangesAndListings) {
  static const std::string css = "body{color:red}";
  static const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The length is given because the first byte is zero: without it the string would be built as
  // empty.
  static const std::string ico = std::string("\x00\x00\x01\x00", 4) + "icon";
  static const embed::File files[] = {
      {"app.css", css}, {"favicon.ico", ico}, {"images/logo.png", png}, {"vendor/xterm/LICENSE", "MIT licence"},
      {"vendor/xterm/xterm.js", "x"}};
  ServeMux mux;
  // The prefix is removed before the lookup, so /static/app.css finds the entry "app.css". The GET
  // pattern also has to answer the HEAD row.
  mux.handle("GET /static/", stripPrefix("/static", fileServer(files)));
  struct {
    std::string method, target, range;
    int status;
    std::string type, body, contentRange;
  } cases[] = {
      {"GET", "/static/app.css", "", 200, "text/css; charset=utf-8", css, ""},
      {"HEAD", "/static/app.css", "", 200, "text/css; charset=utf-8", "", ""},
      {"GET", "/static/images/logo.png", "", 200, "image/png", png, ""},
      {"GET", "/static/favicon.ico", "", 200, "image/x-icon", ico, ""},
      {"GET", "/static/vendor/xterm/LICENSE", "", 200, "text/plain; charset=utf-8", "MIT licence", ""},
      {"GET", "/static/app.css", "bytes=0-3", 206, "text/css; charset=utf-8", "body", "bytes 0-3/15"},
      {"GET", "/static/app.css", "bytes=-4", 206, "text/css; charset=utf-8", "red}", "bytes 11-14/15"},
      {"GET", "/static/app.css", "bytes=11-99", 206, "text/css; charset=utf-8", "red}", "bytes 11-14/15"},
      {"GET", "/static/app.css", "bytes=15-", 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n",
       "bytes */15"},
      {"GET", "/static/app.css", "bytes=4-2", 416, "text/plain; charset=utf-8", "invalid range\n", ""},
      {"GET", "/static/app.css", "items=0-1", 416, "text/plain; charset=utf-8", "invalid range\n", ""},
      {"GET", "/static/vendor/", "", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n<a href=\"xterm/\">xterm/</a>\n</pre>\n",
       ""},
      {"GET", "/static/vendor", "", 301, "", "", ""},
      {"GET", "/static/app.css/", "", 301, "", "", ""},
      {"GET", "/static/missing.js", "", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.range);
    auto r = test::newRequest(c.method, c.target);
    // An empty range in the table means that no Range header is sent at all.
    if (!c.range.empty()) r->header.set("Range", c.range);
    test::ResponseRecorder w;
    mux.serve(w, *r);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.result().get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.result().get("Content-Range"), c.contentRange);
  }
  // Two ranges: one multipart/byteranges answer.
  auto r = test::newRequest("GET", "/static/app.css");
  r->header.set("Range", "bytes=0-3,11-14");
  test::ResponseRecorder w;
  mux.serve(w, *r);
  EXPECT_EQ(w.code, 206);
  auto ct = w.result().get("Content-Type");
  // rfind with position 0 matches only at the start, so it works as a prefix test. It is an ASSERT
  // because the boundary is cut out of this string next.
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  auto b = ct.substr(ct.find('=') + 1);
  // The boundary comes from the answer's own header, so the test does not depend on its value.
  // Each part repeats the content type and its own range, and the last delimiter ends in two
  // dashes.
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 0-3/15\r\nContent-Type: text/css; charset=utf-8\r\n\r\nbody\r\n--" + b +
                        "\r\nContent-Range: bytes 11-14/15\r\nContent-Type: text/css; charset=utf-8\r\n\r\nred}\r\n--" + b +
                        "--\r\n");
  // The length covers delimiters and part headers too, not only the 8 bytes of the two ranges.
  EXPECT_EQ(w.result().get("Content-Length"), std::to_string(w.body.size()));
}

TEST(CSV, QuotesAsRFC4180) {
  struct {
    // A field is quoted if it holds a comma, a quote or a line break, begins with white space (a
    // no-break space included), or is exactly \. as in the table. A trailing space alone needs no
    // quotes, and a quote inside a field is doubled.
    std::vector<std::string> record;
    std::string want;
  } cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"", ""}, ",\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
      {{" lead", "\ttab", "trail "}, "\" lead\",\"\ttab\",trail \n"},
      {{"\xC2\xA0nbsp"}, "\"\xC2\xA0nbsp\"\n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"'=SUM(A1)"}, "'=SUM(A1)\n"},
  };
  for (auto& c : cases) {
    // appendRecord adds to the string it is given, so each row starts with a fresh one.
    std::string out;
    csv::appendRecord(out, c.record);
    EXPECT_EQ(out, c.want);
  }
  std::string crlf;
  // The last argument selects CRLF line ends. It also applies inside quoted fields, where "a\nb"
  // becomes "a\r\nb".
  csv::appendRecord(crlf, {"a\nb", "c"}, ',', true);
  EXPECT_EQ(crlf, "\"a\r\nb\",c\r\n");
}

}  // namespace
}  // namespace velqor::http
