// File manager operations: their requests and replies as JSON.
#include "client/ops/files.h"

#include "client/ops/decode.h"

namespace velqor::files {

// Stays in the namespace of Entry: the list reader in decode.h finds it by the argument's type and
// would not see it elsewhere.
void from_json(const nlohmann::json& j, Entry& e) {
  // Reading stops at the first refused value. A text "size" in the third entry surfaces from
  // FileList as a problem at entries[2].size.
  client::Fields{j}("name", e.Name)("dir", e.Dir)("link", e.Link)("size", e.Size)("mod_time", e.ModTime)(
      "mode", e.Mode);
}

}  // namespace velqor::files

namespace velqor::client {

void to_json(nlohmann::json& j, const FileListRequest& r) {
  // file.mkdir and file.read use this writer too, because their requests are aliases of
  // FileListRequest; a key added here reaches all three.
  j = {{"username", r.Username}, {"parent", r.Parent}, {"path", r.Path}};
}
// A null element keeps its place as a default Entry, so [null, {...}] gives two entries.
void from_json(const nlohmann::json& j, FileListReply& r) { Fields{j}("entries", r.Entries); }
FileListReply FileList(Daemon& d, const Context& ctx, const FileListRequest& req) {
  return call<FileListReply>(d, ctx, "file.list", req);
}

FileMkdirReply FileMkdir(Daemon& d, const Context& ctx, const FileMkdirRequest& req) {
  return call<FileMkdirReply>(d, ctx, "file.mkdir", req);
}

// A reply without "content" gives "", just as an empty file does.
void from_json(const nlohmann::json& j, FileReadReply& r) { Fields{j}("content", r.Content); }
FileReadReply FileRead(Daemon& d, const Context& ctx, const FileReadRequest& req) {
  return call<FileReadReply>(d, ctx, "file.read", req);
}

void to_json(nlohmann::json& j, const FileWriteRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"path", r.Path}, {"content", r.Content}};
}
FileWriteReply FileWrite(Daemon& d, const Context& ctx, const FileWriteRequest& req) {
  return call<FileWriteReply>(d, ctx, "file.write", req);
}

void to_json(nlohmann::json& j, const FileRemoveRequest& r) {
  // Recursive is true unless the caller clears it, so a request that sets only the names asks for
  // a folder's contents to go too. False is written out as well, not left out.
  j = {{"username", r.Username}, {"parent", r.Parent}, {"path", r.Path}, {"recursive", r.Recursive}};
}
FileRemoveReply FileRemove(Daemon& d, const Context& ctx, const FileRemoveRequest& req) {
  return call<FileRemoveReply>(d, ctx, "file.remove", req);
}

void to_json(nlohmann::json& j, const FileRenameRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"from", r.From}, {"to", r.To}};
}
FileRenameReply FileRename(Daemon& d, const Context& ctx, const FileRenameRequest& req) {
  return call<FileRenameReply>(d, ctx, "file.rename", req);
}

void to_json(nlohmann::json& j, const FileUnzipRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"path", r.Path}, {"dest", r.Dest}};
}
// 12 is taken, 12.0 or "12" is refused. The agent has already answered by then, so that error does
// not mean nothing was extracted.
void from_json(const nlohmann::json& j, FileUnzipReply& r) { Fields{j}("files", r.Files); }
FileUnzipReply FileUnzip(Daemon& d, const Context& ctx, const FileUnzipRequest& req) {
  return call<FileUnzipReply>(d, ctx, "file.unzip", req);
}

}  // namespace velqor::client
