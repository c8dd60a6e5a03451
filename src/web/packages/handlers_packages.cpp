// Hosting packages: administrators make reseller packages, resellers the
// customer packages they hand out of their own. After every saved package
// the host disk quotas are pushed again in the background.
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "web/packages/packages.h"
#include "web/users/accounts_view.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/users/quota.h"

namespace velqor::web {

namespace {

// The order here is the order in which a reseller's engines are offered, as newPackageForm filters
// this list and not the package's own.
const std::vector<std::string> kAllEngines = {"postgresql", "mysql", "mongodb"};

// Traffic is entered in TB, up to 100000; it is stored as MB in a 32-bit
// column, which holds just under 2048 TB: a larger value is refused at the
// field with the bound that really holds, rather than overflowing.
constexpr int64_t kMaxTrafficTB = 100000;
constexpr int64_t kMaxBandwidthMB = 2147483647;

// One row ties a limit's form field to its member in store::Package, its upper bound and its key
// in the page's data. Parsing, refusals and the redisplay of typed text all walk this table, so a
// new limit needs its row here to be read at all.
struct limitField {
  const char* form;
  int64_t store::Package::*field;
  int64_t max;
  const char* key;  // of the package's view
};
const limitField kLimits[] = {
    {"disk_mb", &store::Package::DiskMB, 100000000, "DiskMB"},
    {"max_domains", &store::Package::MaxDomains, 100000, "MaxDomains"},
    {"max_subdomains", &store::Package::MaxSubdomains, 1000000, "MaxSubdomains"},
    {"max_sites", &store::Package::MaxSites, 100000, "MaxSites"},
    {"max_apps", &store::Package::MaxApps, 100000, "MaxApps"},
    {"max_email", &store::Package::MaxEmail, 1000000, "MaxEmail"},
    {"max_email_lists", &store::Package::MaxEmailLists, 1000000, "MaxEmailLists"},
    {"max_email_forwarders", &store::Package::MaxEmailForwarders, 1000000, "MaxEmailForwarders"},
    {"max_ftp", &store::Package::MaxFTP, 100000, "MaxFTP"},
    {"max_customers", &store::Package::MaxCustomers, 1000000, "MaxCustomers"},
    {"max_pg", &store::Package::MaxPG, 100000, "MaxPG"},
    {"max_mysql", &store::Package::MaxMySQL, 100000, "MaxMySQL"},
    {"max_mongo", &store::Package::MaxMongo, 100000, "MaxMongo"},
    {"max_containers", &store::Package::MaxContainers, 10000, "MaxContainers"},
    {"container_cpu", &store::Package::ContainerCPU, 6400, "ContainerCPU"},
    {"container_mem", &store::Package::ContainerMem, 1000000, "ContainerMem"},
};

// Kinds, Engines and PHPVersions hold what the viewer may choose from, while P holds what is
// chosen. packageSave uses the same lists to filter the posted values, so they decide what is
// accepted as well as what is shown.
struct packageForm {
  store::Package P;
  bool Editing = false;
  std::vector<std::string> Kinds;
  std::vector<std::string> Engines;
  std::vector<std::string> PHPVersions;
  std::string Error;
  bool CanFiles = true, CanSSL = true, CanDedicatedIP = true;
  // A refused form: the number fields as typed (form field -> text), shown
  // instead of the numbers read, so that nothing typed turns into a 0.
  std::map<std::string, std::string> Typed;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void to_json(nlohmann::json& j, const packageForm& f) {
  // When editing, the kind is fixed, so ShowCustomers follows the package's kind and CustomersWhen
  // is empty. For a new package it follows the kinds on offer, with the condition kind=reseller
  // passed along.
  j = {{"P", packageJSON(f.P)},
       {"Editing", f.Editing},
       {"Kinds", f.Kinds},
       {"ChooseKind", f.Kinds.size() > 1},
       {"OneKind", f.Kinds.size() == 1 ? f.Kinds[0] : std::string()},
       {"OneKindReseller", f.Kinds.size() == 1 && f.Kinds[0] == "reseller"},
       {"ShowCustomers", f.Editing ? f.P.Kind == "reseller" : contains(f.Kinds, "reseller")},
       {"CustomersWhen", f.Editing ? std::string() : std::string("kind=reseller")},
       {"Error", f.Error},
       {"CanFiles", f.CanFiles},
       {"CanSSL", f.CanSSL},
       {"CanDedicatedIP", f.CanDedicatedIP},
       {"MaxTraffic", kMaxTrafficTB}};
  auto kinds = nlohmann::json::array();
  for (const auto& k : f.Kinds) kinds.push_back({{"Kind", k}, {"Selected", k == f.P.Kind}});
  j["KindOptions"] = kinds;
  // One row per offered engine with its database count.
  struct eng {
    const char* id;
    const char* label;
    const char* field;
    int64_t store::Package::*count;
  };
  static const eng engines[] = {{"postgresql", "PostgreSQL", "max_pg", &store::Package::MaxPG},
                                {"mysql", "MySQL", "max_mysql", &store::Package::MaxMySQL},
                                {"mongodb", "MongoDB", "max_mongo", &store::Package::MaxMongo}};
  auto rows = nlohmann::json::array();
  // Only offered engines get a row; Checked then tells whether this package includes the engine.
  for (const auto& e : engines)
    if (contains(f.Engines, e.id))
      rows.push_back({{"Engine", e.id},
                      {"Label", e.label},
                      {"Field", e.field},
                      {"Count", f.P.*e.count},
                      {"Checked", contains(f.P.DBEngines, e.id)}});
  j["EngineRows"] = rows;
  // This has to come after P and EngineRows are filled, because it replaces their numbers with the
  // typed text. A database limit such as max_pg stands in both places, so both are replaced.
  for (const auto& [field, text] : f.Typed) {
    if (field == "bandwidth_tb") j["P"]["BandwidthTB"] = text;
    for (const auto& l : kLimits)
      if (field == l.form) j["P"][l.key] = text;
    for (auto& r : j["EngineRows"])
      if (r["Field"] == field) r["Count"] = text;
  }
  auto php = nlohmann::json::array();
  for (const auto& v : f.PHPVersions) php.push_back({{"Version", v}, {"Checked", contains(f.P.PHPVersions, v)}});
  j["PHPRows"] = php;
  j["AnyPHP"] = !f.PHPVersions.empty();
}

struct packagesData {
  std::vector<store::Package> Packages;
};
void to_json(nlohmann::json& j, const packagesData& d) {
  auto list = nlohmann::json::array();
  for (const auto& p : d.Packages) list.push_back(packageJSON(p));
  j = {{"Packages", list}, {"AnyPackages", !d.Packages.empty()}};
}

// Builds the empty form and, with it, the viewer's allowance. An administrator is offered
// everything; a reseller gets only what their own package includes. Editing and saving start from
// this too, so a change here also changes what can be saved.
packageForm newPackageForm(Page& p) {
  packageForm f;
  f.Engines = kAllEngines;
  f.PHPVersions = phpVersions(p);
  const auto& me = p.who().User;
  if (me.Role == "admin") {
    f.Kinds = {"reseller"};
  } else {
    f.Kinds = {"customer"};
    std::optional<store::Package> own;
    try {
      own = packageOf(p.s, p.ctx(), me);
    } catch (const std::exception& e) {
      // A failed read is only logged and leaves own empty, so it is treated like having no
      // package: no engines, versions or extra rights are offered.
      p.warn("read own package", e);
    }
    if (!own) {
      f.Engines.clear();
      f.PHPVersions.clear();
      f.CanFiles = f.CanSSL = f.CanDedicatedIP = false;
    } else {
      std::vector<std::string> engines;
      for (const auto& e : kAllEngines)
        if (contains(own->DBEngines, e)) engines.push_back(e);
      f.Engines = engines;
      // An empty version list in the reseller's package means no restriction, so all versions stay
      // on offer. Engines work the other way round: an empty DBEngines leaves none.
      if (!own->PHPVersions.empty()) {
        std::vector<std::string> kept;
        for (const auto& v : f.PHPVersions)
          if (contains(own->PHPVersions, v)) kept.push_back(v);
        f.PHPVersions = kept;
      }
      f.CanFiles = own->AllowFilebrowser;
      f.CanSSL = own->AllowCustomSSL;
      f.CanDedicatedIP = own->AllowDedicatedIP;
    }
  }
  f.P = store::Package{};
  // Both branches above put exactly one entry into Kinds, so the first one exists and is the
  // preset.
  f.P.Kind = f.Kinds[0];
  f.P.Enabled = true;
  f.P.AllowCustomSSL = true;
  return f;
}

// The package of the path's {id} when the viewer may manage it; otherwise
// the 404 page has been written.
std::optional<store::Package> loadPackage(Page& p) {
  try {
    auto pkg = p.st().PackageByID(p.ctx(), p.pathValue("id"));
    // A package the viewer may not manage falls through to the same 404 as an unknown id, so the
    // answer does not reveal that it exists.
    if (packageMayManage(p.who().User, pkg)) return pkg;
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) {
      p.internal("read package", e);
      return std::nullopt;
    }
  }
  p.notFound();
  return std::nullopt;
}

void packagesList(Page& p) {
  packagesData d;
  try {
    d.Packages = p.st().ListPackages(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    // A failed read is logged and the page is still shown, with an empty list.
    p.log().error("list packages", {{"err", e.what()}});
  }
  p.show("packages", "Packages", d);
}

void packageNew(Page& p) { p.show("package_form", "New package", newPackageForm(p)); }

void packageEdit(Page& p) {
  auto pkg = loadPackage(p);
  if (!pkg) return;
  auto f = newPackageForm(p);
  // Only the chosen values are replaced; the lists of what may be offered stay those of the
  // viewer.
  f.P = *pkg;
  f.Editing = true;
  p.show("package_form", "Edit " + pkg->Name, f);
}

// Browsers leave an unticked checkbox out of the post, so an empty value means off.
bool checked(Page& p, const char* key) { return !p.form(key).empty(); }

// Every posted value of a repeated field, in the posted order.
std::vector<std::string> formValues(Page& p, const char* key) {
  p.form(key);  // parses the body
  const auto* l = p.r.postForm.list(key);
  return l ? *l : std::vector<std::string>{};
}

// Serves both creating and editing. It reads the whole form into n, checks it, and lets the store
// do the final checks while saving; a refusal on the way shows the form again and saves nothing.
// The audit entry and the quota push happen only after a successful save.
void packageSave(Page& p) {
  auto f = newPackageForm(p);
  std::optional<store::Package> stored;
  // The route for a new package has no {id}, so an empty value means creating.
  const bool editing = !p.pathValue("id").empty();
  if (editing) {
    stored = loadPackage(p);
    if (!stored) return;
    f.Editing = true;
  }
  const auto& me = p.who().User;
  store::Package n;
  n.ID = editing ? stored->ID : "";
  n.Kind = p.form("kind");
  n.Name = std::string(str::trimSpace(p.form("name")));
  n.Description = std::string(str::trimSpace(p.form("description")));
  n.Enabled = checked(p, "enabled");
  n.AllowFilebrowser = checked(p, "allow_filebrowser");
  n.AllowCustomSSL = checked(p, "allow_custom_ssl");
  n.AllowDedicatedIP = checked(p, "allow_dedicated_ip");
  n.BandwidthEnforce = checked(p, "bandwidth_enforce");
  // The posted kind counts only when an administrator creates a package. An edit keeps the stored
  // kind and owner, and a reseller's new package is always a customer package of their own,
  // whatever was posted.
  if (editing) {
    n.Kind = stored->Kind;
    n.OwnerID = stored->OwnerID;
  } else if (me.Role != "admin") {
    n.Kind = "customer";
    n.OwnerID = me.ID;
  }
  // Engines and PHP versions only filter: read before anything can be
  // refused, so that a refused form shows them as ticked.
  for (const auto& e : formValues(p, "db_engines"))
    if (contains(f.Engines, e) && !contains(n.DBEngines, e)) n.DBEngines.push_back(e);
  for (const auto& v : formValues(p, "php_versions"))
    if (contains(f.PHPVersions, v) && !contains(n.PHPVersions, v)) n.PHPVersions.push_back(v);
  // field: the id of the field a refusal is about ("" for the whole form).
  // The form comes back as typed.
  auto refuse = [&](const std::string& msg, const std::string& field = "") {
    // When a limit is refused, the limits after it have not been read into n yet. Taking the raw
    // text of every number field keeps those entries too, as well as the one that could not be
    // parsed.
    f.P = n;
    for (const auto& l : kLimits) f.Typed[l.form] = p.form(l.form);
    f.Typed["bandwidth_tb"] = p.form("bandwidth_tb");
    p.refuseField("package_form", "Package", f, field, msg);
  };
  // A reseller's kind was set to customer above and always passes, so this stops an
  // administrator's post with a kind other than reseller.
  if (!editing && !contains(f.Kinds, n.Kind)) return refuse("This package type is not allowed.");
  if (n.Name.empty() || n.Name.size() > 100) return refuse("Enter a name (up to 100 characters).", "name");
  for (const auto& l : kLimits) {
    auto v = std::string(str::trimSpace(p.form(l.form)));
    // An empty field leaves the value a fresh store::Package starts with, also when editing: the
    // stored limit is not carried over.
    if (v.empty()) continue;
    auto num = atoiRange(v, 0, l.max);
    if (!num)
      return refuse("Limits must be whole numbers from 0 to " + std::to_string(l.max) + " (" + l.form + ").", l.form);
    n.*l.field = *num;
  }
  if (auto t = std::string(str::trimSpace(p.form("bandwidth_tb"))); !t.empty()) {
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod would also take "1e3", "0x10" or "inf", so only digits and points are let through.
    // The check of end then catches text it reads only in part, such as "1.2.3", where it stops at
    // the second point.
    bool plain = t.find_first_not_of("0123456789.") == std::string::npos;
    if (!plain || end != t.c_str() + t.size() || !std::isfinite(v) || v < 0 || v > kMaxTrafficTB)
      return refuse("Traffic must be a number of TB between 0 and " + std::to_string(kMaxTrafficTB) + ".", "bandwidth_tb");
    // One TB is 1048576 MB, and adding 0.5 before the cut rounds to the nearest MB: 0.1 TB is
    // 104857.6 MB and is stored as 104858.
    n.BandwidthMB = static_cast<int64_t>(v * 1024 * 1024 + 0.5);
    // 2048 TB would be 2147483648 MB, one more than the column holds. The sum is done in 64 bits,
    // so even 100000 TB reaches this check without overflowing.
    if (n.BandwidthMB > kMaxBandwidthMB) return refuse("Traffic must be less than 2048 TB.", "bandwidth_tb");
  }

  try {
    if (editing)
      p.st().UpdatePackageChecked(p.ctx(), n);
    else
      n.ID = p.st().CreatePackageChecked(p.ctx(), n);
  } catch (const std::exception& e) {
    if (is(e, store::ErrExists)) return refuse("A package with this name already exists.", "name");
    if (is(e, store::ErrPoolExceeded)) {
      // A per-container cap above the reseller's stands under its field.
      std::string field;
      // Only an error that names a capped member can be matched to a form field. For any other
      // excess field stays empty, and the refusal is about the form as a whole.
      if (const auto* cap = as<store::PoolCapError>(e))
        for (const auto& l : kLimits)
          if (l.field == cap->Field) field = l.form;
      return refuse(std::string("This does not fit the reseller's package: ") + e.what(), field);
    }
    p.log().error("save package", {{"err", e.what()}});
    // The store's error text goes to the log only; the viewer gets a general message and keeps
    // what was typed.
    return refuse("Could not save the package.");
  }
  // For a new package the id is known only now, as CreatePackageChecked returned it.
  p.audit("package.save", "package", n.ID, {{"name", n.Name}});
  // The task can outlive this request, so it captures the server and not the page, and works with
  // the context it is handed instead of the request's.
  const Server* s = &p.s;
  p.s.background([s](const Context& c) { syncDiskQuotas(*s, c); });
  p.ok("/packages", "Saved package " + n.Name + ".");
}

void packageDelete(Page& p) {
  auto pkg = loadPackage(p);
  if (!pkg) return;
  try {
    p.st().DeletePackage(p.ctx(), pkg->ID);
  } catch (const std::exception& e) {
    // A package still assigned to users is an expected refusal with its own message, so it is kept
    // apart from real failures, which also pass on the error.
    if (is(e, store::ErrInUse)) return p.fail("/packages", "This package is still assigned to users.");
    p.failed("/packages", "Could not delete the package.", "delete package", e);
    return;
  }
  // The id and name come from the copy loaded before the deletion, since the store no longer has
  // the package.
  p.audit("package.delete", "package", pkg->ID, {{"name", pkg->Name}});
  p.ok("/packages", "Deleted package " + pkg->Name + ".");
}

}  // namespace

// The role lists only decide who gets to a handler. Which packages a reseller may touch is decided
// for each request by loadPackage, so a new route with an {id} has to go through it as well.
void packagesRoutes(Routes& m) {
  m.page("GET /packages", {"admin", "reseller"}, packagesList);
  m.page("GET /packages/new", {"admin", "reseller"}, packageNew);
  m.page("POST /packages/new", {"admin", "reseller"}, packageSave);
  m.page("GET /packages/{id}/edit", {"admin", "reseller"}, packageEdit);
  m.page("POST /packages/{id}/edit", {"admin", "reseller"}, packageSave);
  m.page("POST /packages/{id}/delete", {"admin", "reseller"}, packageDelete);
}

}  // namespace velqor::web
