/*
 * Covers the path of a list page from its address to its links: parseList reads the search text
 * and page number, paginate filters and slices a list in memory while filling a pager, fillPager
 * does the pager's part for lists the store has already paged, and Link writes the address of
 * another page. A page holds 25 items. Page numbers come from the address and can be of any size,
 * so several rows sit at the int64_t limit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "http/httptest.h"
#include "web/core/paging.h"

using namespace velqor::web;

namespace {

// Numbering starts at 1, so the second page of 25 begins at item26.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("item" + std::to_string(i));
  return out;
}

// The filter receives the item first and the query second, while hasAny takes the query first.
bool byName(const std::string& s, std::string_view q) { return hasAny(q, {s}); }

}  // namespace

// Sixty items make three pages, the last one holding ten. An empty list still counts as one page,
// so Page is never 0.
TEST(Paging, Paginate) {
  struct Case {
    int items;
    int64_t page;
    int64_t wantPage, wantPages;
    std::string first, last;  // empty: no items on the page
    bool prev, next;
  };
  const std::vector<Case> cases = {
      {0, 1, 1, 1, "", "", false, false},
      {25, 1, 1, 1, "item1", "item25", false, false},
      {26, 1, 1, 2, "item1", "item25", false, true},
      {26, 2, 2, 2, "item26", "item26", true, false},
      {26, 7, 2, 2, "item26", "item26", true, false},  // beyond the last: the last
      {60, 2, 2, 3, "item26", "item50", true, true},
      {60, std::numeric_limits<int64_t>::max(), 3, 3, "item51", "item60", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, page " + std::to_string(c.page));
    pager p;
    auto got = paginate(names(c.items), "", c.page, byName, p);
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.Pages, c.wantPages);
    EXPECT_EQ(p.Total, c.items);
    // Prev and Next are plain neighbours even where no such page exists: page 1 has Prev 0.
    // HasPrev and HasNext tell whether they may be used.
    EXPECT_EQ(p.Prev, c.wantPage - 1);
    EXPECT_EQ(p.Next, c.wantPage + 1);
    EXPECT_EQ(p.HasPrev, c.prev);
    EXPECT_EQ(p.HasNext, c.next);
    // Calling front or back on an empty vector is undefined, hence the check.
    EXPECT_EQ(got.empty() ? "" : got.front(), c.first);
    EXPECT_EQ(got.empty() ? "" : got.back(), c.last);
  }
}

// The query is one piece of text sought anywhere in the item, ignoring case beyond ASCII too.
TEST(Paging, Search) {
  const std::vector<std::string> items = {"Shop.example", "blog.example", "ÉCOLE.fr", "shopping.test"};
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"SHOP", {"Shop.example", "shopping.test"}},
      {"école", {"ÉCOLE.fr"}},
      {"example", {"Shop.example", "blog.example"}},
      {"shop blog", {}},  // no word splitting
      {"*", {}},          // no wildcards
      {"", items},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    pager p;
    EXPECT_EQ(paginate(items, c.q, 1, byName, p), c.want);
    EXPECT_EQ(p.Q, c.q);  // kept as given, not lower-cased
    // Total counts the matches, not the whole list: 2 of 4 for "SHOP".
    EXPECT_EQ(p.Total, static_cast<int64_t>(c.want.size()));
  }
}

// Text that is not a whole number, or is below 1, means page 1; a number too large stops at the
// maximum. A leading plus is accepted, a leading blank is not.
TEST(Paging, QueryValues) {
  struct Case {
    std::string value;
    int64_t want;
  };
  const std::vector<Case> pages = {
      {"", 1},    {"0", 1},  {"-3", 1}, {"abc", 1}, {"2", 2},        {"+7", 7},  {" 2", 1},
      {"2.0", 1}, {"1e3", 1}, {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999999", 1},
  };
  for (const auto& c : pages) EXPECT_EQ(pageNumber(c.value), c.want) << c.value;

  const std::string e = "é";  // two bytes
  // The limit is 100 characters, not bytes: 150 of these letters take 300 bytes and are cut to
  // 200. Blanks are trimmed before the cut, or the two leading ones would use up part of the
  // limit.
  std::string long150, cut100;
  for (int i = 0; i < 150; ++i) long150 += e;
  for (int i = 0; i < 100; ++i) cut100 += e;
  EXPECT_EQ(searchText("  " + long150 + " \t"), cut100);
  EXPECT_EQ(searchText(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(searchText("  shop \n"), "shop");
}

// The offset is (page - 1) * 25, held at the maximum once the product no longer fits. Page max /
// 25 + 1 is the last that fits.
TEST(Paging, OffsetNeverOverflows) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, want;
  };
  const std::vector<Case> cases = {
      {1, 0}, {2, 25}, {0, 0}, {max / 25 + 1, (max / 25) * 25}, {max / 25 + 2, max}, {max, max},
  };
  for (const auto& c : cases) EXPECT_EQ(pageOffset(c.page), c.want) << c.page;
  // A store-paged list past its end: no rows were found, the pager names the last page.
  pager p;
  fillPager(p, "", pageNumber("99999999999999999999"), 30);
  EXPECT_EQ(p.Page, 2);
  EXPECT_FALSE(p.HasNext);
}

TEST(Paging, ParseList) {
  // What a list page reads from its address: the first q and page values.
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string target, q;
    int64_t page;
  };
  // Decoding comes before parsing: %2B2 becomes "+2" and gives page 2, whereas a bare +2 becomes "
  // 2" and falls back to 1.
  const std::vector<Case> cases = {
      {"/sites", "", 1},
      {"/sites?q=+shop+&page=3", "shop", 3},
      {"/sites?q=%C3%A9t%C3%A9&page=%2B2", "\xC3\xA9t\xC3\xA9", 2},
      {"/sites?page=+2", "", 1},  // a plus is a space in a query
      {"/sites?page=0", "", 1},
      {"/sites?page=-4", "", 1},
      {"/sites?page=2x", "", 1},
      {"/sites?page=99999999999999999999", "", max},
      {"/sites?q=a&q=b&page=2&page=5", "a", 2},
      {"/sites?q=" + std::string(120, 'x'), std::string(100, 'x'), 1},
  };
  for (const auto& c : cases) {
    auto r = velqor::http::test::newRequest("GET", c.target);
    auto got = parseList(*r);
    EXPECT_EQ(got.Q, c.q) << c.target;
    EXPECT_EQ(got.Page, c.page) << c.target;
  }
}

// Page 1 and an empty search are left out, keys come in sorted order, and the pager's own q
// replaces one in extra. With nothing to carry, the lone "?" still clears the current query when
// followed.
TEST(Paging, Links) {
  struct Case {
    std::string q;
    std::map<std::string, std::vector<std::string>> extra;
    int64_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {}, 1, "?"},
      {"", {}, 2, "?page=2"},
      {"a b", {}, 3, "?page=3&q=a+b"},
      {"a&b=c/é", {}, 1, "?q=a%26b%3Dc%2F%C3%A9"},
      {"x", {{"q", {"old"}}, {"kind", {"mysql", "pg"}}}, 2, "?kind=mysql&kind=pg&page=2&q=x"},
      {"", {{"status", {"on"}}}, 1, "?status=on"},
  };
  for (const auto& c : cases) {
    pager p;
    p.Q = c.q;
    p.extra = c.extra;
    EXPECT_EQ(p.Link(c.n), c.want) << c.q << " " << c.n;
  }
}
