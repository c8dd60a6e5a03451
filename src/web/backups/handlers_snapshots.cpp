// The Backups page: an account's snapshots, the restore of one into a new
// folder of its home and the download of a file of one.
#include <optional>
#include <vector>

#include "client/ops/backups.h"
#include "files/files.h"
#include "web/backups/backups.h"
#include "web/core/download.h"
#include "web/core/owners.h"
#include "web/core/page.h"

namespace velqor::web {

void backupPagesRoutes(Routes& m);

namespace {

struct whose {
  std::optional<store::User> owner;
  std::vector<store::User> offered;  // empty for a customer
};

// Whose backups a request is about: a customer always his own; anyone else
// one of the accounts he may act for, named by user (query, then form),
// else the first of them.
whose backupOwner(Page& p) {
  const auto& me = p.who().User;
  if (me.Role == "customer") return {me, {}};
  whose w{std::nullopt, owners(p)};
  std::string want = p.r.url.query().get("user");
  if (want.empty()) want = p.form("user");
  if (want.empty()) want = me.Username;
  for (const auto& u : w.offered)
    if (u.Username == want) {
      w.owner = u;
      return w;
    }
  if (want == me.Username && !w.offered.empty()) w.owner = w.offered.front();
  return w;
}

std::string ownerPage(const store::User& u) { return "/backups?user=" + http::queryEscape(u.Username); }

void backupsPage(Page& p) {
  auto w = backupOwner(p);
  nlohmann::json d = {{"Owner", ""}, {"Owners", nlohmann::json::array()}, {"Snapshots", nlohmann::json::array()},
                      {"Error", ""}};
  for (const auto& u : w.offered)
    d["Owners"].push_back({{"Name", u.Username}, {"Selected", w.owner && w.owner->ID == u.ID}});
  d["AnyOwners"] = !w.offered.empty();
  if (!w.owner) {
    if (!w.offered.empty() || !p.r.url.query().get("user").empty()) return p.notFound();
    return p.show("backups", "Backups", d);
  }
  const auto& owner = *w.owner;
  d["Owner"] = owner.Username;
  std::vector<backup::Snapshot> snaps;
  try {
    snaps = client::BackupSnapshots(p.agent(), p.ctx(), {.Owner = owner.Username}).Snapshots;
  } catch (const std::exception& e) {
    d["Error"] = daemonMessage(e);
  }
  std::vector<std::string> files;
  if (!snaps.empty())
    files = p.bestEffort(
        "list backup files",
        [&] {
          return client::BackupFiles(p.agent(), p.ctx(), {.Snapshot = snaps.front().Short, .Owner = owner.Username})
              .Files;
        },
        std::vector<std::string>{});
  bool first = true;
  for (const auto& s : snaps) {
    nlohmann::json row = {{"Short", s.Short}, {"Time", fmtTime(s.Time)}, {"Files", nlohmann::json::array()}};
    if (first)
      for (const auto& f : files)
        row["Files"].push_back({{"Name", f},
                                {"Href", "/backups/" + http::pathEscape(s.Short) + "/file?user=" +
                                             http::queryEscape(owner.Username) + "&f=" + http::queryEscape(f)}});
    first = false;
    row["AnyFiles"] = !row["Files"].empty();
    d["Snapshots"].push_back(row);
  }
  d["AnySnapshots"] = !snaps.empty();
  p.show("backups", "Backups", d);
}

void backupRestore(Page& p) {
  auto w = backupOwner(p);
  if (!w.owner) return p.notFound();
  const auto snap = p.pathValue("snapshot");
  // Only a snapshot id reaches the agent.
  if (!backup::validSnapshotID(snap)) return p.notFound();
  const auto back = ownerPage(*w.owner);
  client::BackupRestoreReply got;
  try {
    const auto parent = parentName(p.s, p.ctx(), *w.owner);
    got = client::BackupRestore(p.agent(), p.ctx(), {.Snapshot = snap, .Owner = w.owner->Username, .Parent = parent});
  } catch (const std::exception& e) {
    return p.fail(back, "The files could not be restored: " + daemonMessage(e));
  }
  p.audit("backup.restore", "user", w.owner->ID, {{"snapshot", snap}, {"folder", got.Folder}});
  p.ok(back, "Restored into the folder " + got.Folder +
                 " of the home directory: the files under files/, the databases under databases/. Nothing else "
                 "was changed.");
}

void backupFile(Page& p) {
  auto w = backupOwner(p);
  if (!w.owner) return p.notFound();
  const auto snap = p.pathValue("snapshot");
  const auto file = p.r.url.query().get("f");
  // Only a snapshot id and a file a backup holds reach the agent.
  if (!backup::validSnapshotID(snap) || !backup::validFileName(file)) return p.notFound();
  std::unique_ptr<client::Reader> in;
  try {
    in = p.agent().BackupFile(p.ctx(), snap, w.owner->Username, file);
  } catch (const std::exception& e) {
    if (p.ctx().done()) return;  // the browser went away: nobody to answer
    return p.fail(ownerPage(*w.owner), "The file could not be read: " + daemonMessage(e));
  }
  p.audit("backup.download", "user", w.owner->ID, {{"snapshot", snap}, {"file", file}});
  const auto base = file.substr(file.rfind('/') + 1);
  auto& h = p.w.header();
  h.set("Content-Type", "application/octet-stream");
  h.set("Content-Disposition", files::contentDisposition(snap + "-" + base));
  h.set("Cache-Control", "no-store");
  // A copy that breaks after it started is cut, never a short file.
  if (std::string why; !sendStream(p.w, *in, &why))
    p.log().warn("backup file stream", {{"path", p.r.url.path}, {"err", why}});
  in->close();
}

}  // namespace

void backupPagesRoutes(Routes& m) {
  m.page("GET /backups", backupsPage);
  m.page("POST /backups/{snapshot}/restore", backupRestore);
  m.page("GET /backups/{snapshot}/file", {.deadline = kNoDeadline}, backupFile);
}

}  // namespace velqor::web
