// The API's shared pieces: reading bodies, the owner a body names, and the
// route table with GET /api/v1/me.
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "web/api/api.h"
#include "web/api/routes.h"
#include "web/core/owners.h"
#include "web/core/page.h"

namespace velqor::web {

namespace {

// The prefix of each 400 answer apiDecode gives, so a script can tell a body it wrote wrongly from
// the refusals a handler makes later.
const std::string kBadBody = "the body is not the expected JSON: ";

// Follows the order of the variant's alternatives: a type added to apiField::into needs its case
// here and its branch in assign, else it is reported as "array".
const char* typeName(const std::variant<std::string*, bool*, int64_t*, std::vector<nlohmann::json>*>& v) {
  switch (v.index()) {
    case 0:
      return "string";
    case 1:
      return "boolean";
    case 2:
      return "number";
    default:
      return "array";
  }
}

// The decoder's message for a value of the wrong type, "" when it fits.
std::string assign(std::string_view key, const nlohmann::json& v,
                   const std::variant<std::string*, bool*, int64_t*, std::vector<nlohmann::json>*>& into) {
  auto wrong = [&] {
    return "type must be " + std::string(typeName(into)) + ", but is " + v.type_name() + " (key \"" +
           std::string(key) + "\")";
  };
  if (auto s = std::get_if<std::string*>(&into)) {
    if (!v.is_string()) return wrong();
    **s = v.get<std::string>();
  } else if (auto b = std::get_if<bool*>(&into)) {
    if (!v.is_boolean()) return wrong();
    **b = v.get<bool>();
  } else if (auto n = std::get_if<int64_t*>(&into)) {
    // The library counts 2.0 as a float, so only a number written without fraction or exponent
    // passes.
    if (!v.is_number_integer()) return wrong();
    // Whole numbers may be stored unsigned, and get<int64_t> would wrap a large one to a negative:
    // 9223372036854775807 still fits, 9223372036854775808 is refused here.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return "number out of range (key \"" + std::string(key) + "\")";
    **n = v.get<int64_t>();
  } else {
    auto* list = std::get<std::vector<nlohmann::json>*>(into);
    if (!v.is_array()) return wrong();
    list->clear();
    // Checked one by one, so that handlers may look up keys in an element without testing its type
    // first.
    for (const auto& e : v) {
      if (!e.is_object())
        return "type must be object, but is " + std::string(e.type_name()) + " (in \"" + std::string(key) + "\")";
      list->push_back(e);
    }
  }
  return "";
}

// Name and scope come out as empty strings when the request carries no token record; the keys are
// there either way.
void apiMe(Page& p) {
  const auto& rc = p.who();
  apiJSON(p.w, 200,
          nlohmann::json{{"username", rc.User.Username},
                         {"email", rc.User.Email},
                         {"role", rc.User.Role},
                         {"token", rc.Token ? rc.Token->Name : ""},
                         {"scope", rc.Token ? rc.Token->Scope : ""}});
}

}  // namespace

// The exception's own message goes to the log alone; the caller sees just the fixed text.
void apiInternal(Page& p, std::string_view what, const std::exception& e, const std::string& text) {
  p.log().error(std::string(what), {{"path", p.r.url.path}, {"err", e}});
  apiError(p.w, 500, text);
}

// Targets are filled while the keys are walked, so after a false some may already hold new values.
// The answer is then sent too: the handler has to return at once and use none of them.
bool apiDecode(Page& p, std::initializer_list<apiField> fields) {
  std::string body;
  nlohmann::json j;
  try {
    body = p.r.readAll();
    // Only the first value is read: the stream parser stops after it.
    std::istringstream in(body);
    in >> j;
  } catch (const std::exception& e) {
    apiError(p.w, 400, kBadBody + e.what());
    return false;
  }
  // A body such as [] or null parses well and is refused only here; items() below needs an object
  // to give real key names.
  if (!j.is_object()) {
    apiError(p.w, 400, kBadBody + "type must be object, but is " + j.type_name());
    return false;
  }
  for (const auto& [k, v] : j.items()) {
    const apiField* f = nullptr;
    for (const auto& x : fields)
      if (x.key == k) f = &x;
    if (!f) {
      apiError(p.w, 400, kBadBody + "unknown key \"" + k + "\"");
      return false;
    }
    // Skipping null leaves the target at the handler's default and given untouched, just as if the
    // key had not been sent.
    if (v.is_null()) continue;
    if (auto msg = assign(f->key, v, f->into); !msg.empty()) {
      apiError(p.w, 400, kBadBody + msg);
      return false;
    }
    // Set only after the value was stored; nothing here resets it to false, so the handler
    // initialises it.
    if (f->given) *f->given = true;
  }
  return true;
}

// A foreign name, an unknown one and a failed lookup all end in nullopt, so the caller cannot tell
// from the answer which accounts exist.
std::optional<store::User> apiOwner(Page& p, const std::string& name) {
  const auto& me = p.who().User;
  if (name.empty() || name == me.Username) return me;
  if (me.Role == "customer") return std::nullopt;
  store::User u;
  try {
    u = p.st().UserByLogin(p.ctx(), name);
  } catch (const std::exception& e) {
    // An unknown name is an ordinary answer and stays out of the log; another store error is
    // logged, since the caller sees no difference.
    if (!is(e, store::ErrNotFound)) p.warn("read owner", e);
    return std::nullopt;
  }
  if (!mayAccessOwner(p.s, p.ctx(), u.ID, me)) return std::nullopt;
  return u;
}

// Each GET asks for the read scope, each POST and DELETE for write. The names in braces are the
// ones the handlers pass to pathValue, so renaming one here means renaming it there.
void apiRoutes(Routes& m) {
  using enum APIScope;
  m.api("GET /api/v1/me", read, apiMe);
  m.api("GET /api/v1/sites", read, apiSites);
  m.api("POST /api/v1/sites", write, apiSiteCreate);
  m.api("DELETE /api/v1/sites/{domain}", write, apiSiteDelete);
  m.api("GET /api/v1/databases", read, apiDatabases);
  m.api("POST /api/v1/databases", write, apiDatabaseCreate);
  m.api("DELETE /api/v1/databases/{name}", write, apiDatabaseDelete);
  m.api("GET /api/v1/dns/{domain}", read, apiZone);
  m.api("POST /api/v1/dns/{domain}/records", write, apiRecordsSet);
  m.api("DELETE /api/v1/dns/{domain}/records", write, apiRecordsDelete);
  m.api("GET /api/v1/mail/accounts", read, apiMailAccounts);
  m.api("POST /api/v1/mail/accounts", write, apiMailAccountCreate);
  m.api("DELETE /api/v1/mail/accounts/{address}", write, apiMailAccountDelete);
  m.api("GET /api/v1/apps", read, apiApps);
  m.api("POST /api/v1/apps/{name}/{action}", write, apiAppAction);
  m.api("GET /api/v1/containers", read, apiContainers);
  m.api("POST /api/v1/containers/{name}/{action}", write, apiContainerAction);
}

}  // namespace velqor::web
