/*
 * Turns a list's query string into a search text and a page number, then these and a match count
 * into a pager with its links and JSON. parseList runs before the total is known, so its page may
 * lie past the end until fillPager clamps it. pageOffset works from the unclamped number as well
 * and caps only at the 64-bit limit.
 */
#include "web/core/paging.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "web/core/text.h"

namespace velqor::web {

namespace {

constexpr int64_t maxInt = std::numeric_limits<int64_t>::max();


}  // namespace

bool hasAny(std::string_view q, std::initializer_list<std::string_view> fields) {
  for (auto f : fields)
    if (lowerText(f).find(q) != std::string::npos) return true;
  return false;
}

std::string searchText(std::string_view q) {
  // Trimming comes first so that leading blanks do not use up the 100 characters.
  q = str::trimSpace(q);
  return std::string(firstChars(q, 100));
}

int64_t pageNumber(std::string_view page) {
  int64_t n = 0;
  if (str::parseInt64(page, n)) return n < 1 ? 1 : n;
  // Out of range but well-formed: a huge positive number is a page past the end.
  std::string_view digits = page;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // 99999999999999999999 ends up here; a minus sign fails the digit test and gives 1.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) return maxInt;
  return 1;
}

listRequest parseList(const http::Request& r) {
  auto query = r.url.query();
  return {searchText(query.get("q")), pageNumber(query.get("page"))};
}

int64_t pageOffset(int64_t page) {
  if (page <= 1) return 0;
  // Dividing the limit tests the product before it can overflow.
  if (page - 1 > maxInt / pageSize) return maxInt;
  return (page - 1) * pageSize;
}

void fillPager(pager& p, std::string_view q, int64_t page, int64_t total) {
  if (total < 0) total = 0;
  p.Q = std::string(q);
  p.Total = total;
  // 51 items give 2 full pages plus 1 for the remainder, so 3.
  p.Pages = std::max<int64_t>(1, total / pageSize + (total % pageSize != 0));
  p.Page = std::clamp<int64_t>(page, 1, p.Pages);
  p.Prev = p.Page - 1;
  p.Next = p.Page + 1;
  p.HasPrev = p.Page > 1;
  p.HasNext = p.Page < p.Pages;
}

std::string pager::Link(int64_t n) const {
  auto values = extra;
  // Assignment replaces a q held in extra, so the key is not repeated.
  if (!Q.empty()) values["q"] = {Q};
  if (n > 1) values["page"] = {std::to_string(n)};
  std::string out = "?";
  bool first = true;
  for (const auto& [key, vals] : values) {
    for (const auto& v : vals) {
      if (!first) out += '&';
      first = false;
      out += str::queryEscape(key);
      out += '=';
      out += str::queryEscape(v);
    }
  }
  return out;
}

void to_json(nlohmann::json& j, const pager& p) {
  j = {{"Q", p.Q},
       {"Page", p.Page},
       {"Pages", p.Pages},
       {"Total", p.Total},
       {"Prev", p.Prev},
       {"Next", p.Next},
       {"HasPrev", p.HasPrev},
       {"HasNext", p.HasNext},
       {"Multi", p.Pages > 1},
       {"Searching", !p.Q.empty()},
       {"PrevLink", p.Link(p.Prev)},
       {"NextLink", p.Link(p.Next)}};
}

}  // namespace velqor::web
