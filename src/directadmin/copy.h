// The receiving host's side of a copy task: it runs a Task against a
// connection to the source and the owner's home folder on this server. The
// panel only builds, sends and follows tasks; the agent (here the stand-in)
// runs them with these functions.
//
// Everything written below the home goes through descriptors confined to
// it: no name of an archive, no ".." and no symbolic link the tenant made
// can lead a write, a change of mode or of owner outside the home.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "directadmin/directadmin.h"

namespace velqor::directadmin {

// A tar stream that ended before its end-of-archive blocks (Extract); Run
// counts it as the end of what the source sent.
extern const Sentinel ErrUnexpectedEnd;  // "unexpected end of archive"

// What a running task has done so far; written by the task, read by whoever
// reports progress.
struct Progress {
  std::atomic<int64_t> Files{0};    // files written
  std::atomic<int64_t> Bytes{0};    // bytes written or loaded
  std::atomic<int64_t> Skipped{0};  // archive entries not written
};

// A stream of bytes: read gives up to n bytes, 0 at the end; a failure throws.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// The bytes of a string held in memory, as a stream.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Reads through r and adds every chunk's size to p.Bytes.
class counter : public Reader {
 public:
  counter(Reader& r, Progress& p) : r_(r), p_(p) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  Reader& r_;
  Progress& p_;
};

// The connection to the source.
class Remote {
 public:
  virtual ~Remote() = default;
  // Runs command on the source and answers its output, at most limit bytes.
  virtual std::string Output(const Context& ctx, const std::string& command, std::size_t limit) = 0;
  // Runs command on the source and hands its standard output to consume; a
  // failure of the command or of consume throws.
  virtual void Stream(const Context& ctx, const std::string& command, const std::function<void(Reader&)>& consume) = 0;
};

// Writes the tar stream in into the folder dir (an open descriptor; every
// path is resolved beneath it), giving what it writes to uid and gid. Names
// that climb out, links that lead out, hard links, devices and pipes are
// passed over (the last three counted in p.Skipped). A regular file is
// written as a new file and renamed over the path, so a file the tenant
// hard-linked there to one elsewhere is replaced, never written through.
// Throws ErrUnexpectedEnd for a cut archive and the failure otherwise.
void Extract(Reader& in, int dir, uid_t uid, gid_t gid, Progress& p);

}  // namespace velqor::directadmin
