// The ports page: for every port the panel expects to be served, whether its
// service runs, what listens, whether the firewall lets it in and whether the
// server's public addresses answer; the certificates of the mail ports; the
// services the panel may control; every other listening port. The agent
// measures (ports.status), the panel decides what to ask and judges.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "client/ops/ports.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/presence.h"
#include "web/ports/ports.h"

namespace velqor::web {

namespace {

// A port that should be served. Unit must be a name that unitsAsked lists too, or judge finds no
// state for it and reports it as unknown. Public decides whether the firewall and the outside
// probes count for the row.
struct portExpect {
  std::string Service, Unit, Proto;
  int64_t Port = 0;
  bool Public = true;
};

struct portRow {
  portExpect E;
  std::string UnitState;
  std::vector<std::string> Listening;
  std::string Firewall;  // open, closed or empty
  std::vector<client::PortReach> Reach;
  bool OK = true;
  std::vector<std::string> Problems;
};

// CanStop also governs starting, since ServiceAllowed gives start and stop the same answer;
// CanControl stands for restart, which the needed units allow too.
struct serviceRow {
  client::PortUnit U;
  bool CanStop = false, CanControl = false;
};

struct portsData {
  std::vector<portRow> Rows;
  std::vector<serviceRow> Units;
  std::vector<client::PortCert> Certs;
  std::vector<client::PortListener> Others;
  bool Firewall = false;
  // The first call answered: only then does an absent firewall table say
  // anything about the ports.
  bool Measured = false;
  std::vector<std::string> PublicIPs;
  std::string CheckError;
};

// "5 Mar 2027": the day a certificate runs out.
std::string fmtDay(client::Time t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The day is taken in UTC, so the host's time zone does not shift it. strftime pads %d to two
  // digits, and the zero is cut below: 05 becomes 5.
  gmtime_r(&secs, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%d %b %Y", &tm);
  std::string out = b;
  if (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

void to_json(nlohmann::json& j, const portsData& d) {
  auto rows = nlohmann::json::array();
  for (const auto& r : d.Rows) {
    auto labels = nlohmann::json::array();
    for (const auto& l : r.Listening) labels.push_back({{"Label", l}});
    auto reach = nlohmann::json::array();
    for (const auto& x : r.Reach) reach.push_back({{"IP", x.IP}, {"OK", x.OK}, {"Error", x.Error}});
    // NoVerdict is neither open nor closed: the port is public, but there was no firewall table to
    // judge it by.
    rows.push_back({{"Service", r.E.Service},
                    {"Unit", r.E.Unit},
                    {"Proto", r.E.Proto},
                    {"Port", r.E.Port},
                    {"Public", r.E.Public},
                    {"Running", r.UnitState == "active"},
                    {"StateText", r.UnitState.empty() ? "unknown" : r.UnitState},
                    {"Listening", labels},
                    {"Open", r.Firewall == "open"},
                    {"Closed", r.Firewall == "closed"},
                    {"NoVerdict", r.E.Public && r.Firewall.empty()},
                    {"Reach", reach},
                    {"OK", r.OK},
                    {"Problems", str::join(r.Problems, "; ")}});
  }
  auto units = nlohmann::json::array();
  for (const auto& u : d.Units) {
    bool running = u.U.Active == "active";
    units.push_back({{"Name", u.U.Name},
                     {"Loaded", u.U.Loaded},
                     {"Running", running},
                     {"State", u.U.Active.empty() ? "unknown" : u.U.Active},
                     {"CanControl", u.CanControl},
                     {"Start", u.CanStop && !running},
                     {"Stop", u.CanStop && running},
                     {"RestartConfirm", "Restart " + u.U.Name + "?"},
                     {"StopConfirm", "Stop " + u.U.Name + "? What it serves is unavailable until it is started again."}});
  }
  auto certs = nlohmann::json::array();
  for (const auto& c : d.Certs) {
    // Reads "subject by issuer"; without a subject the issuer is dropped too and a dash is shown.
    // A default NotAfter means no known end, so no day is printed.
    std::string what;
    if (!c.Subject.empty()) what = c.Subject + (c.Issuer.empty() ? "" : " by " + c.Issuer);
    certs.push_back({{"Name", c.Name},
                     {"Port", c.Port},
                     {"Cert", what.empty() ? "–" : what},
                     {"Until", c.NotAfter == client::Time{} ? "" : fmtDay(c.NotAfter)},
                     {"Valid", c.Valid},
                     {"Problem", c.Problem}});
  }
  auto others = nlohmann::json::array();
  for (const auto& l : d.Others)
    others.push_back({{"Port", l.Port},
                      {"Proto", l.Proto},
                      {"Addr", l.Addr},
                      {"Local", l.Addr == "127.0.0.1" || l.Addr == "::1"},
                      {"Program", l.Program.empty() ? "–" : l.Program}});
  j = {{"Rows", rows},
       {"Units", units},
       {"Certs", certs},
       {"Others", others},
       {"HasCerts", !d.Certs.empty()},
       {"HasUnits", !d.Units.empty()},
       {"HasOthers", !d.Others.empty()},
       {"NoFirewall", d.Measured && !d.Firewall},
       {"CheckError", d.CheckError}};
}

// Each name is probed on five ports, so the cap holds a page load to 500 certificate probes.
constexpr size_t kMaxCertNames = 100;

// The expected ports, in the page's order; the SSH row's port is set later.
std::vector<portExpect> expectedPorts(const Config& cfg, bool mail, bool ftp) {
  int64_t panel = cfg.PanelPort == 0 ? 2006 : cfg.PanelPort;
  // SSH has to stay first: portsPage rewrites expect[0] with the port sshd is found on. The panel
  // application is the one row that is not public, so it is judged by its unit and listener alone.
  std::vector<portExpect> out = {
      {"SSH", "ssh", "tcp", 22, true},
      {"Web (HTTP)", "nginx", "tcp", 80, true},
      {"Web (HTTPS)", "nginx", "tcp", 443, true},
      {"Panel", "nginx", "tcp", panel, true},
      {"Panel application", "velqor-web", "tcp", 2087, false},
      {"DNS", "pdns", "tcp", 53, true},
      {"DNS", "pdns", "udp", 53, true},
  };
  if (mail) {
    out.push_back({"Mail (SMTP)", "postfix", "tcp", 25, true});
    out.push_back({"Mail submission (SSL/TLS)", "postfix", "tcp", 465, true});
    out.push_back({"Mail submission (STARTTLS)", "postfix", "tcp", 587, true});
    out.push_back({"IMAP (SSL/TLS)", "dovecot", "tcp", 993, true});
    out.push_back({"POP3 (SSL/TLS)", "dovecot", "tcp", 995, true});
  }
  if (ftp) {
    out.push_back({"FTP", "proftpd", "tcp", 21, true});
    out.push_back({"SFTP", "proftpd", "tcp", 2022, true});
  }
  return out;
}

// Every Unit of expectedPorts is in here under the same mail and ftp flags; drop one and its rows
// read unknown. PHP version 8.3 becomes php8.3-fpm, the form ServiceAllowed accepts.
std::vector<std::string> unitsAsked(bool mail, bool ftp, const std::vector<std::string>& php) {
  std::vector<std::string> out = {"velqord", "velqor-web", "nginx", "ssh", "pdns", "unbound", "postgresql", "fail2ban"};
  if (mail)
    for (const char* u : {"postfix", "dovecot", "opendkim", "rspamd", "redis-server"}) out.push_back(u);
  if (ftp) out.push_back("proftpd");
  for (const auto& v : php) out.push_back("php" + v + "-fpm");
  out.push_back("mariadb");
  out.push_back("docker");
  return out;
}

// The four settings may name the same address; listing it once keeps each port from being probed
// there repeatedly. Unset ones are skipped.
std::vector<std::string> publicIPs(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto* ip : {&cfg.WebIPv4, &cfg.MailIPv4, &cfg.NS1IP, &cfg.NS2IP})
    if (!ip->empty() && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  return out;
}

// The names whose certificates the mail ports are asked for: the panel's own
// domain, then mail.<domain> of every mail domain with mail on and an
// active certificate, by name; the first 100.
std::vector<std::string> certNames(Page& p) {
  std::vector<std::string> out;
  if (!p.cfg().PanelDomain.empty()) out.push_back(p.cfg().PanelDomain);
  auto domains = p.bestEffort("ports: mail domains",
                              [&] { return p.st().MailDomains(p.ctx(), p.who().User); },
                              std::vector<store::MailDomain>{});
  // Sorting before the cut makes the choice of names independent of the store's order; the panel's
  // own domain already stands first and is not cut.
  std::stable_sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& d : domains)
    if (d.Enabled && d.CertStatus == "active") out.push_back("mail." + d.Name);
  if (out.size() > kMaxCertNames) out.resize(kMaxCertNames);
  return out;
}

// Turns the measurements into rows and leftovers. d.Firewall must be set and a.Reach must hold the
// probe results before the call. Problems add up instead of stopping at the first, so a dead
// service can show its state, the missing listener and the silent addresses at once.
void judge(portsData& d, const std::vector<portExpect>& expect, const client::PortsStatusReply& a) {
  std::map<std::string, std::string> state;
  for (const auto& u : a.Units) state[u.Name] = u.Loaded ? u.Active : "not installed";
  // Protocol and port together make a claim: only tcp 443 is expected, so a listener on udp 443
  // still appears among the others.
  std::set<std::pair<std::string, int64_t>> claimed;
  for (const auto& e : expect) {
    portRow r;
    r.E = e;
    if (auto it = state.find(e.Unit); it != state.end()) r.UnitState = it->second;
    if (r.UnitState != "active") {
      r.OK = false;
      r.Problems.push_back(e.Unit + " is " + (r.UnitState.empty() ? "unknown" : r.UnitState));
    }
    for (const auto& l : a.Listeners)
      if (l.Proto == e.Proto && l.Port == e.Port) r.Listening.push_back(listenLabel(l));
    claimed.insert({e.Proto, e.Port});
    if (r.Listening.empty()) {
      r.OK = false;
      r.Problems.push_back("nothing listens");
    }
    // For a port that is not public, or with no firewall table, Firewall stays empty and the row
    // is not faulted.
    if (e.Public && d.Firewall) {
      if (portcheck::Opens(e.Proto == "udp" ? a.Firewall.UDP : a.Firewall.TCP, e.Port)) {
        r.Firewall = "open";
      } else {
        r.Firewall = "closed";
        r.OK = false;
        r.Problems.push_back("the firewall does not let it in");
      }
    }
    // portsPage probes TCP only. A row without any probe result is not faulted, so a failed probe
    // call does not by itself mark ports as broken.
    if (e.Public && e.Proto == "tcp")
      for (const auto& x : a.Reach)
        if (x.Port == e.Port) {
          r.Reach.push_back(x);
          if (!x.OK) {
            r.OK = false;
            r.Problems.push_back("no answer on " + x.IP);
          }
        }
    d.Rows.push_back(std::move(r));
  }
  for (const auto& l : a.Listeners)
    if (!claimed.contains({l.Proto, l.Port})) d.Others.push_back(l);
  // Listeners beyond loopback come first; the agent's order is kept within each group.
  std::stable_partition(d.Others.begin(), d.Others.end(), [](const auto& l) { return !isLocal(l.Addr); });
}

// Works in two agent calls. The first reports units, listeners and the firewall; the second probes
// addresses and certificates, and has to wait because the SSH port comes from the first reply's
// listeners. Both replies are merged into a, which judge reads as one.
void portsPage(Page& p) {
  portsData d;
  bool mail = false, ftp = false;
  if (p.s.hasAgent()) {
    // These flags choose what is expected: when the question fails, the mail or FTP rows are left
    // out rather than reported as broken.
    mail = mailServer(p.s, p.ctx()).Installed;
    ftp = ftpInstalled(p.s, p.ctx());
  }
  auto expect = expectedPorts(p.cfg(), mail, ftp);
  auto units = unitsAsked(mail, ftp, p.s.hasAgent() ? phpVersions(p) : std::vector<std::string>{});
  d.PublicIPs = publicIPs(p.cfg());
  auto names = mail ? certNames(p) : std::vector<std::string>{};

  client::PortsStatusReply a;
  try {
    a = client::PortsStatus(p.agent(), p.ctx(), {.Units = units});
  } catch (const std::exception& e) {
    p.warn("ports.status", e);
    // Without the first reply there is nothing to judge. Measured is still false here, so the page
    // does not claim that the firewall is absent.
    d.CheckError = daemonMessage(e);
    p.show("ports", "Ports and services", d);
    return;
  }
  d.Measured = true;

  // The SSH row follows the port sshd listens on, and so do its probes.
  for (const auto& l : a.Listeners)
    if (l.Proto == "tcp" && l.Program == "sshd") {
      // The first sshd listener on TCP wins, for example 2222; when none is found the row keeps
      // 22.
      expect[0].Port = l.Port;
      break;
    }
  client::PortsProbeRequest probes;
  // Every public TCP port is paired with every public address: without mail and FTP that is five
  // ports, so two addresses give ten probes.
  for (const auto& e : expect)
    if (e.Public && e.Proto == "tcp")
      for (const auto& ip : d.PublicIPs) probes.Reach.push_back({.IP = ip, .Port = e.Port});
  for (const auto& n : names)
    for (int64_t port : {25, 465, 587, 993, 995}) probes.Certs.push_back({.Name = n, .Port = port});
  // With nothing to probe the second call is saved. If it fails, the first reply is still judged
  // and shown together with the error.
  if (!probes.Reach.empty() || !probes.Certs.empty()) {
    try {
      auto b = client::PortsProbe(p.agent(), p.ctx(), probes);
      a.Reach = std::move(b.Reach);
      a.Certs = std::move(b.Certs);
    } catch (const std::exception& e) {
      p.warn("ports.status probes", e);
      d.CheckError = daemonMessage(e);
    }
  }

  for (const auto& u : a.Units)
    d.Units.push_back({u, portcheck::ServiceAllowed(u.Name, "stop"), portcheck::ServiceAllowed(u.Name, "restart")});
  d.Certs = a.Certs;
  d.Firewall = a.Firewall.Present;
  judge(d, expect, a);
  p.show("ports", "Ports and services", d);
}

void serviceControl(Page& p) {
  auto unit = p.form("unit");
  auto action = p.form("action");
  // ServiceAllowed accepts status, but that belongs to the GET page. Let through here, it would be
  // audited as an action and answered with "is restarted."
  if (action == "status" || !portcheck::ServiceAllowed(unit, action)) {
    p.fail("/ports", "That is not possible from the panel.");
    return;
  }
  try {
    client::ServiceControl(p.agent(), p.ctx(), {.Unit = unit, .Action = action});
  } catch (const std::exception& e) {
    p.warn("service.control", e);
    p.fail("/ports", daemonMessage(e));
    return;
  }
  p.audit("service." + action, "service", unit);
  // Only a restart gets this far for these two, since ServiceAllowed refuses to start or stop
  // them.
  if (unit == "velqor-web" || unit == "velqord") {
    p.ok("/ports#services", unit + " restarts now: reload this page in a few seconds.");
    return;
  }
  const char* done = action == "start" ? " is started." : action == "stop" ? " is stopped." : " is restarted.";
  p.ok("/ports#services", unit + done);
}

void serviceStatus(Page& p) {
  auto unit = p.pathValue("unit");
  // The unit comes from the URL, so it is checked before it goes to the agent; a name outside the
  // rules looks like a missing page.
  if (!portcheck::ServiceAllowed(unit, "status")) {
    p.notFound();
    return;
  }
  client::ServiceControlReply r;
  try {
    r = client::ServiceControl(p.agent(), p.ctx(), {.Unit = unit, .Action = "status"});
  } catch (const std::exception& e) {
    p.warn("service.control status", e);
    p.fail("/ports", daemonMessage(e));
    return;
  }
  p.show("service_status", "Status of " + unit,
         nlohmann::json{{"Unit", unit}, {"Output", r.Output}, {"RestartConfirm", "Restart " + unit + "?"}});
}

}  // namespace

void portsRoutes(Routes& m) {
  m.page("GET /ports", {"admin"}, portsPage);
  m.page("POST /ports/service", {"admin"}, serviceControl);
  m.page("GET /ports/service/{unit}", {"admin"}, serviceStatus);
}

}  // namespace velqor::web
