// The file manager through the whole handler chain, with the stand-in agent
// doing the file work in a real folder per account.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http/testserver.h"
#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

namespace {

struct Files : Panel {
  Files() {
    start(agentConfig(), {.agent = true});
    // Runs after the accounts exist, so it reaches their packages too. ScopeAndPaths takes the
    // permission away again for bob alone.
    exec("UPDATE packages SET allow_filebrowser = true");
  }
  std::string admin = user("root", "admin");
  std::string res = reseller("res");
  std::string ann = customer("ann", res);
  std::string bob = customer("bob");

  // The folder is made on demand, so a test can name a home that nothing has touched yet. put()
  // and read() both go through here.
  fs::path home(const std::string& name) {
    auto h = fs::path(sim.process().root) / "home" / name;
    fs::create_directories(h);
    return h;
  }
  void put(const std::string& name, const std::string& rel, const std::string& data) {
    auto f = home(name) / rel;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << data;
  }
  // A missing file reads as an empty string, so a test for an empty or absent file needs
  // fs::exists or a similar check as well.
  std::string read(const std::string& name, const std::string& rel) {
    std::ifstream in(home(name) / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the stored figure if there is one, so a test can move the same account from nearly
  // full to full. It changes only the database; no file on disk grows.
  void usage(const std::string& id, int64_t bytes) {
    exec("INSERT INTO quota_usage (user_id, disk_bytes) VALUES ('" + id + "', " + std::to_string(bytes) +
         ") ON CONFLICT (user_id) DO UPDATE SET disk_bytes = excluded.disk_bytes");
  }
  // An empty path leaves p out altogether, which is how the delete test asks for the home itself.
  static std::string q(const std::string& id, const std::string& p = "") {
    return "u=" + id + (p.empty() ? "" : "&p=" + str::queryEscape(p));
  }
  // A multipart body of (name, filename, data) parts.
  struct part {
    std::string name, filename, data;
  };
  // Parts are written in the order given, which matters because the overwrite switch affects only
  // what follows it. A part without a filename becomes a plain form field. The CSRF token goes
  // into the query, outside the body that the handler streams.
  Result upload(const std::string& who, const std::string& query, const std::vector<part>& parts) {
    std::string b;
    for (const auto& p : parts) {
      b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
      b += "\r\n\r\n" + p.data + "\r\n";
    }
    b += "--XyZ--\r\n";
    auto v = as(who);
    return v.send("POST", "/files/upload?" + query + "&_csrf=" + auth::CSRFToken(web::sha256(v.token)), b,
                  {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
};

TEST_F(Files, ListingRowsAndTheirLinks) {
  put("ann", "small.txt", std::string(1048576, 'a'));
  put("ann", "big.txt", std::string(1048577, 'b'));
  // The upper-case ending shows that the unzip button does not depend on the case of ".zip".
  put("ann", "Site.ZIP", "zz");
  fs::create_directories(home("ann") / "public_html");
  // The link points out of the home. The row may be listed, but it must offer neither download nor
  // edit.
  fs::create_symlink("/etc", home("ann") / "etc-link");
  auto r = as(ann).get("/files");
  ASSERT_EQ(r.code, 200);
  // Without p the agent is asked for ".", the home itself, and the reseller's name goes along as
  // parent.
  EXPECT_EQ(sim.last("file.list"), json({{"username", "ann"}, {"parent", "res"}, {"path", "."}}));
  // Exactly 1 MiB is offered for editing, one byte more is not.
  EXPECT_THAT(r.body, HasSubstr("href=\"/files/edit?p=small.txt&amp;u=" + ann + "\""));
  EXPECT_THAT(r.body, Not(HasSubstr("/files/edit?p=big.txt")));
  EXPECT_THAT(r.body, HasSubstr("action=\"/files/unzip?p=Site.ZIP&amp;u=" + ann + "\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/files?p=public_html&amp;u=" + ann + "\""));
  EXPECT_THAT(r.body, Not(HasSubstr("/files/edit?p=public_html")));
  EXPECT_THAT(r.body, Not(HasSubstr("/files/download?p=etc-link")));
  EXPECT_THAT(r.body, Not(HasSubstr("/files/edit?p=etc-link")));
  EXPECT_THAT(r.body, HasSubstr("href=\"/files/download?p=big.txt&amp;u=" + ann + "\""));

  // A folder that is a file: the agent's message over an empty table, forms in place.
  auto f = as(ann).get("/files?" + q(ann, "small.txt"));
  EXPECT_EQ(f.code, 200);
  EXPECT_THAT(f.body, HasSubstr("This folder is empty."));
  EXPECT_THAT(f.body, HasSubstr("not a directory"));
  EXPECT_THAT(f.body, HasSubstr("Create folder"));
  EXPECT_THAT(f.body, HasSubstr("↑ up"));
}

TEST_F(Files, ScopeAndPaths) {
  EXPECT_EQ(as(bob).get("/files?" + q(ann)).code, 404);    // another customer's home
  EXPECT_EQ(as(res).get("/files?" + q(ann)).code, 200);    // his customer's
  EXPECT_EQ(as(res).get("/files?" + q(bob)).code, 404);    // not his customer
  EXPECT_EQ(as(admin).get("/files?" + q(admin)).code, 404);  // administrators have no file manager home
  EXPECT_EQ(as(admin).get("/files?" + q(bob)).code, 200);
  // Without u an administrator lands in the first customer's home.
  as(admin).get("/files");
  EXPECT_EQ(sim.last("file.list")["username"], "ann");
  // A path the rules refuse is 404 and reaches no agent.
  sim.ctl("reset");
  // The reset above cleared the earlier listings, so the check after this loop proves that the
  // refusal came from the panel.
  for (auto p : {"..", "a/../b", "a\tb"}) EXPECT_EQ(as(ann).get("/files?" + q(ann, p)).code, 404) << p;
  EXPECT_FALSE(sim.received("file.list"));
  // A customer whose package has no file manager: 403 whatever u says.
  exec("UPDATE packages SET allow_filebrowser = false WHERE id = (SELECT package_id FROM users WHERE id = '" + bob +
       "')");
  // The same request gave 404 at the top of this test. Now it gives 403, so the package is checked
  // before the scope of u.
  EXPECT_EQ(as(bob).get("/files?" + q(ann)).code, 403);
}

TEST_F(Files, NoHomeAndQuotaNotices) {
  // Nobody in scope with a home: the files_none page, 200; a u given: 404.
  auto lone = user("lone", "reseller");
  auto r = as(lone).get("/files");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("This account has no home directory on the server, so there are no files to show."));
  EXPECT_THAT(r.body, HasSubstr("cannot be a system account"));
  EXPECT_EQ(as(lone).get("/files?" + q(ann)).code, 404);
  // 100 MB of disk: 90 % warns, 100 % is full.
  usage(ann, 94371840);
  EXPECT_THAT(as(ann).get("/files").body, HasSubstr("The disk is 90% full (90.0 MB of 100.0 MB)."));
  usage(ann, 104857600);
  EXPECT_THAT(as(ann).get("/files").body,
              HasSubstr("The disk quota is used up (100.0 MB of 100.0 MB). Uploads and zip extraction are blocked"));
}

TEST_F(Files, NewFolderAndNewFile) {
  auto back = "/files?u=" + ann;
  // The blanks around the name are trimmed before the folder is made.
  auto r = as(ann).post("/files/mkdir?" + q(ann), {{"name", "  x  "}});
  EXPECT_EQ(r.flash(), "ok|Folder x created.");
  EXPECT_TRUE(fs::is_directory(home("ann") / "x"));
  EXPECT_EQ(sim.last("file.mkdir"), json({{"username", "ann"}, {"parent", "res"}, {"path", "x"}}));
  EXPECT_EQ(audit("file.mkdir"), "file ann:x {}");
  struct {
    std::string name, msg;
  } refused[] = {
      {"a/b", "Enter a name without slashes (up to 255 characters)."},
      {"", "Enter a name without slashes (up to 255 characters)."},
      {"line\nbreak", "Enter a name without control characters such as tabs or line breaks."},
      {"tab\there", "Enter a name without control characters such as tabs or line breaks."},
  };
  // Both forms must give the same message for the same bad name.
  for (const auto& c : refused) {
    EXPECT_EQ(as(ann).post("/files/mkdir?" + q(ann), {{"name", c.name}}).flash(), "error|" + c.msg) << c.name;
    EXPECT_EQ(as(ann).post("/files/newfile?" + q(ann), {{"name", c.name}}).flash(), "error|" + c.msg) << c.name;
  }
  // New file: an existing file or folder of that name is never replaced.
  put("ann", "x/keep.txt", "kept");
  r = as(ann).post("/files/newfile?" + q(ann, "x"), {{"name", "keep.txt"}});
  EXPECT_EQ(r.flash(), "error|keep.txt already exists.");
  EXPECT_EQ(read("ann", "x/keep.txt"), "kept");
  fs::create_directories(home("ann") / "x" / "sub");
  EXPECT_EQ(as(ann).post("/files/newfile?" + q(ann, "x"), {{"name", "sub"}}).flash(), "error|sub already exists.");
  // No write was sent for the file or the folder, so the name is looked up first and not left to
  // the agent's write to refuse.
  EXPECT_FALSE(sim.received("file.write"));
  r = as(ann).post("/files/newfile?" + q(ann, "x"), {{"name", "new.txt"}});
  EXPECT_EQ(r.code, 303);
  // A new file opens in the editor. The slash in p is escaped, and the & stays plain because this
  // is a header and not HTML.
  EXPECT_EQ(r.header.get("Location"), "/files/edit?p=x%2Fnew.txt&u=" + ann);
  EXPECT_TRUE(fs::is_regular_file(home("ann") / "x" / "new.txt"));
  EXPECT_EQ(audit("file.create"), "file ann:x/new.txt {}");
  // The agent's refusal, with its message.
  sim.fail("file.mkdir", {.status = 507, .msg = "disk full", .times = 1});
  EXPECT_EQ(as(ann).post("/files/mkdir?" + q(ann), {{"name", "y"}}).flash(),
            "error|Could not create the folder: disk full (HTTP 507)");
  (void)back;
}

TEST_F(Files, UploadStreamsEachPart) {
  put("ann", "b.txt", "old");
  // The second part carries a folder in its filename; only the last element, b.txt, is used. It
  // collides with the existing file, yet c.txt after it is still stored: one refused part does not
  // end the upload.
  auto r = upload(ann, q(ann), {{"file", "a.txt", "AAA"}, {"file", "dir/b.txt", "BBB"}, {"file", "c.txt", "CCC"}});
  EXPECT_EQ(r.flash(), "error|Uploaded 2 file(s), but: b.txt already exists (tick \"replace\" to overwrite)");
  EXPECT_EQ(read("ann", "a.txt"), "AAA");
  EXPECT_EQ(read("ann", "b.txt"), "old");
  EXPECT_EQ(read("ann", "c.txt"), "CCC");
  // Chunked transfer means the data is passed on without a length stated in advance.
  EXPECT_EQ(sim.ctl("last", {{"op", "file.upload"}})["transfer"], "chunked");
  EXPECT_EQ(audits("file.upload").size(), 2u);
  // The switch applies to the parts after it only.
  r = upload(ann, q(ann), {{"file", "b.txt", "NEW"}, {"overwrite", "", "1"}});
  EXPECT_EQ(r.flash(), "error|Upload failed: b.txt already exists (tick \"replace\" to overwrite)");
  // With the switch first, b.txt is replaced. The message starts with "Uploaded 1 file(s), but"
  // because something was stored; when nothing is, it starts with "Upload failed".
  r = upload(ann, q(ann), {{"overwrite", "", "1"}, {"file", "b.txt", "NEW"}, {"file", "..", "x"}});
  EXPECT_EQ(r.flash(), "error|Uploaded 1 file(s), but: skipped a file with an unusable name");
  EXPECT_EQ(read("ann", "b.txt"), "NEW");
  EXPECT_EQ(upload(ann, q(ann), {{"note", "", "hi"}}).flash(), "ok|Uploaded 0 file(s).");
  // The folder "up" is not made by the test; the upload brings it into being.
  EXPECT_EQ(upload(ann, q(ann, "up"), {{"file", "d.txt", "D"}}).flash(), "ok|Uploaded 1 file(s).");
  EXPECT_EQ(read("ann", "up/d.txt"), "D");
  // A name the path rules refuse is skipped, not made.
  EXPECT_EQ(upload(ann, q(ann), {{"file", "tab\there", "x"}}).flash(),
            "error|Upload failed: skipped a file with an unusable name");
}

TEST_F(Files, UploadOverTheQuotaIsRefusedBeforeTheBody) {
  // 100 MB of disk; the stored usage leaves less than the request's length.
  usage(ann, 104857590);
  sim.ctl("reset");
  auto r = upload(ann, q(ann), {{"file", "a.txt", "AAAAAAAAAAAAAAAAAAAA"}});
  EXPECT_THAT(r.flash(), HasSubstr("error|The disk quota is used up ("));
  EXPECT_THAT(r.flash(), HasSubstr("). Delete files or ask for a bigger package."));
  EXPECT_FALSE(sim.received("file.upload"));
  // A reseller's home is not tested.
  usage(res, 10485759000);
  EXPECT_EQ(upload(res, q(res), {{"file", "a.txt", "A"}}).flash(), "ok|Uploaded 1 file(s).");
}

TEST_F(Files, DownloadStreamsWithItsHeaders) {
  put("ann", "dir/na\xc3\xafve;1.txt", "hello");
  auto r = as(ann).get("/files/download?" + q(ann, "dir/na\xc3\xafve;1.txt"));
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header.get("Content-Type"), "application/octet-stream");
  // The plain filename is a fallback in ASCII: the two bytes of ï become one underscore and the
  // semicolon another, since it would end the parameter. The starred form keeps the real name,
  // percent-encoded.
  EXPECT_EQ(r.header.get("Content-Disposition"),
            "attachment; filename=\"na_ve_1.txt\"; filename*=UTF-8''na%C3%AFve%3B1.txt");
  EXPECT_EQ(r.header.get("Content-Length"), "5");
  EXPECT_EQ(audit("file.download"), "file ann:dir/na\xc3\xafve;1.txt {}");
  auto m = as(ann).get("/files/download?" + q(ann, "dir/missing"));
  EXPECT_EQ(m.code, 303);
  // Nothing has been sent to the browser yet, so a missing file can still end in a redirect to its
  // folder with a message.
  EXPECT_EQ(m.header.get("Location"), "/files?p=dir&u=" + ann);
  EXPECT_THAT(m.flash(), HasSubstr("error|Could not download: "));
}

// A download that breaks after it started reaches the browser as a broken
// transfer, never as a shorter file that looks whole.
TEST_F(Files, DownloadCutHalfWayIsAborted) {
  put("ann", "big.bin", std::string(3 << 20, 'z'));
  // A real socket is needed here: the broken transfer shows only in the bytes that reach the
  // client, compared with the length announced.
  http::testing::TestServer srv([&](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); });
  sim.ctl("cut", {{"op", "file.download"}, {"bytes", 1 << 20}});
  http::testing::RawClient c(srv.port());
  c.send("GET /files/download?" + q(ann, "big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: velqor_session=" +
         tokenOf(ann) + "\r\n\r\n");
  std::string got;
  for (int b; (b = c.byte(std::chrono::milliseconds(5000))) >= 0;) got += static_cast<char>(b);
  auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  EXPECT_THAT(got.substr(0, head), HasSubstr("Content-Length: " + std::to_string(3 << 20)));
  // The header promised 3 MiB but the agent was cut at 1 MiB. The 4 taken off is the blank line
  // between head and body. A client that compares the two can tell that the file is incomplete.
  EXPECT_LT(got.size() - head - 4, static_cast<std::size_t>(3 << 20));
}

TEST_F(Files, DeleteAndRename) {
  put("ann", "d/a.txt", "a");
  sim.ctl("reset");
  // These three spellings all mean the home itself. Since deletion is recursive, letting one
  // through would remove the whole account's files, so both the question page and the action
  // refuse.
  for (auto path : {"", ".", "./"}) {
    EXPECT_EQ(as(ann).get("/files/delete?" + q(ann, path)).code, 404);
    EXPECT_EQ(as(ann).post("/files/delete?" + q(ann, path)).code, 404);
  }
  EXPECT_FALSE(sim.received("file.remove"));
  auto f = as(ann).get("/files/delete?" + q(ann, "d"));
  EXPECT_THAT(f.body, HasSubstr("<code>d</code> of <strong>ann</strong>? Folders are deleted with everything inside."));
  auto r = as(ann).post("/files/delete?" + q(ann, "d"));
  EXPECT_EQ(r.flash(), "ok|Deleted d.");
  EXPECT_FALSE(fs::exists(home("ann") / "d"));
  EXPECT_EQ(sim.last("file.remove"), json({{"username", "ann"}, {"parent", "res"}, {"path", "d"}, {"recursive", true}}));

  put("ann", "x.html", "x");
  // " / " is in the list because something is left after trimming, yet it names no file. x.html
  // must survive all five attempts, as the rename below still needs it.
  for (auto to : {"", ".", " / ", "a/../b", ".."})
    EXPECT_EQ(as(ann).post("/files/rename?" + q(ann, "x.html"), {{"to", to}}).flash(),
              "error|Enter the new path, for example public_html/new-name.html.")
        << to;
  fs::create_directories(home("ann") / "public_html");
  // The target is a path from the home, not from the file's folder, and the redirect opens the
  // folder the file has moved to.
  r = as(ann).post("/files/rename?" + q(ann, "x.html"), {{"to", " public_html/y.html "}});
  EXPECT_EQ(r.flash(), "ok|Renamed to public_html/y.html.");
  EXPECT_EQ(r.header.get("Location"), "/files?p=public_html&u=" + ann);
  EXPECT_EQ(read("ann", "public_html/y.html"), "x");
  EXPECT_EQ(audit("file.rename"), "file ann:x.html {\"to\": \"public_html/y.html\"}");
  EXPECT_EQ(sim.last("file.rename"),
            json({{"username", "ann"}, {"parent", "res"}, {"from", "x.html"}, {"to", "public_html/y.html"}}));
}

TEST_F(Files, EditSavesLineFeeds) {
  put("ann", "t.txt", "one\n");
  auto g = as(ann).get("/files/edit?" + q(ann, "t.txt"));
  EXPECT_THAT(g.body, HasSubstr("one\n</textarea>"));
  // A browser drops one line break right after the opening tag: the page
  // puts one there, so a file that starts with an empty line keeps it.
  put("ann", "blank.txt", "\nx");
  EXPECT_THAT(as(ann).get("/files/edit?" + q(ann, "blank.txt")).body, HasSubstr("spellcheck=\"false\">\n\nx</textarea>"));
  auto r = as(ann).post("/files/edit?" + q(ann, "t.txt"), {{"content", "a\r\nb\r\n\rc"}});
  EXPECT_EQ(r.flash(), "ok|Saved.");
  // Only CR LF pairs become line feeds; the lone CR before "c" is kept. That leaves the 6 bytes a,
  // LF, b, LF, CR, c, which the audit entry counts after the conversion.
  EXPECT_EQ(read("ann", "t.txt"), "a\nb\n\rc");
  EXPECT_EQ(audit("file.write"), "file ann:t.txt {\"bytes\": 6}");
  // The largest file the listing offers, all line feeds, as the browser sends it back.
  std::string big;
  // A million pairs are 2 MiB as text, and in a URL-encoded form each pair grows to the six
  // characters %0D%0A, about 6 MiB. A limit on the form sized after the 1 MiB file would refuse
  // what the editor itself sent.
  for (int i = 0; i < (1 << 20); ++i) big += "\r\n";
  r = as(ann).post("/files/edit?" + q(ann, "t.txt"), {{"content", big}});
  EXPECT_EQ(r.flash(), "ok|Saved.");
  EXPECT_EQ(read("ann", "t.txt").size(), 1u << 20);
  // A folder cannot be edited: its message and the way to download instead.
  fs::create_directories(home("ann") / "dir");
  auto d = as(ann).get("/files/edit?" + q(ann, "dir"));
  EXPECT_THAT(d.body, HasSubstr("This file cannot be edited here: "));
  EXPECT_THAT(d.body, HasSubstr("Download instead"));
}

TEST_F(Files, UnzipHonoursAFullQuota) {
  put("ann", "a.zip", "x");
  // The reply is given in advance, so a.zip need not be a real archive.
  sim.reply("file.unzip", {{"files", 3}});
  auto r = as(ann).post("/files/unzip?" + q(ann, "a.zip"));
  // The two dots are the destination "." followed by the full stop of the sentence.
  EXPECT_EQ(r.flash(), "ok|Extracted 3 file(s) into ..");
  EXPECT_EQ(sim.last("file.unzip"), json({{"username", "ann"}, {"parent", "res"}, {"path", "a.zip"}, {"dest", "."}}));
  EXPECT_EQ(audit("file.unzip"), "file ann:a.zip {\"files\": 3}");
  // Exactly full is refused; one byte below goes to the agent.
  usage(ann, 104857600);
  sim.ctl("reset");
  r = as(ann).post("/files/unzip?" + q(ann, "a.zip"));
  EXPECT_THAT(r.flash(), HasSubstr("). Free some space before extracting."));
  EXPECT_FALSE(sim.received("file.unzip"));
  // One free byte is enough here, unlike for an upload, which is measured against the room left.
  // Only the request is checked, not its outcome.
  usage(ann, 104857599);
  as(ann).post("/files/unzip?" + q(ann, "a.zip"));
  EXPECT_TRUE(sim.received("file.unzip"));
}

}  // namespace
