/*
 * Reads the start page from the settings store and checks a posted one before it is saved.
 * Administrators share one key and each reseller has a key of his own: startPage tries the
 * reseller's key first and then the shared one, while ownStartPage reads just the key its user
 * edits. A failed read is logged and ends as an empty string or the shared page, so callers cannot
 * tell it from a page that was not set. checkStartPage does not touch the store.
 */
#include "web/startpage/startpage.h"

#include "base/strings.h"
#include "web/core/server.h"
#include "web/core/text.h"

namespace velqor::web {

namespace {

// Nothing but Unicode white space (or nothing at all).
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = str::decodeUTF8(s, i, &c);
    // A length of 0 has to end the loop here, because i would not advance.
    if (n == 0 || !str::unicodeSpace(c)) return false;
    i += n;
  }
  return true;
}

constexpr const char* kAdminKey = "start_page";

}  // namespace

std::string startPageKey(const store::User& u) {
  // A reseller with ID "7" gets "start_page:7"; any other role gets the shared key. startPage
  // builds the same key by hand, so the two must change together.
  return u.Role == "reseller" ? std::string(kAdminKey) + ":" + u.ID : std::string(kAdminKey);
}

std::string ownStartPage(const Server& s, const Context& ctx, const store::User& u) {
  auto key = startPageKey(u);
  try {
    return s.store().Setting(ctx, key).value_or("");
  } catch (const std::exception& e) {
    s.logger().error("read setting", {{"key", key}, {"err", e}});
    return "";
  }
}

std::string startPage(const Server& s, const Context& ctx, const store::User& owner) {
  std::optional<std::string> reseller;
  if (owner.Role == "reseller")
    reseller = owner.ID;
  else if (owner.Role == "customer" && owner.ParentID)
    reseller = *owner.ParentID;
  if (reseller) {
    try {
      // A failed read falls back to the administrators' page (logged).
      if (auto v = s.store().Setting(ctx, std::string(kAdminKey) + ":" + *reseller); v && !v->empty()) return *v;
    } catch (const std::exception& e) {
      s.logger().warn("read setting", {{"key", std::string(kAdminKey) + ":" + *reseller}, {"err", e}});
    }
  }
  try {
    return s.store().Setting(ctx, kAdminKey).value_or("");
  } catch (const std::exception& e) {
    s.logger().error("read setting", {{"key", kAdminKey}, {"err", e}});
    return "";
  }
}

startPageInput checkStartPage(const std::string& posted, bool useDefault) {
  startPageInput in;
  if (!useDefault) {
    in.Page.reserve(posted.size());
    for (size_t i = 0; i < posted.size(); ++i) {
      // Just the CR of a CR LF pair is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays.
      if (posted[i] == '\r' && i + 1 < posted.size() && posted[i + 1] == '\n') continue;
      in.Page += posted[i];
    }
  }
  // Measured after the line ends are shortened: 256 * 1024 = 262144 bytes pass, one more is
  // refused. On an error Page keeps the text and Value stays empty.
  if (in.Page.size() > static_cast<size_t>(kStartPageMaxKB) * 1024) {
    in.Error = str::format("The page is over %d KB.", kStartPageMaxKB);
  } else if (!str::validUTF8(in.Page) || in.Page.find('\0') != std::string::npos) {
    in.Error = "The page is not UTF-8 text.";
  } else if (!blank(in.Page)) {
    in.Value = in.Page;
  }
  return in;
}

}  // namespace velqor::web
