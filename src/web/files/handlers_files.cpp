// The file manager. Every request names an account (u) and a path in its
// home (p); resolveTarget turns them into a fileTarget inside the acting
// user's scope, and the page asks the agent for exactly one operation on
// that home. The panel itself never touches the file system: it checks
// names and the disk quota, and streams uploads and downloads through
// without holding a file in memory.
#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "client/ops/files.h"
#include "files/files.h"
#include "web/core/download.h"
#include "web/core/owners.h"
#include "web/files/files.h"
#include "web/users/quota.h"

namespace velqor::web {

namespace {

constexpr int64_t kMaxEditBytes = 1 << 20;  // a file is offered for editing up to this size
constexpr int kMaxUploadMB = 512;            // what the upload form states per file
// The editor's text comes back form-encoded: a byte grows to at most three
// ("%XX"), and a line feed to six, since the browser sends it as CR LF
// ("%0D%0A"). The offered size then needs six times its bytes, and the form's
// other fields a little more.
constexpr int64_t kEditBodyLimit = 6 * kMaxEditBytes + (64 << 10);

struct fileTarget {
  store::User User;
  std::string Parent;
  std::string Rel;
};

// The first value of key in the URL; for a multipart body nothing more (the
// body is the upload's to stream); otherwise the URL-encoded form body's.
std::string param(http::Request& r, const std::string& key) {
  auto v = r.url.query().get(key);
  if (!v.empty()) return v;
  if (str::hasPrefix(r.header.get("Content-Type"), "multipart/")) return "";
  return r.postFormValue(key);
}

// The agent's stream query for path.
client::Query query(const fileTarget& t, const std::string& path) {
  return {{"user", {t.User.Username}}, {"parent", {t.Parent}}, {"path", {path}}};
}

std::string fileLink(const std::string& base, const std::string& rel, const fileTarget& t) {
  std::string out = base + "?";
  if (!rel.empty() && rel != ".") out += "p=" + str::queryEscape(rel) + "&";
  return out + "u=" + str::queryEscape(t.User.ID);
}

// The lexical folder of a path ("." for an entry in the home).
std::string folderOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}
std::string lastOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
std::string join(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

// Every CR LF pair as LF; a lone CR stays.
std::string crlfToLF(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string targetID(const fileTarget& t, const std::string& path) { return t.User.Username + ":" + path; }

struct noneData {
  bool Customer = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(noneData, Customer)

// The account and path of the request within the acting user's scope; when
// it declines, the 403, 404 or files_none page has been written.
std::optional<fileTarget> resolveTarget(Page& p) {
  const auto& me = p.who().User;
  if (me.Role == "customer" && !me.AllowFiles) {
    p.forbidden();
    return std::nullopt;
  }
  auto cands = owners(p);
  std::stable_sort(cands.begin(), cands.end(), [](const store::User& a, const store::User& b) {
    bool ca = a.Role == "customer", cb = b.Role == "customer";
    if (ca != cb) return ca;
    return a.Username < b.Username;
  });
  auto u = param(p.r, "u");
  const store::User* target = nullptr;
  for (const auto& c : cands) {
    if (u.empty() ? c.ID == me.ID : c.ID == u) target = &c;
  }
  if (!target && u.empty() && !cands.empty()) target = &cands.front();
  if (!target) {
    if (!u.empty()) {
      p.notFound();
    } else {
      p.show("files_none", "Files", noneData{me.Role == "customer"});
    }
    return std::nullopt;
  }
  std::string rel;
  try {
    rel = files::Clean(param(p.r, "p"));
  } catch (const Error&) {
    p.notFound();  // a path the rules refuse names nothing in the home
    return std::nullopt;
  }
  return fileTarget{*target, parentName(p.s, p.ctx(), *target), rel};
}

// An agent failure flashed with its prefix and the agent's message.
void agentFail(Page& p, const std::exception& e, const std::string& back, const std::string& prefix,
               std::string_view what) {
  p.answer(e, back, prefix + daemonMessage(e), what, prefix);
}

// --- the listing

struct crumb {
  std::string Name, Link;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(crumb, Name, Link)

struct ownerOption {
  std::string ID, Username;
  bool Selected = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ownerOption, ID, Username, Selected)

struct fileRow {
  std::string Name;
  bool Dir = false, Link_ = false;
  int64_t Size = 0;
  std::string Modified, Mode, Path, Link, EditLink, DownLink, DelLink, RenLink, UnzipAction;
  bool CanEdit = false, IsZip = false;
};
// Only what a row shows: a listing has thousands of rows, and every key is
// walked into the template's dictionary (a key left out shows its not_ twin).
void to_json(nlohmann::json& j, const fileRow& r) {
  j = {{"Name", r.Name}, {"Modified", r.Modified}, {"Mode", r.Mode}, {"DelLink", r.DelLink}, {"RenLink", r.RenLink}};
  if (r.Dir) {
    j["Dir"] = true;
    j["Link"] = r.Link;
    return;
  }
  j["Size"] = r.Size;
  j["HasSize"] = true;
  if (r.Link_) {
    j["IsLink"] = true;
    return;
  }
  j["File"] = true;
  j["DownLink"] = r.DownLink;
  if (r.CanEdit) {
    j["CanEdit"] = true;
    j["EditLink"] = r.EditLink;
  }
  if (r.IsZip) {
    j["IsZip"] = true;
    j["UnzipAction"] = r.UnzipAction;
  }
}

struct filesData {
  std::string Username, Dir, QueryU, UpLink, Error, QuotaFull, QuotaWarn;
  std::vector<ownerOption> Owners;
  std::vector<crumb> Crumbs;
  std::vector<fileRow> Rows;
  int MaxMB = kMaxUploadMB;
  std::string UploadAction, MkdirAction, NewFileAction;
};
void to_json(nlohmann::json& j, const filesData& d) {
  j = {{"Username", d.Username},   {"Folder", d.Dir},
       {"QueryU", d.QueryU},       {"UpLink", d.UpLink},
       {"Error", d.Error},         {"QuotaFull", d.QuotaFull},
       {"QuotaWarn", d.QuotaWarn}, {"Owners", d.Owners},
       {"ManyOwners", d.Owners.size() > 1},
       {"PathCrumbs", d.Crumbs},       {"Rows", d.Rows},
       {"AnyRows", !d.Rows.empty()},
       {"MaxMB", d.MaxMB},         {"UploadAction", d.UploadAction},
       {"MkdirAction", d.MkdirAction}, {"NewFileAction", d.NewFileAction}};
}

std::string quotaUsed(const quotaState& q) { return humanBytes(q.Used) + " of " + humanBytes(q.Limit); }

void filesList(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  filesData d;
  d.Username = t->User.Username;
  d.Dir = t->Rel;
  d.QueryU = t->User.ID;
  auto q = quotaOf(p.s, p.ctx(), t->User);
  if (q.Full())
    d.QuotaFull = "The disk quota is used up (" + quotaUsed(q) +
                  "). Uploads and zip extraction are blocked until you free some space.";
  else if (q.Warn())
    d.QuotaWarn = "The disk is " + std::to_string(q.Percent) + "% full (" + quotaUsed(q) + ").";
  for (const auto& o : owners(p))
    d.Owners.push_back({o.ID, o.Username, o.ID == t->User.ID});
  d.Crumbs.push_back({t->User.Username, fileLink("/files", ".", *t)});
  if (t->Rel != ".") {
    std::string upTo;
    for (auto part : str::split(t->Rel, "/")) {
      upTo = upTo.empty() ? std::string(part) : upTo + "/" + std::string(part);
      d.Crumbs.push_back({std::string(part), fileLink("/files", upTo, *t)});
    }
    d.UpLink = fileLink("/files", folderOf(t->Rel), *t);
  }
  try {
    auto list = client::FileList(p.agent(), p.ctx(),
                                 {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel});
    d.Rows.reserve(list.Entries.size());
    for (const auto& e : list.Entries) {
      fileRow r;
      r.Name = e.Name;
      r.Dir = e.Dir;
      r.Link_ = e.Link && !e.Dir;
      r.Size = e.Size;
      r.Modified = fmtTime(e.ModTime);
      r.Mode = e.Mode;
      r.Path = join(t->Rel, e.Name);
      if (r.Dir) {
        r.Link = fileLink("/files", r.Path, *t);
      } else if (!r.Link_) {
        r.Link = r.DownLink = fileLink("/files/download", r.Path, *t);
        r.EditLink = fileLink("/files/edit", r.Path, *t);
        r.CanEdit = e.Size <= kMaxEditBytes;
        r.IsZip = str::toLower(e.Name).ends_with(".zip");
        if (r.IsZip) r.UnzipAction = fileLink("/files/unzip", r.Path, *t);
      }
      r.DelLink = fileLink("/files/delete", r.Path, *t);
      r.RenLink = fileLink("/files/rename", r.Path, *t);
      d.Rows.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    d.Error = daemonMessage(e);  // the page is still shown, with the forms
  }
  d.UploadAction = fileLink("/files/upload", t->Rel, *t);
  d.MkdirAction = fileLink("/files/mkdir", t->Rel, *t);
  d.NewFileAction = fileLink("/files/newfile", t->Rel, *t);
  p.show("files", "Files", d);
}

// --- new folder and new file

void fileMkdir(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto back = fileLink("/files", t->Rel, *t);
  std::string name(str::trimSpace(p.form("name")));
  if (auto msg = files::leafProblem(name); !msg.empty()) return p.fail(back, msg);
  auto path = join(t->Rel, name);
  try {
    client::FileMkdir(p.agent(), p.ctx(), {.Username = t->User.Username, .Parent = t->Parent, .Path = path});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not create the folder: ", "file.mkdir");
  }
  p.audit("file.mkdir", "file", targetID(*t, path));
  p.ok(back, "Folder " + name + " created.");
}

void fileNew(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto back = fileLink("/files", t->Rel, *t);
  std::string name(str::trimSpace(p.form("name")));
  if (auto msg = files::leafProblem(name); !msg.empty()) return p.fail(back, msg);
  auto path = join(t->Rel, name);
  // The name is free only when the folder lists no entry of it: reading it
  // could fail for an entry that exists (a folder, a large or binary file),
  // and writing would then replace it with the empty file.
  try {
    auto list = client::FileList(p.agent(), p.ctx(),
                                 {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel});
    for (const auto& e : list.Entries)
      if (e.Name == name) return p.fail(back, name + " already exists.");
    client::FileWrite(p.agent(), p.ctx(),
                      {.Username = t->User.Username, .Parent = t->Parent, .Path = path, .Content = ""});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not create the file: ", "file.create");
  }
  p.audit("file.create", "file", targetID(*t, path));
  p.redirect(fileLink("/files/edit", path, *t));
}

// --- upload

// A multipart part as the agent's upload body.
class PartReader : public client::Reader {
 public:
  explicit PartReader(http::Part& part) : part_(part) {}
  std::size_t read(char* buf, std::size_t n) override { return part_.read(buf, n); }

 private:
  http::Part& part_;
};

void fileUpload(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto back = fileLink("/files", t->Rel, *t);
  auto q = quotaOf(p.s, p.ctx(), t->User);
  if (q.Over(p.r.contentLength))
    return p.fail(back, "The disk quota is used up (" + quotaUsed(q) + "). Delete files or ask for a bigger package.");
  http::MultipartReader* mr = nullptr;
  try {
    mr = &p.r.multipartReader();
  } catch (const std::exception&) {
    return p.fail(back, "The upload could not be read.");  // the sender's body is not multipart: nothing to log
  }
  bool overwrite = false;
  std::vector<std::string> problems;
  int count = 0;
  for (;;) {
    http::Part* part = nullptr;
    try {
      part = mr->nextPart();
    } catch (const std::exception&) {
      problems.push_back("the upload was interrupted or too large");  // the body broke: said to the user
      break;
    }
    if (!part) break;
    if (part->formName() == "overwrite") {
      char v[8];
      std::size_t got = 0;
      try {
        while (got < sizeof v) {
          auto n = part->read(v + got, sizeof v - got);
          if (n == 0) break;
          got += n;
        }
      } catch (const std::exception&) {
        problems.push_back("the upload was interrupted or too large");  // as above
        break;
      }
      overwrite = !str::trimSpace(std::string_view(v, got)).empty();
      continue;
    }
    auto raw = part->fileName();
    if (raw.empty()) continue;
    auto name = files::safeBase(raw);
    if (name.empty()) {
      problems.push_back("skipped a file with an unusable name");
      continue;
    }
    auto path = join(t->Rel, name);
    auto sq = query(*t, path);
    if (overwrite) sq["overwrite"] = {"1"};
    int64_t bytes = 0;
    try {
      PartReader body(*part);
      bytes = p.agent().Upload(p.ctx(), sq, body, -1);
    } catch (const std::exception& e) {
      if (client::refusalStatus(e) == 409)
        problems.push_back(name + " already exists (tick \"replace\" to overwrite)");
      else
        problems.push_back(name + ": " + daemonMessage(e));
      continue;
    }
    if (bytes < 0) bytes = 0;
    p.bestEffort("add upload to disk usage", [&] { p.st().AddDiskBytes(p.ctx(), t->User.ID, bytes); });
    p.audit("file.upload", "file", targetID(*t, path));
    ++count;
  }
  auto n = std::to_string(count);
  if (problems.empty()) return p.ok(back, "Uploaded " + n + " file(s).");
  auto joined = str::join(problems, "; ");
  if (count == 0) return p.fail(back, "Upload failed: " + joined);
  p.fail(back, "Uploaded " + n + " file(s), but: " + joined);
}

// --- download

void fileDownload(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  client::DownloadReply dl;
  try {
    dl = p.agent().Download(p.ctx(), query(*t, t->Rel));
  } catch (const std::exception& e) {
    return agentFail(p, e, fileLink("/files", folderOf(t->Rel), *t), "Could not download: ", "file.download");
  }
  auto& h = p.w.header();
  h.set("Content-Type", "application/octet-stream");
  h.set("Content-Disposition", files::contentDisposition(lastOf(t->Rel)));
  if (dl.length >= 0) h.set("Content-Length", std::to_string(dl.length));
  // A transfer that breaks after it started is cut: the browser sees a
  // broken download, not a shorter file that looks whole.
  if (std::string why; !sendStream(p.w, *dl.body, &why)) p.log().warn("download cut", {{"path", p.r.url.path}, {"err", why}});
  p.audit("file.download", "file", targetID(*t, t->Rel));
  dl.body->close();
}

// --- delete

struct confirmData {
  std::string Username, Name, Back, Action;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(confirmData, Username, Name, Back, Action)

void fileDeleteForm(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  if (t->Rel == ".") return p.notFound();
  p.show("file_delete", "Delete " + lastOf(t->Rel),
         confirmData{t->User.Username, t->Rel, fileLink("/files", folderOf(t->Rel), *t),
                     fileLink("/files/delete", t->Rel, *t)});
}

void fileDelete(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  if (t->Rel == ".") return p.notFound();
  auto back = fileLink("/files", folderOf(t->Rel), *t);
  try {
    client::FileRemove(p.agent(), p.ctx(),
                       {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel, .Recursive = true});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not delete: ", "file.delete");
  }
  p.audit("file.delete", "file", targetID(*t, t->Rel));
  p.ok(back, "Deleted " + lastOf(t->Rel) + ".");
}

// --- rename or move

void fileRenameForm(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  p.show("file_rename", "Rename " + lastOf(t->Rel),
         confirmData{t->User.Username, t->Rel, fileLink("/files", folderOf(t->Rel), *t),
                     fileLink("/files/rename", t->Rel, *t)});
}

void fileRename(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto back = fileLink("/files", folderOf(t->Rel), *t);
  std::string to;
  try {
    to = files::Clean(str::trimSpace(p.form("to")));
  } catch (const Error&) {
    to = ".";  // refused like the home itself, below
  }
  if (to == ".") return p.fail(back, "Enter the new path, for example public_html/new-name.html.");
  try {
    client::FileRename(p.agent(), p.ctx(),
                       {.Username = t->User.Username, .Parent = t->Parent, .From = t->Rel, .To = to});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not rename: ", "file.rename");
  }
  p.audit("file.rename", "file", targetID(*t, t->Rel), {{"to", to}});
  p.ok(fileLink("/files", folderOf(to), *t), "Renamed to " + to + ".");
}

// --- edit

struct editData {
  std::string Username, Name, Content, Back, Action, Error, Down;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(editData, Username, Name, Content, Back, Action, Error, Down)

void fileEditForm(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  editData d{t->User.Username, t->Rel, "", fileLink("/files", folderOf(t->Rel), *t),
             fileLink("/files/edit", t->Rel, *t), "", fileLink("/files/download", t->Rel, *t)};
  try {
    d.Content = client::FileRead(p.agent(), p.ctx(),
                                 {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel})
                    .Content;
  } catch (const std::exception& e) {
    d.Error = "This file cannot be edited here: " + daemonMessage(e);
  }
  p.show("file_edit", "Edit " + lastOf(t->Rel), d);
}

void fileEditSave(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto back = fileLink("/files/edit", t->Rel, *t);
  auto text = crlfToLF(p.form("content"));
  try {
    client::FileWrite(p.agent(), p.ctx(),
                      {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel, .Content = text});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not save: ", "file.write");
  }
  p.audit("file.write", "file", targetID(*t, t->Rel), {{"bytes", text.size()}});
  p.ok(back, "Saved.");
}

// --- extract

void fileUnzip(Page& p) {
  auto t = resolveTarget(p);
  if (!t) return;
  auto dest = folderOf(t->Rel);
  auto back = fileLink("/files", dest, *t);
  auto q = quotaOf(p.s, p.ctx(), t->User);
  if (q.Full())
    return p.fail(back, "The disk quota is used up (" + quotaUsed(q) + "). Free some space before extracting.");
  client::FileUnzipReply r;
  try {
    r = client::FileUnzip(p.agent(), p.ctx(),
                          {.Username = t->User.Username, .Parent = t->Parent, .Path = t->Rel, .Dest = dest});
  } catch (const std::exception& e) {
    return agentFail(p, e, back, "Could not extract: ", "file.unzip");
  }
  p.audit("file.unzip", "file", targetID(*t, t->Rel), {{"files", r.Files}});
  p.ok(back, "Extracted " + std::to_string(r.Files) + " file(s) into " + dest + ".");
}

}  // namespace

void fileRoutes(Routes& m) {
  m.page("GET /files", filesList);
  m.page("POST /files/mkdir", fileMkdir);
  m.page("POST /files/newfile", fileNew);
  m.page("POST /files/upload", {.bodyLimit = kUploadBodyLimit, .readDeadline = kUploadReadDeadline}, fileUpload);
  m.page("GET /files/download", {.deadline = kNoDeadline}, fileDownload);
  m.page("GET /files/delete", fileDeleteForm);
  m.page("POST /files/delete", fileDelete);
  m.page("GET /files/rename", fileRenameForm);
  m.page("POST /files/rename", fileRename);
  m.page("GET /files/edit", fileEditForm);
  m.page("POST /files/edit", {.bodyLimit = kEditBodyLimit}, fileEditSave);
  m.page("POST /files/unzip", fileUnzip);
}

}  // namespace velqor::web
