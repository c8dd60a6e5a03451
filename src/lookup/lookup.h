// Name lookups against given name servers (not the ones the operating system
// is configured with), bounded by the caller's context: what the setup
// checklist asks the public DNS.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace velqor::lookup {

// A lookup that failed. Its text reads "lookup <name> on <server>: <reason>".
class DNSError : public Error {
 public:
  DNSError(std::string name, std::string server, std::string reason, bool notFound, bool timeout);
  std::string Name, Server, Reason;
  bool IsNotFound = false;  // the name (or the record) does not exist
  bool IsTimeout = false;   // no answer in time, or the context ended first
};
// The reason of a server that answered with SERVFAIL or refused the question.
inline constexpr const char* kServerMisbehaving = "server misbehaving";

// What the checks resolve names through.
class Lookups {
 public:
  virtual ~Lookups() = default;
  // The names of an address (PTR).
  virtual std::vector<std::string> LookupAddr(const Context& ctx, const std::string& addr) = 0;
  // The IPv4 and IPv6 addresses of a host name, as text.
  virtual std::vector<std::string> LookupHost(const Context& ctx, const std::string& host) = 0;
  // The name servers of a domain (NS).
  virtual std::vector<std::string> LookupNS(const Context& ctx, const std::string& name) = 0;
};

// A resolver that asks the given servers ("address:port", IPv6 addresses in
// brackets), in order, over UDP (TCP for truncated answers). Every lookup
// ends with the context; each try waits at most perTry for an answer.
class Resolver : public Lookups {
 public:
  explicit Resolver(std::vector<std::string> servers,
                    std::chrono::milliseconds perTry = std::chrono::milliseconds(2000));
  std::vector<std::string> LookupAddr(const Context& ctx, const std::string& addr) override;
  std::vector<std::string> LookupHost(const Context& ctx, const std::string& host) override;
  std::vector<std::string> LookupNS(const Context& ctx, const std::string& name) override;

 private:
  std::vector<std::string> servers_;
  std::chrono::milliseconds perTry_;
};

}  // namespace velqor::lookup
