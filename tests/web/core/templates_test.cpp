/*
 * Checks the embedded templates in two ways: some tests scan their source text with regular
 * expressions for rules each file must keep, the others render the layout or the pager partials
 * and look for exact pieces of HTML. The layout tests start from adminView(), a JSON value that
 * render() copies into the layout's own structs, so a test changes a few keys and renders again.
 * Three scans also require that they found something, because a pattern that matches nothing would
 * otherwise pass.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/embed.h"
#include "base/strings.h"
#include "http/templates.h"
#include "web/core/layout.h"
#include "web/core/nav.h"
#include "web/core/paging.h"

using namespace velqor;
using namespace velqor::web;
using nlohmann::json;

namespace {

// A key that is missing gives an empty string, so a test may name only the fields it needs. A key
// that is present must hold a string: value() throws on null.
store::User userOf(const json& j) {
  store::User u;
  u.Username = j.value("Username", "");
  u.Email = j.value("Email", "");
  u.FullName = j.value("FullName", "");
  u.Role = j.value("Role", "");
  u.PackageName = j.value("PackageName", "");
  u.Theme = j.value("Theme", "");
  return u;
}

// A missing key, null and a value of another type all give "". contains() has to come first, since
// reading a missing key of a const json is undefined.
std::string text(const json& j, const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; }

// Renders the layout around the given page with the view (the layout's
// values written as JSON for the tables below), as the renderer does.
std::string render(const std::string& page, json view) {
  // Static, so the template tree is loaded on the first call and shared by the later renders.
  static auto pages = http::Templates::fromTree(embed::templates());
  // The view below gets plain pointers to these locals and to domains, so they have to live until
  // the page is rendered.
  std::optional<store::User> user, real;
  // view is a copy and not const: operator[] then adds a missing key as null, which fails
  // is_object() and reads as absent. That is how the signed-out view can leave out Real, Domains
  // and Update.
  if (view["User"].is_object()) user = userOf(view["User"]);
  if (view["Real"].is_object()) real = userOf(view["Real"]);
  std::vector<std::string> domains;
  if (view["Domains"].is_array()) domains = view["Domains"].get<std::vector<std::string>>();
  const std::string title = text(view, "Title"), csrf = text(view, "CSRF"), path = text(view, "Path"),
                    login = text(view, "LoginPath"), version = text(view, "Version"), server = text(view, "Server"),
                    theme = text(view, "Theme"), domain = text(view, "Domain");
  layoutView v;
  v.Title = title;
  v.User = user ? &*user : nullptr;
  v.Real = real ? &*real : nullptr;
  v.CSRF = csrf;
  v.Path = path;
  v.LoginPath = login;
  v.Version = version;
  v.Server = server;
  v.Theme = theme;
  // Set even when the view has no domains: the list is then empty, not null.
  v.Domains = &domains;
  v.Domain = domain;
  if (view["Flash"].is_object()) v.Flash = flash{view["Flash"]["Kind"], view["Flash"]["Text"]};
  if (view["Update"].is_object()) v.Update = updateNotice{view["Update"]["Current"], view["Update"]["Latest"]};
  v.MinPassword = view.value("MinPassword", 0);
  return pages->render(page, [&](http::Templates::Dict& d) { fillLayout(d, v, view["Data"]); });
}

// The values are picked to show mistakes. The user name, token, flash and path hold markup or
// quotes that must come out escaped, and the user's own Theme (light) differs from the view's
// (dark), so the test can tell which one the layout follows. Two domains are enough to get a
// picker.
json adminView() {
  return {{"Title", "New user"},
          {"Data", "x"},
          {"User",
           {{"Username", "<b>ada</b>"}, {"Email", "ada@example.com"}, {"FullName", "Ada Lovelace"}, {"Role", "admin"},
            {"PackageName", ""}, {"Theme", "light"}}},
          {"Real", nullptr},
          {"Impersonating", false},
          {"CSRF", "tok\"en"},
          {"Flash", {{"Kind", "error"}, {"Text", "<i>no</i> | really"}}},
          {"Path", "/users/new\"><x"},
          {"LoginPath", "/login"},
          {"Update", {{"Current", "v0.1.12"}, {"Latest", "v0.2.0"}}},
          {"Domains", {"a.example", "b.example"}},
          {"Domain", "b.example"},
          {"Version", "v0.1.12"},
          {"Server", "host1.example"},
          {"MinPassword", 12},
          {"Theme", "dark"}};
}

// A plain byte search: case, spaces and line breaks of the expected piece must be exactly those of
// the rendered page.
bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

}  // namespace

// The first assertion matters because the loop over an empty list would pass without checking a
// thing.
TEST(Templates, EveryFileEscapes) {
  // A template without the pragma is not escaped at all.
  ASSERT_FALSE(embed::templates().empty());
  for (const auto& f : embed::templates()) {
    SCOPED_TRACE(std::string(f.path));
    EXPECT_TRUE(f.data.starts_with("{{%AUTOESCAPE context=\"HTML\"}}\n"));
    // The Content-Security-Policy allows no inline script or style.
    EXPECT_FALSE(RE2::PartialMatch(f.data, R"((?i)<script(\s[^>]*)?>\s*[^<\s])")) << "inline script";
    // Taken over the whole file: an empty script element has no text for the check above to catch,
    // and fails here when no script tag of the file has a src.
    EXPECT_FALSE(RE2::PartialMatch(f.data, R"((?i)<script(?:\s[^>]*)?>)") &&
                 !RE2::PartialMatch(f.data, R"((?i)<script\s[^>]*src=)"))
        << "script without src";
    // The space before style and on... limits the match to whole attribute names, so an attribute
    // such as data-style= is not taken for style=.
    EXPECT_FALSE(RE2::PartialMatch(f.data, R"((?i)<style|\sstyle\s*=|\son[a-z]+\s*=)")) << "inline style or handler";
  }
}

// {{X:x-token}} skips the escaping for ids and tokens and escapes any other
// value as an attribute value is escaped: every use must sit inside a
// double-quoted attribute value that is neither a script, a style nor the
// start of a URL.
TEST(Templates, TokenValuesOnlyInQuotedAttributes) {
  // Set when the scan meets the marker in _csrf.html, a use known to exist, which shows at the end
  // that the search string still matches.
  bool csrf = false;
  for (const auto& f : embed::templates()) {
    const std::string_view t = f.data;
    for (size_t at = t.find(":x-token}}"); at != std::string_view::npos; at = t.find(":x-token}}", at + 1)) {
      csrf = csrf || f.path == "_csrf.html";
      // at points to the end part of the marker, so the opening braces are searched backwards. For
      // value="{{CSRF:x-token}}" the text before the marker then ends in value=" with the quote
      // still open.
      const size_t marker = t.rfind("{{", at);
      const std::string before(t.substr(0, marker));
      // The nearest < before the marker. If a > follows it, that tag is already closed and the
      // marker stands in text.
      const size_t tag = before.rfind('<');
      SCOPED_TRACE(std::string(f.path) + ": " + std::string(t.substr(marker, at + 10 - marker)));
      ASSERT_NE(tag, std::string::npos);
      const std::string inTag = before.substr(tag);
      EXPECT_EQ(inTag.find('>'), std::string::npos) << "outside a tag";
      // An odd count means a quote is still open: <input name="_csrf" value=" has three.
      EXPECT_EQ(std::count(inTag.begin(), inTag.end(), '"') % 2, 1) << "outside a double-quoted value";
      std::string attr, head;
      // Anchored at the end, so it takes the attribute whose value is still open. For
      // id="pw-{{ID:x-token}}" attr is id and head is pw-, the part of the value before the
      // marker.
      ASSERT_TRUE(RE2::PartialMatch(inTag, R"re(\s([A-Za-z-]+)="([^"]*)$)re", &attr, &head));
      EXPECT_FALSE(RE2::FullMatch(attr, "(?i)on.*|style")) << attr;
      // Within a URL a marker may follow a fixed beginning such as /sites/. At the start its value
      // could choose the scheme, and attribute escaping does not prevent that.
      const bool url = RE2::FullMatch(attr, "(?i)href|src|action|formaction|poster|srcset");
      EXPECT_FALSE(url && head.empty()) << "at a URL's start";
    }
  }
  EXPECT_TRUE(csrf) << "the form token's partial";
}

// The text of an element's content: tags dropped, spaces squeezed.
static std::string plainText(std::string html) {
  // Tags are replaced by nothing, not by a space, so a word split by markup stays one word.
  // Template markers are no tags and stay in the text.
  RE2::GlobalReplace(&html, R"(<[^>]*>)", "");
  RE2::GlobalReplace(&html, R"(\s+)", " ");
  return std::string(str::trimSpace(html));
}

TEST(Templates, EveryListCellNamesItsColumn) {
  // The one table pattern of the lists: on a phone the rows stack and each
  // cell shows its column's name, taken from data-label; a header is never
  // empty (an actions column names itself to screen readers).
  int tables = 0;
  for (const auto& f : embed::templates()) {
    re2::StringPiece in(f.data.data(), f.data.size());
    std::string table;
    // (?s) lets the dot cross line breaks, and the lazy match ends at the first closing tag, so
    // two tables in one file are taken one by one.
    while (RE2::FindAndConsume(&in, R"((?s)(<table.*?</table>))", &table)) {
      ++tables;
      SCOPED_TRACE(std::string(f.path));
      std::vector<std::string> heads;
      re2::StringPiece t(table);
      std::string th;
      // This also matches <thead>, and the first capture may then begin with <tr><th>. plainText
      // drops those tags, so the first heading still comes out right.
      while (RE2::FindAndConsume(&t, R"((?s)<th[^>]*>(.*?)</th>)", &th)) {
        heads.push_back(plainText(th));
        EXPECT_FALSE(heads.back().empty()) << "an empty column header";
      }
      ASSERT_FALSE(heads.empty()) << "a table without headers";
      // Rows are read from <tbody> on, so the header's own <tr> is not compared as a list row.
      auto body = table.find("<tbody>");
      ASSERT_NE(body, std::string::npos);
      re2::StringPiece rows(table.data() + body, table.size() - body);
      std::string row;
      while (RE2::FindAndConsume(&rows, R"((?s)<tr>(.*?)</tr>)", &row)) {
        std::vector<std::string> labels;
        re2::StringPiece r(row);
        std::string attrs;
        // For a bare <td> the optional group is empty, so attrs is empty and the label check
        // reports the cell.
        while (RE2::FindAndConsume(&r, R"(<td(\s[^>]*)?>)", &attrs)) {
          std::string label;
          EXPECT_TRUE(RE2::PartialMatch(attrs, R"re(data-label="([^"]*)")re", &label)) << "<td" << attrs << ">";
          // Added even when the label is missing, so that the later cells keep their place in the
          // comparison below.
          labels.push_back(label);
          // The actions column: its cells are marked so the stacked row
          // shows their buttons without a label.
          EXPECT_EQ(label == "Actions", RE2::PartialMatch(attrs, R"re(class="[^"]*\bactions\b)re")) << label;
        }
        // Compares number, order and text: headers Name, Size, Actions against cells Name, Actions
        // fail, and so do two swapped cells.
        EXPECT_EQ(labels, heads);
      }
    }
  }
  EXPECT_GT(tables, 0) << "no table found: the scan is broken";
}

TEST(Templates, FieldErrorsFollowThePattern) {
  // A field that can be refused: the marks inside its tag and the text
  // right under it, tied together by the field's id (see Page::refuseField).
  int marked = 0;
  for (const auto& f : embed::templates()) {
    SCOPED_TRACE(std::string(f.path));
    // marks counts the fields of each key, texts the sections opened for it anywhere in the file.
    std::map<std::string, int> marks, texts;
    re2::StringPiece in(f.data.data(), f.data.size());
    std::string tag, key, id, described;
    while (RE2::FindAndConsume(&in, R"re((<(?:input|select|textarea)\s[^>]*\{\{#Invalid_([a-z0-9_]+)\}\}[^>]*>))re", &tag, &key)) {
      ++marked;
      ++marks[key];
      // A field of a row's own form has the row's id after its name
      // ("pw-{{ID}}", or "pw-{{ID:x-token}}"); its mark is named after the
      // field alone ("Invalid_pw").
      std::string row;
      // The name part is lazy, so the row's marker goes to the second group: pw-{{ID}} gives id pw
      // and row -{{ID}}. Without a marker row stays empty.
      ASSERT_TRUE(RE2::PartialMatch(tag, R"re(\sid="([a-z0-9_-]+?)(-\{\{ID(?::x-token)?\}\})?")re", &id, &row)) << tag;
      std::string want = id;
      // A section key has no hyphens, so the id new-name goes with Invalid_new_name.
      std::replace(want.begin(), want.end(), '-', '_');
      EXPECT_EQ(key, want) << tag;
      // The row's marker is put back, because the error text needs an id of its own in each row:
      // pw-{{ID}}-error.
      id += row;
      EXPECT_TRUE(has(tag, "{{#Invalid_" + key + "}} aria-invalid=\"true\" aria-describedby=\"" + id +
                               "-error\" autofocus{{/Invalid_" + key + "}}")) << tag;
      const std::string text = "{{#Invalid_" + key + "}}<span class=\"field-error\" id=\"" + id +
                               "-error\">{{FieldError}}</span>{{/Invalid_" + key + "}}";
      // The same text where the section's marker starts the line: the six spaces of indentation
      // and the line break then belong to the section.
      const std::string textOwnLine = "{{#Invalid_" + key + "}}      <span class=\"field-error\" id=\"" + id +
                                      "-error\">{{FieldError}}</span>\n{{/Invalid_" + key + "}}";
      // The text follows the field, before the next field begins.
      auto at = f.data.find(tag);
      // After the last input next is npos, and every position found is smaller. The min below is
      // npos only when neither form of the text is there.
      auto next = f.data.find("<input", at + tag.size());
      auto shown = std::min(f.data.find(text, at), f.data.find(textOwnLine, at));
      EXPECT_TRUE(shown != std::string::npos && shown < next) << "no error text under " << id;
    }
    re2::StringPiece all(f.data.data(), f.data.size());
    while (RE2::FindAndConsume(&all, R"(\{\{#Invalid_([a-z0-9_]+)\}\})", &key)) ++texts[key];
    // A field opens its section twice, once inside the tag and once around the text. A key used by
    // two forms of one file so has 2 marks and needs 4 sections.
    for (const auto& [k, n] : marks) EXPECT_EQ(texts[k], 2 * n) << k << ": a mark without its text or a stray section";
    for (const auto& [k, n] : texts) EXPECT_TRUE(marks.count(k)) << k << ": a section of no field";
  }
  EXPECT_GT(marked, 0) << "no field found: the scan is broken";
}

TEST(Templates, LayoutSignedIn) {
  const std::string html = render("error", adminView());
  struct Want {
    const char* what;
    std::string part;
    bool present;
  };
  // Rows with present false guard against what must not appear, such as the raw user name or a
  // second current link. The avatar's AL comes from the full name, Ada Lovelace.
  const std::vector<Want> wants = {
      {"explicit theme", "<html lang=\"en\" data-theme=\"dark\">", true},
      {"window title", "<title>New user · Velqor</title>", true},
      {"signed-in style sheet", "<link rel=\"stylesheet\" href=\"/static/app.css\">", true},
      {"user name escaped", "&lt;b&gt;ada&lt;/b&gt;", true},
      {"user name raw", "<b>ada</b>", false},
      {"CSRF escaped in the field", "name=\"_csrf\" value=\"tok&quot;en\"", true},
      {"path escaped in back", "name=\"back\" value=\"/users/new&quot;&gt;&lt;x\"", true},
      {"error flash announced at once", "<div class=\"flash flash-error\" role=\"alert\">&lt;i&gt;no&lt;/i&gt; | really</div>", true},
      {"update banner", "A new version of Velqor is available: <b>v0.2.0</b> (this server runs v0.1.12)", true},
      {"bell titled with the update", "title=\"Velqor v0.2.0 is available\"", true},
      {"impersonation banner", "You are signed in as", false},
      {"crumb link", "<a href=\"/users\">Users</a>", true},
      {"current crumb", "<b aria-current=\"page\">New user</b>", true},
      {"group on", "<li class=\"nav-group on\">", true},
      {"sub-link current", "<a href=\"/users\" aria-current=\"page\">Users</a>", true},
      {"sibling not current", "<a href=\"/packages\" aria-current", false},
      {"picker preselects", "<option value=\"b.example\" selected>b.example</option>", true},
      {"other option plain", "<option value=\"a.example\">a.example</option>", true},
      {"all domains not selected", "<option value=\"\" selected>", false},
      {"admin context", "<span class=\"context-label\">Server</span><span class=\"context-name\">host1.example</span>", true},
      {"theme pressed", "value=\"dark\" aria-pressed=\"true\"", true},
      {"admins have no Activity link", "href=\"/audit\"><svg class=\"icon\" aria-hidden=\"true\"><use href=\"/static/icons.svg#i-activity\"", false},
      {"avatar", ">AL<span class=\"sr-only\">", true},
      {"error page heading", "<h1>New user</h1>", true},
      {"page scripts", "<script src=\"/static/app.js\" defer></script>", true},
      {"menu toggle inside the header landmark", "<header class=\"topbar\">\n  <input type=\"checkbox\" id=\"nav-open\"", true},
      {"public body", "class=\"public\"", false},
  };
  // An expectation, not an assertion, so one run reports every piece that is wrong.
  for (const auto& w : wants) EXPECT_EQ(has(html, w.part), w.present) << w.what << ": " << w.part;
}

TEST(Templates, LayoutImpersonatingAndSignedOut) {
  json v = adminView();
  v["User"] = {{"Username", "jdoe"}, {"Email", "j@example.com"}, {"FullName", ""}, {"Role", "customer"},
               {"PackageName", "Gold"}, {"Theme", "light"}};
  v["Real"] = {{"Username", "ada"}, {"Role", "admin"}, {"Theme", "dark"}};
  v["Impersonating"] = true;
  v["Update"] = nullptr;
  // A single domain is shown as plain text, so the page has no select at all.
  v["Domains"] = {"only.example"};
  v["Theme"] = "auto";
  std::string html = render("error", v);
  EXPECT_TRUE(has(html, "You are signed in as <b>jdoe</b> (real user: ada)"));
  EXPECT_TRUE(has(html, "<form method=\"post\" action=\"/impersonate/stop\">"));
  EXPECT_TRUE(has(html, "<html lang=\"en\">"));  // auto: the browser decides
  EXPECT_TRUE(has(html, "globe\"></use></svg>only.example</span>"));
  EXPECT_FALSE(has(html, "<select"));
  EXPECT_TRUE(has(html, "<span class=\"context-label\">Package</span><span class=\"context-name\">Gold</span>"));
  EXPECT_TRUE(has(html, "href=\"/audit\""));  // Activity for non-administrators
  EXPECT_FALSE(has(html, "class=\"icon-btn bell\""));

  // Without a host name the administrator's header shows no empty "Server"
  // label; a confirmation flash waits its turn.
  v = adminView();
  // Works on a fresh adminView(), so the customer's values set above do not carry over.
  v["Server"] = "";
  v["Flash"] = {{"Kind", "ok"}, {"Text", "Saved."}};
  html = render("error", v);
  EXPECT_FALSE(has(html, "context-label"));
  EXPECT_TRUE(has(html, "<div class=\"flash flash-ok\" role=\"status\">Saved.</div>"));

  // Built from nothing, with no user, which gives the public layout. Its style sheet, icons and
  // script are addressed below the login path, here /door-x7, and not below /static.
  json pub = {{"Title", "Sign in"}, {"Data", ""},     {"User", nullptr},   {"Flash", nullptr},
              {"Path", "/door-x7"},  {"LoginPath", "/door-x7"}, {"Version", "v1"}, {"Theme", ""}};
  html = render("error", pub);
  EXPECT_TRUE(has(html, "<link rel=\"stylesheet\" href=\"/door-x7/app.css\">"));
  EXPECT_TRUE(has(html, "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/door-x7/a/favicon.png\">"));
  EXPECT_TRUE(has(html, "<body class=\"public\" data-icons=\"/door-x7/a/icons.svg\">"));
  EXPECT_TRUE(has(html, "<script src=\"/door-x7/a/secret.js\" defer></script>"));
  EXPECT_FALSE(has(html, "app.js"));
  EXPECT_FALSE(has(html, "Main menu"));
  EXPECT_FALSE(has(html, "class=\"crumbs\""));
}

TEST(Templates, ReferencesExist) {
  // Every static file and icon the templates and the navigation name is there.
  std::set<std::string> files, icons;
  for (const auto& f : embed::static_()) files.insert(std::string(f.path));
  const auto* sprite = embed::find(embed::static_(), "icons.svg");
  ASSERT_NE(sprite, nullptr);
  // Collects the symbol ids without their i- prefix, the form in which the names are compared
  // below.
  re2::StringPiece in(sprite->data.data(), sprite->data.size());
  std::string id;
  while (RE2::FindAndConsume(&in, R"re(<symbol id="i-([a-z0-9-]+)")re", &id)) icons.insert(id);

  // The scan of the templates sees only names written out in full, so icons named by the
  // navigation, the themes and the scripts are added here.
  std::vector<std::string> wantIcons;
  for (const auto& g : nav("admin", {}, "/")) wantIcons.push_back(g.Icon);
  for (const char* t : {"light", "dark", "auto"}) wantIcons.push_back(std::string("theme-") + t);
  for (const char* name : {"eye", "eye-off", "copy", "key"}) wantIcons.push_back(name);  // the page scripts'
  for (const auto& f : embed::templates()) {
    re2::StringPiece t(f.data.data(), f.data.size());
    std::string ref;
    // The match ends at the first character a path cannot have here, so /static/icons.svg#i-key
    // gives icons.svg. The icon after the # is checked by the second scan.
    while (RE2::FindAndConsume(&t, R"((?:/static|\{\{Assets\}\})/([A-Za-z0-9_./-]+))", &ref)) {
      auto hash = ref.find('#');
      EXPECT_TRUE(files.count(ref.substr(0, hash))) << f.path << ": " << ref;
    }
    // The loop above has consumed its input, so the second scan needs a new view of the file.
    t = re2::StringPiece(f.data.data(), f.data.size());
    while (RE2::FindAndConsume(&t, R"re(icons\.svg#i-([a-z0-9-]+)")re", &ref)) wantIcons.push_back(ref);
  }
  for (const auto& i : wantIcons) EXPECT_TRUE(icons.count(i)) << "icon " << i;
  for (const char* f : {"app.css", "app.js", "secret.js", "favicon.ico", "favicon.png", "favicon-16x16.png",
                        "apple-touch-icon.png", "images/velqor-logo-light-bg-200x91.png",
                        "images/velqor-logo-dark-bg-200x91.png"})
    EXPECT_TRUE(files.count(f)) << f;
}

// The partials are registered as pages of a separate set and so render without the layout around
// them.
TEST(Templates, PagerPartials) {
  http::Templates parts;
  const auto* search = embed::find(embed::templates(), "_search.html");
  const auto* pagerFile = embed::find(embed::templates(), "_pager.html");
  parts.addPage("search", {search, pagerFile}, "search");
  parts.addPage("pager", {search, pagerFile}, "pager");
  parts.freeze();
  struct Case {
    int64_t total, page;
    std::string q;
    std::vector<std::string> parts;  // must appear
    std::vector<std::string> absent;
  };
  // 10 rows fit on one page, so no pager is shown; 60 make three. Page 9 of 3 is taken as page 3,
  // with an empty place for the next link. The link to page 1 leaves out the page number, and the
  // space of the query is a plus in links but stays a space in the search field.
  const std::vector<Case> cases = {
      {10, 1, "", {}, {"<nav class=\"pager\"", "Clear"}},
      {60, 2, "a b", {"<a href=\"?q=a+b\" rel=\"prev\">‹ Previous</a>", "Page 2 of 3 · 60 in total",
                      "<a href=\"?page=3&amp;q=a+b\" rel=\"next\">Next ›</a>", "value=\"a b\"", "href=\"?\">Clear</a>"}, {}},
      {60, 9, "", {"<span class=\"pager-next\"></span>", "Page 3 of 3"}, {"rel=\"next\"", "Clear"}},
  };
  for (const auto& c : cases) {
    pager p;
    fillPager(p, c.q, c.page, c.total);
    std::string html;
    // Both partials are joined into one text, so a case can list pieces of the search form and of
    // the pager together.
    for (const char* partial : {"search", "pager"}) html += parts.render(partial, json(p));
    for (const auto& s : c.parts) EXPECT_TRUE(has(html, s)) << c.total << "/" << c.page << ": " << s;
    for (const auto& s : c.absent) EXPECT_FALSE(has(html, s)) << c.total << "/" << c.page << ": " << s;
  }
}
