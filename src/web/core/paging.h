// Searching and paging of the long lists: a search text and a page number
// from the query string, 25 items a page, and the pager record that the
// shared "search" and "pager" partials draw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "web/core/text.h"

namespace velqor::web {

inline constexpr int64_t pageSize = 25;

struct pager {
  std::string Q;      // the search text as given (trimmed and cut, not lower-cased)
  int64_t Page = 1;   // the page shown, from 1
  int64_t Pages = 1;  // at least 1
  int64_t Total = 0;  // matching items
  int64_t Prev = 0;
  int64_t Next = 2;
  bool HasPrev = false;
  bool HasNext = false;
  // Further query values every page link keeps (lists with more filters).
  std::map<std::string, std::vector<std::string>> extra;

  // The relative link ("?" and a query string, keys in ascending order) that
  // shows page n with the same search and filters; page 1 has no page value.
  std::string Link(int64_t n) const;
};

// The search text of the query value q: white space trimmed at both ends and
// at most 100 characters (code points; never cut inside a character).
std::string searchText(std::string_view q);

// The page number of the query value page: decimal with an optional sign;
// missing, malformed or below 1 gives 1. A number too large for 64 bits is
// read as the largest page there is: it shows the last page like any other
// page beyond the end.
int64_t pageNumber(std::string_view page);

// The row offset of a page for lists the store pages itself. It never
// overflows: a page past the reach of 64-bit offsets gets the largest offset,
// which simply finds no rows.
int64_t pageOffset(int64_t page);

// The search text and the page number a list is asked for: the query values
// q (searchText) and page (pageNumber), the first of each.
struct listRequest {
  std::string Q;
  int64_t Page = 1;
};
listRequest parseList(const http::Request& r);

// Fills the pager for total matching items; a page beyond the last shows the
// last.
void fillPager(pager& p, std::string_view q, int64_t page, int64_t total);

// True when one of the fields, lower-cased, contains q (already lower-cased).
bool hasAny(std::string_view q, std::initializer_list<std::string_view> fields);

// The items of the requested page of the list filtered by q: pred(item, lower-cased q)
// says whether an item matches; an empty q keeps every item. Fills p.
template <class T, class Pred>
std::vector<T> paginate(const std::vector<T>& items, std::string_view q, int64_t page, Pred pred, pager& p) {
  std::vector<const T*> kept;
  kept.reserve(items.size());
  if (q.empty()) {
    for (const auto& it : items) kept.push_back(&it);
  } else {
    const std::string lq = lowerText(q);
    for (const auto& it : items)
      if (pred(it, std::string_view(lq))) kept.push_back(&it);
  }
  fillPager(p, q, page, static_cast<int64_t>(kept.size()));
  std::vector<T> out;
  // Page is clamped to Pages, so these offsets stay within the list.
  const auto from = static_cast<size_t>((p.Page - 1) * pageSize);
  const auto to = std::min(kept.size(), static_cast<size_t>(p.Page * pageSize));
  for (size_t i = from; i < to; ++i) out.push_back(*kept[i]);
  return out;
}

// Besides the fields, for the partials (which cannot call methods): Multi
// (more than one page: the bar is drawn), Searching (Q is set), PrevLink and
// NextLink.
void to_json(nlohmann::json& j, const pager& p);

}  // namespace velqor::web
