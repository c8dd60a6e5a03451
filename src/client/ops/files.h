// Typed agent operations of one subsystem: the file manager's work in an
// account's home folder. Every payload names the account (`username`) and its
// reseller (`parent`); paths are relative to the home. Uploads and downloads
// are the Daemon's streams, not operations. The pattern: client/ops.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "files/files.h"

namespace velqor::files {
// An entry of file.list's reply.
void from_json(const nlohmann::json& j, Entry& e);
}  // namespace velqor::files

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kFilesOperations[] = {
    "file.list", "file.mkdir", "file.read", "file.write", "file.remove", "file.rename", "file.unzip",
};

// file.list: the entries of one folder, in the agent's order.
struct FileListRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent"
  std::string Path{};      // "path": the folder
};
void to_json(nlohmann::json& j, const FileListRequest& r);
struct FileListReply {
  std::vector<files::Entry> Entries;  // "entries"
};
void from_json(const nlohmann::json& j, FileListReply& r);
FileListReply FileList(Daemon& d, const Context& ctx, const FileListRequest& req);

// file.mkdir: a new folder.
using FileMkdirRequest = FileListRequest;  // "path": the new folder
using FileMkdirReply = NoResult;
FileMkdirReply FileMkdir(Daemon& d, const Context& ctx, const FileMkdirRequest& req);

// file.read: the text of a small file.
using FileReadRequest = FileListRequest;
struct FileReadReply {
  std::string Content;  // "content"
};
void from_json(const nlohmann::json& j, FileReadReply& r);
FileReadReply FileRead(Daemon& d, const Context& ctx, const FileReadRequest& req);

// file.write: a file's whole text (the file is made when missing).
struct FileWriteRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent"
  std::string Path{};      // "path"
  std::string Content{};   // "content"
};
void to_json(nlohmann::json& j, const FileWriteRequest& r);
using FileWriteReply = NoResult;
FileWriteReply FileWrite(Daemon& d, const Context& ctx, const FileWriteRequest& req);

// file.remove: a file, or a folder with everything in it.
struct FileRemoveRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent"
  std::string Path{};      // "path"
  bool Recursive = true;   // "recursive"
};
void to_json(nlohmann::json& j, const FileRemoveRequest& r);
using FileRemoveReply = NoResult;
FileRemoveReply FileRemove(Daemon& d, const Context& ctx, const FileRemoveRequest& req);

// file.rename: rename or move within the home.
struct FileRenameRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent"
  std::string From{};      // "from"
  std::string To{};        // "to"
};
void to_json(nlohmann::json& j, const FileRenameRequest& r);
using FileRenameReply = NoResult;
FileRenameReply FileRename(Daemon& d, const Context& ctx, const FileRenameRequest& req);

// file.unzip: extracts a zip file into a folder.
struct FileUnzipRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent"
  std::string Path{};      // "path": the zip file
  std::string Dest{};      // "dest": the folder
};
void to_json(nlohmann::json& j, const FileUnzipRequest& r);
struct FileUnzipReply {
  int64_t Files = 0;  // "files": the number extracted
};
void from_json(const nlohmann::json& j, FileUnzipReply& r);
FileUnzipReply FileUnzip(Daemon& d, const Context& ctx, const FileUnzipRequest& req);

}  // namespace velqor::client
