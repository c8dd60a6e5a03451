// The reseller pool page ("Resources"): what a reseller's package holds, what
// his customers' packages take of it and what is left. Sums and sizes are
// 64-bit: a disk size in MB times the customers passes 32 bits quickly.
#include "web/packages/packages.h"
#include "web/users/accounts_view.h"
#include "web/core/page.h"
#include "web/users/quota.h"

namespace velqor::web {

namespace {

// Percent is cut off at 100, so Over is what tells an overdrawn pool from one that is exactly used
// up.
struct poolRowView {
  store::PoolRow Row;
  int64_t Percent = 0;
  bool Over = false;
};

// What poolPage gathers and to_json renders. Reseller stays empty when an administrator has nobody
// to look at, and the sums then keep their zeros.
struct poolData {
  std::optional<store::User> Reseller;
  std::vector<store::User> Resellers;
  store::PoolSummary Summary;
  int64_t TreeUsed = 0;
  int64_t DiskPool = 0;
  std::vector<poolRowView> Rows;
  int64_t CustomerPc = 0;
  bool Admin = false;
};

void to_json(nlohmann::json& j, const poolData& d) {
  auto resellers = nlohmann::json::array();
  for (const auto& r : d.Resellers)
    resellers.push_back({{"ID", r.ID}, {"Username", r.Username}, {"Selected", d.Reseller && d.Reseller->ID == r.ID}});
  auto rows = nlohmann::json::array();
  for (const auto& r : d.Rows)
    rows.push_back({{"Label", r.Row.Label},
                    {"Pool", r.Row.Pool},
                    {"Allocated", r.Row.Allocated},
                    {"Free", r.Row.Free},
                    {"Percent", r.Percent},
                    {"Over", r.Over}});
  // Resellers is filled for administrators only, so a reseller gets no picker. A DiskPool of 0
  // goes out as empty text, not as a size, and a negative CustomersFree marks more customers than
  // the package holds.
  j = {{"Picker", d.Admin && !d.Resellers.empty()},
       {"Resellers", resellers},
       {"HasReseller", d.Reseller.has_value()},
       {"Rows", rows},
       {"TreeUsed", humanBytes(d.TreeUsed)},
       {"DiskPool", d.DiskPool > 0 ? humanBytes(d.DiskPool) : std::string()},
       {"CustomerPc", d.CustomerPc},
       {"Customers", d.Summary.Customers},
       {"MaxCustomers", d.Summary.MaxCustomers},
       {"CustomersFree", d.Summary.CustomersFree},
       {"CustomersOver", d.Summary.CustomersFree < 0}};
  if (d.Reseller) j["Reseller"] = userJSON(*d.Reseller);
  if (d.Summary.Package) {
    j["Package"] = packageJSON(*d.Summary.Package);
    j["HasPackage"] = true;
  } else {
    j["HasPackage"] = false;
  }
}

int64_t percentOf(int64_t part, int64_t whole) {
  // An empty or negative pool gives 0, which also avoids a division by zero.
  if (whole <= 0) return 0;
  // part * 100 would pass 64 bits only for absurd counts; divide first then.
  int64_t pc = part > INT64_MAX / 100 ? part / (whole / 100 + 1) : part * 100 / whole;
  return std::clamp<int64_t>(pc, 0, 100);
}

void poolPage(Page& p) {
  poolData d;
  const auto& me = p.who().User;
  // A reseller gets his own account and the u parameter is not read, so he cannot ask for
  // another's pool.
  if (me.Role == "reseller") {
    d.Reseller = me;
  } else {
    d.Admin = true;
    auto all = p.bestEffort("list users", [&] { return p.st().ListUsers(p.ctx(), me); }, std::vector<store::User>{});
    for (auto& u : all)
      if (u.Role == "reseller") d.Resellers.push_back(std::move(u));
    std::sort(d.Resellers.begin(), d.Resellers.end(),
              [](const store::User& a, const store::User& b) { return a.Username < b.Username; });
    auto want = p.r.url.query().get("u");
    // Without u the first reseller by name is taken; an ID that matches none leaves Reseller
    // empty, and the page is shown without figures.
    for (const auto& r : d.Resellers)
      if (want.empty() ? true : r.ID == want) {
        d.Reseller = r;
        break;
      }
  }
  if (!d.Reseller) {
    p.show("pool", "Resources", d);
    return;
  }
  // A failed lookup is only logged: Summary keeps its defaults.
  try {
    d.Summary = p.st().PoolOf(p.ctx(), d.Reseller->ID);
  } catch (const std::exception& e) {
    p.log().error("pool", {{"err", e.what()}});
  }
  d.TreeUsed = p.st().UsageOf(p.ctx(), d.Reseller->ID).Total();
  if (d.Summary.Package) d.DiskPool = d.Summary.Package->DiskMB * 1048576;
  for (const auto& r : d.Summary.Rows) d.Rows.push_back({r, percentOf(r.Allocated, r.Pool), r.Free < 0});
  d.CustomerPc = percentOf(d.Summary.Customers, d.Summary.MaxCustomers);
  p.show("pool", "Resources", d);
}

}  // namespace

void poolRoutes(Routes& m) { m.page("GET /pool", {"admin", "reseller"}, poolPage); }

}  // namespace velqor::web
