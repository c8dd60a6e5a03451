// Import operations: their requests and replies as JSON.
#include "client/ops/import.h"

#include "client/ops/decode.h"

namespace velqor::directadmin {

using client::Fields;

// Like the other readers in this namespace, found by argument type when the list that holds the
// records is decoded, so it has to stay beside its type.
void from_json(const nlohmann::json& j, Mailbox& r) {
  Fields{j}("local", r.Local)("hash", r.Hash)("quota_mb", r.QuotaMB)("bytes", r.Bytes);
}

void from_json(const nlohmann::json& j, Forward& r) { Fields{j}("local", r.Local)("to", r.To); }

void from_json(const nlohmann::json& j, Record& r) {
  Fields{j}("name", r.Name)("type", r.Type)("ttl", r.TTL)("content", r.Content);
}

void from_json(const nlohmann::json& j, Domain& r) {
  // The three lists are read element by element through their own readers; a refused value inside
  // one leaves here with the list's key and index in its path, such as mailboxes[1].bytes.
  Fields{j}("name", r.Name)("parent", r.Parent)("root", r.Root)("web_bytes", r.WebBytes)("php", r.PHP)(
      "proxy_port", r.ProxyPort)("mailboxes", r.Mailboxes)("forwards", r.Forwards)("records", r.Records);
}

void from_json(const nlohmann::json& j, User& r) {
  Fields{j}("name", r.Name)("email", r.Email)("creator", r.Creator)("package", r.Package)("quota_mb", r.QuotaMB)(
      "hash", r.Hash)("domains", r.Domains)("system_mail", r.SystemMail);
}

void from_json(const nlohmann::json& j, DBUser& r) { Fields{j}("name", r.Name)("hash", r.Hash)("hosts", r.Hosts); }

void from_json(const nlohmann::json& j, Database& r) {
  Fields{j}("name", r.Name)("owner", r.Owner)("bytes", r.Bytes)("users", r.Users)("password", r.Password);
}

// Missing keys are no error, so {} or a null reply decodes to an inventory left at its defaults,
// not to nullopt from ImportScan. A wrong type at any depth refuses the whole inventory: one
// mailbox with "bytes" as text is enough.
void from_json(const nlohmann::json& j, Inventory& r) {
  Fields{j}("users", r.Users)("databases", r.Databases)("addresses", r.Addresses)("warnings", r.Warnings)(
      "start_page", r.StartPage)("start_page_of", r.StartPageOf);
}

}  // namespace velqor::directadmin

namespace velqor::client {

void to_json(nlohmann::json& j, const ImportConnectRequest& r) {
  j = {{"host", r.Host}, {"port", r.Port}, {"user", r.User}, {"password", r.Password}};
}

// A reply without "job" passes with Job empty.
void from_json(const nlohmann::json& j, ImportConnectReply& r) { Fields{j}("job", r.Job)("fingerprint", r.Fingerprint); }

ImportConnectReply ImportConnect(Daemon& d, const Context& ctx, const ImportConnectRequest& req) {
  return call<ImportConnectReply>(d, ctx, "import.connect", req);
}

void to_json(nlohmann::json& j, const ImportScanRequest& r) { j = {{"job", r.Job}}; }

std::optional<directadmin::Inventory> ImportScan(Daemon& d, const Context& ctx, const ImportScanRequest& req) {
  // Only a reply that fails to decode becomes nullopt. The call itself runs outside that catch, so
  // a refusal by the agent or no answer still throws.
  auto inv = callOrUnreadable<directadmin::Inventory>(d, ctx, "import.scan", req);
  return inv;
}

void to_json(nlohmann::json& j, const ImportCloseRequest& r) { j = {{"job", r.Job}}; }

ImportCloseReply ImportClose(Daemon& d, const Context& ctx, const ImportCloseRequest& req) {
  return call<ImportCloseReply>(d, ctx, "import.close", req);
}

void to_json(nlohmann::json& j, const ImportCopyTask& r) {
  // The task must come first: this assignment replaces all of j, so an owner or parent set before
  // it would be lost. The two keys then join the task's own on the same level.
  j = r.Task;
  j["owner"] = r.Owner;
  j["parent"] = r.Parent;
}

void to_json(nlohmann::json& j, const ImportCopyRequest& r) {
  // Begins with an empty array so that a run with no tasks still sends "tasks" as [].
  j = {{"job", r.Job}, {"tasks", nlohmann::json::array()}};
  for (const auto& t : r.Tasks) j["tasks"].push_back(t);
}

ImportCopyReply ImportCopy(Daemon& d, const Context& ctx, const ImportCopyRequest& req) {
  return call<ImportCopyReply>(d, ctx, "import.copy", req);
}

void to_json(nlohmann::json& j, const ImportStatusRequest& r) { j = {{"job", r.Job}}; }

void from_json(const nlohmann::json& j, ImportTaskStatus& r) {
  // State is taken as any text, without a check against known names. A missing "total" stays 0,
  // which means unknown, so test it before working out a share: 50 of 200 bytes is a quarter, 50
  // of 0 says nothing.
  Fields{j}("kind", r.Kind)("user", r.User)("domain", r.Domain)("local", r.Local)("db", r.DB)("source", r.Source)(
      "dest", r.Dest)("state", r.State)("error", r.Error)("files", r.Files)("bytes", r.Bytes)("total", r.Total);
}

// A missing "running" reads as false, the same as a job that has stopped.
void from_json(const nlohmann::json& j, ImportStatusReply& r) { Fields{j}("running", r.Running)("tasks", r.Tasks); }

ImportStatusReply ImportStatus(Daemon& d, const Context& ctx, const ImportStatusRequest& req) {
  return call<ImportStatusReply>(d, ctx, "import.status", req);
}

}  // namespace velqor::client
