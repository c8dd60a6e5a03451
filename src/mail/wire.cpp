/*
 * Writes the mail state as the JSON of a sync request and reads the DKIM values out of the answer.
 * nlohmann finds the to_json() overloads by argument type, so converting a State converts its
 * accounts, aliases, lists and replies in turn. The form of an empty container is chosen field by
 * field, since null and [] differ on the wire.
 */
#include "mail/wire.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/zone.h"

namespace velqor::mail {

using json = nlohmann::json;

namespace {

// A list that is sent as null when it holds nothing.
json nullWhenEmpty(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

}  // namespace

void to_json(json& j, const Reply& r) {
  j = json{{"subject", r.Subject}, {"body", r.Body}};
  if (!r.From.empty()) j["from"] = r.From;
  if (!r.Until.empty()) j["until"] = r.Until;
}

void to_json(json& j, const Account& a) {
  j = json{{"address", a.Address}, {"owner", a.Owner}, {"parent", a.Parent}, {"hash", a.Hash},
           {"quota_mb", a.QuotaMB}};
  if (a.Reply) j["reply"] = *a.Reply;
}

void to_json(json& j, const Alias& a) { j = json{{"source", a.Source}, {"destinations", a.Destinations}}; }

void to_json(json& j, const List& l) {
  j = json{{"address", l.Address}, {"members", l.Members}, {"members_only", l.MembersOnly}};
}

void to_json(json& j, const State& s) {
  // Starting from json::object() makes an empty map go out as {}; a default json would be null.
  json customers = json::object();
  for (const auto& [user, domains] : s.Customers) customers[user] = domains;  // [] when none
  j = json{{"domains", nullWhenEmpty(s.Domains)},
           {"accounts", s.Accounts.empty() ? json::array() : json(s.Accounts)},
           {"aliases", s.Aliases.empty() ? json::array() : json(s.Aliases)},
           {"lists", s.Lists.empty() ? json::array() : json(s.Lists)},
           {"customers", customers},
           {"sign_only", nullWhenEmpty(s.SignOnly)}};
}

std::optional<Reply> mailReply(bool on, const std::string& subject, const std::string& body,
                               const std::optional<Time>& from, const std::optional<Time>& until) {
  if (!on) return std::nullopt;
  auto day = [](const std::optional<Time>& t) { return t ? formatDate(Zone::utc().dateOf(*t)) : std::string(); };
  return Reply{subject, body, day(from), day(until)};
}

std::map<std::string, std::string> dkimValues(const json& result) {
  static constexpr std::string_view kPrefix = "default._domainkey.";
  std::map<std::string, std::string> out;
  if (!result.is_object()) return out;
  const json* list = jsonMember(result, "DKIM");
  if (!list || !list->is_array()) return out;
  // Values are gathered apart from out, so one malformed record gives an empty result, not the
  // records read before it.
  std::map<std::string, std::string> read;
  for (const auto& r : *list) {
    if (!r.is_object()) return out;
    std::string name, value;
    // A missing or null Name or Value counts as empty text; a value of another type makes the
    // whole result unreadable.
    if (auto* v = jsonMember(r, "Name"); v && !v->is_null()) {
      if (!v->is_string()) return out;
      name = v->get<std::string>();
    }
    if (auto* v = jsonMember(r, "Value"); v && !v->is_null()) {
      if (!v->is_string()) return out;
      value = v->get<std::string>();
    }
    // default._domainkey.example.org is stored under example.org; a name without the prefix is
    // kept whole.
    if (str::hasPrefix(name, kPrefix)) name.erase(0, kPrefix.size());
    read[name] = value;
  }
  return read;
}

}  // namespace velqor::mail
