// The mail configuration as the agent takes it in one "mail.sync" request,
// and what it answers. A list that was never filled goes out as null, a list
// made empty as []: which is which is fixed per field below.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velqor::mail {

using Time = std::chrono::system_clock::time_point;

// An automatic reply as the agent gets it; the days are YYYY-MM-DD and left
// out when empty.
struct Reply {
  std::string Subject;
  std::string Body;
  std::string From;
  std::string Until;
};

struct Account {
  std::string Address;
  std::string Owner;
  std::string Parent;  // the owner's reseller, empty when none
  std::string Hash;    // bcrypt, as stored
  int64_t QuotaMB = 0;
  std::optional<mail::Reply> Reply;  // present only while the reply is on
};

struct Alias {
  std::string Source;  // "@" + domain for the catch-all
  std::vector<std::string> Destinations;
};

struct List {
  std::string Address;
  std::vector<std::string> Members;
  bool MembersOnly = false;
};

// The whole mail configuration. Domains and SignOnly go out as null when
// empty; the three lists always as lists, the customers always as an object.
struct State {
  std::vector<std::string> Domains;
  std::vector<Account> Accounts;
  std::vector<Alias> Aliases;
  std::vector<List> Lists;
  std::map<std::string, std::vector<std::string>> Customers;
  std::vector<std::string> SignOnly;
};

// The mail one mailbox holds ("mail.usage").
struct Usage {
  std::string Address;
  int64_t Bytes = 0;
  int Messages = 0;
};

void to_json(nlohmann::json& j, const Reply& r);
void to_json(nlohmann::json& j, const Account& a);
void to_json(nlohmann::json& j, const Alias& a);
void to_json(nlohmann::json& j, const List& l);
void to_json(nlohmann::json& j, const State& s);

// The wire reply of a stored automatic reply: none while it is off; the days
// as calendar dates in UTC, each left out when unset.
std::optional<Reply> mailReply(bool on, const std::string& subject, const std::string& body,
                               const std::optional<Time>& from, const std::optional<Time>& until);

// The DKIM values of a "mail.sync" result ({"DKIM": [{"Name", "Value"}]}, keys
// matched without regard to case): domain name → TXT value, the name without
// one leading "default._domainkey."; a later record replaces an earlier one.
// An unreadable result gives no values.
std::map<std::string, std::string> dkimValues(const nlohmann::json& result);

}  // namespace velqor::mail
