// The import's session (private to web/import): what the panel holds of one
// source while an administrator works with it. It lives only in memory, in
// the server's one importState, and ends with a disconnect or a restart.
// Requests and the run's worker share it; every field is read and written
// under its mutex, held only to copy values and never across an agent call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/users.h"
#include "web/core/config.h"
#include "directadmin/directadmin.h"

namespace velqor::web {

class Server;

namespace da = velqor::directadmin;

// One line of the run's log; Level is "ok", "warn", "fail" or "info".
struct importLine {
  Time At{};
  std::string Level;
  std::string Text;
};

// A copy task as the agent last reported it.
struct importTaskView {
  std::string Kind, Name, State, Error;
  int64_t Files = 0, Bytes = 0, Total = 0;
};

// A password the runs made, kept in memory only and shown until disconnect.
struct importPassword {
  std::string Account;  // "name (panel)" or a mailbox address
  std::string Password;
};

// Where one source user goes: into the reseller's own account (Self) or as
// a new customer of that reseller.
struct importTarget {
  store::User Reseller;
  bool Self = false;
  // "self:" or "under:" and the reseller's id, as the plan's selects carry it.
  std::string value() const { return (Self ? "self:" : "under:") + Reseller.ID; }
};

// The options of one run, from the plan form.
struct importOptions {
  std::set<std::string> Users;                  // every value of "user"
  std::map<std::string, importTarget> Targets;  // per ticked inventory user
  std::string PHP;                              // "": no PHP version
  bool CopyMail = false;
  bool CopyFiles = false;
  bool Databases = false;
  bool StartPage = false;
};

struct importState {
  std::mutex mu;  // guards every field below
  std::string Job;  // the agent's handle of the open connection; "" when none
  std::string Host;
  std::string Fingerprint;
  // What the source holds; absent: not connected. Never changed in place, so
  // a reference copied under mu may be read without it.
  std::shared_ptr<const da::Inventory> Inv;
  bool Running = false;
  bool Finished = false;
  std::vector<importLine> Log;
  std::vector<importTaskView> Tasks;
  std::vector<importPassword> Passwords;

  // Clears every field. The caller holds mu.
  void reset();
  // Appends a line to the log (takes mu).
  void add(Time at, const char* level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // Records a password a run made, for the page (takes mu).
  void password(std::string account, std::string password);
};

// The server's import session.
importState& importSession(const Server& s);


// Every account, as an administrator sees them; empty when the list cannot
// be read (logged).
std::vector<store::User> importAccounts(const Server& s, const Context& ctx);
// The resellers an import can go to: every reseller of the list with a home
// folder, in the list's order (user name).
std::vector<store::User> resellers(const std::vector<store::User>& accounts);

}  // namespace velqor::web
