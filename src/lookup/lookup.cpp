/*
 * Looks up name servers, host addresses and the names of an address through c-ares. Each lookup
 * opens a Channel of its own on the resolver's servers, sends one or two queries with a callback
 * and a counter, and then runs Channel::wait(), which drives the sockets on the calling thread
 * until the counter is zero. The callbacks copy what they find into an Outcome and lower the
 * counter. A lookup left with only failures throws a DNSError built by errorOf(), while a channel
 * that cannot be set up throws a plain Error.
 */
#include "lookup/lookup.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace velqor::lookup {

DNSError::DNSError(std::string name, std::string server, std::string reason, bool notFound, bool timeout)
    : Error("lookup " + name + " on " + server + ": " + reason),
      Name(std::move(name)),
      Server(std::move(server)),
      Reason(std::move(reason)),
      IsNotFound(notFound),
      IsTimeout(timeout) {}

namespace {

// Setting up the c-ares library is not thread-safe, so call_once serialises it. When it throws,
// the flag stays unset and the next Channel tries again.
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS)
      throw Error(std::string("c-ares: ") + ares_strerror(rc));
  });
}

// One channel that asks exactly the given servers: no hosts file, no search
// domains, nothing of the system's resolver configuration is asked.
class Channel {
 public:
  Channel(const std::vector<std::string>& servers, std::chrono::milliseconds perTry) {
    libraryInit();
    if (servers.empty()) throw Error("no name servers configured for the public DNS checks");
    ares_options o{};
    // ARES_FLAG_NOCHECKRESP hands a SERVFAIL, NOTIMP or REFUSED answer to the callback instead of
    // dropping it and asking on, so that errorOf() can name it at once.
    o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_NOCHECKRESP;
    o.timeout = static_cast<int>(perTry.count());
    o.tries = 2;
    o.ndomains = 0;
    o.domains = nullptr;
    // The b stands for DNS; an f would add the hosts file, which ares_gethostbyaddr() would then
    // consult. c-ares copies the string, so a local array is enough.
    char lookups[] = "b";
    o.lookups = lookups;
    // c-ares looks only at the fields named in this mask, so a new option needs its bit here too.
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    if (int rc = ares_init_options(&ch_, &o, mask); rc != ARES_SUCCESS)
      throw Error(std::string("c-ares: ") + ares_strerror(rc));
    std::string csv = str::join(servers, ",");
    if (int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS) {
      // The destructor does not run for a constructor that throws, so the channel has to be freed
      // here.
      ares_destroy(ch_);
      throw Error("invalid name server list " + str::quote(csv) + ": " + ares_strerror(rc));
    }
  }
  ~Channel() { ares_destroy(ch_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel get() { return ch_; }

  // Runs the queries sent on the channel until each has called back; when
  // the context ends first, they are cancelled (their callbacks see
  // ARES_ECANCELLED).
  void wait(const Context& ctx, const int& pending) {
    // The callbacks lower pending from inside ares_process_fd() and ares_cancel(). A query that
    // called back while it was being sent is already counted, so the loop may not run at all.
    bool cancelled = false;
    while (pending > 0) {
      if (!cancelled && ctx.done()) {
        cancelled = true;
        ares_cancel(ch_);
        continue;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds[n++] = {socks[i], ev, 0};
      }
      // Short slices, so that the end of the context is seen promptly.
      timeval slice{0, 100000}, tv{};
      ares_timeout(ch_, &slice, &tv);
      int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      if (auto left = ctx.remaining())
        ms = std::min<int>(ms, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
      int ready = ::poll(fds, n, std::max(ms, 0));
      if (ready <= 0) {
        // Without a ready socket c-ares still has to run: with ARES_SOCKET_BAD twice it only
        // handles expired tries, sending them again or ending them with ARES_ETIMEOUT.
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (nfds_t i = 0; i < n; i++) {
        if (!fds[i].revents) continue;
        bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP), w = fds[i].revents & POLLOUT;
        ares_process_fd(ch_, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }

 private:
  ares_channel ch_ = nullptr;
};

struct Outcome {
  int status = ARES_SUCCESS;
  std::vector<std::string> values;
};

DNSError errorOf(int status, const std::string& name, const std::string& server) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return DNSError(name, server, "no such host", true, false);
    // wait() cancels only when the context has ended, so a cancelled query is reported as a
    // timeout.
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return DNSError(name, server, "i/o timeout", false, true);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
      return DNSError(name, server, kServerMisbehaving, false, false);
    case ARES_ECONNREFUSED:
      return DNSError(name, server, "connection refused", false, false);
    default:
      return DNSError(name, server, ares_strerror(status), false, false);
  }
}

// arg is the lookup's pair of outcome and open count. The count drops before any return, since a
// path that skipped it would leave wait() looping.
void onNS(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<std::pair<Outcome, int>*>(arg);
  out->second--;
  out->first.status = status;
  if (status != ARES_SUCCESS) return;
  hostent* h = nullptr;
  if (int rc = ares_parse_ns_reply(abuf, alen, &h); rc != ARES_SUCCESS) {
    out->first.status = rc;
    return;
  }
  // c-ares returns the name servers as the aliases of the hostent, which the parser allocates and
  // this callback must free.
  for (char** a = h->h_aliases; a && *a; ++a) out->first.values.emplace_back(*a);
  ares_free_hostent(h);
  if (out->first.values.empty()) out->first.status = ARES_ENODATA;
}

template <int Type>
void onAddr(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<std::pair<Outcome, int>*>(arg);
  out->second--;
  out->first.status = status;
  if (status != ARES_SUCCESS) return;
  char buf[INET6_ADDRSTRLEN];
  if constexpr (Type == 1) {
    ares_addrttl a[32];
    // n goes in as the room in the array and comes back as the number filled, so at most 32
    // addresses of a family are kept.
    int n = 32;
    if (int rc = ares_parse_a_reply(abuf, alen, nullptr, a, &n); rc != ARES_SUCCESS) {
      out->first.status = rc;
      return;
    }
    for (int i = 0; i < n; i++) out->first.values.emplace_back(inet_ntop(AF_INET, &a[i].ipaddr, buf, sizeof buf));
  } else {
    ares_addr6ttl a[32];
    int n = 32;
    if (int rc = ares_parse_aaaa_reply(abuf, alen, nullptr, a, &n); rc != ARES_SUCCESS) {
      out->first.status = rc;
      return;
    }
    for (int i = 0; i < n; i++) out->first.values.emplace_back(inet_ntop(AF_INET6, &a[i].ip6addr, buf, sizeof buf));
  }
  if (out->first.values.empty()) out->first.status = ARES_ENODATA;
}

// One of two questions asked at once: its own outcome and count, and the
// count of both.
struct OneOfTwo {
  std::pair<Outcome, int>* one;
  int* pending;
};

// onAddr for one of two questions; lowers the shared count as well.
template <int Type>
void onOneOfTwo(void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
  auto* x = static_cast<OneOfTwo*>(arg);
  onAddr<Type>(x->one, status, timeouts, abuf, alen);
  (*x->pending)--;
}

// Here c-ares has parsed the reply and owns h, so the names are copied and h is not freed. A name
// that is both h_name and an alias is listed once.
void onPTR(void* arg, int status, int, hostent* h) {
  auto* out = static_cast<std::pair<Outcome, int>*>(arg);
  out->second--;
  out->first.status = status;
  if (status != ARES_SUCCESS || !h) return;
  if (h->h_name) out->first.values.emplace_back(h->h_name);
  for (char** a = h->h_aliases; a && *a; ++a)
    if (std::find(out->first.values.begin(), out->first.values.end(), *a) == out->first.values.end())
      out->first.values.emplace_back(*a);
  if (out->first.values.empty()) out->first.status = ARES_ENODATA;
}

// A name as the checks print it: with the trailing dot of an absolute name.
std::vector<std::string> absolute(std::vector<std::string> names) {
  for (auto& n : names)
    if (!n.empty() && n.back() != '.') n += '.';
  return names;
}

}  // namespace

Resolver::Resolver(std::vector<std::string> servers, std::chrono::milliseconds perTry)
    : servers_(std::move(servers)), perTry_(perTry) {}

std::vector<std::string> Resolver::LookupNS(const Context& ctx, const std::string& name) {
  Channel ch(servers_, perTry_);
  // wait() returns only at count zero, so no callback can still hold the address of q when it goes
  // out of scope ahead of ch.
  std::pair<Outcome, int> q{{}, 1};
  ares_query(ch.get(), name.c_str(), 1 /* IN */, 2 /* NS */, onNS, &q);
  ch.wait(ctx, q.second);
  // front() is valid because the Channel constructor throws for an empty list. The error names the
  // first server, whichever one answered.
  if (q.first.status != ARES_SUCCESS) throw errorOf(q.first.status, name, servers_.front());
  return absolute(std::move(q.first.values));
}

std::vector<std::string> Resolver::LookupHost(const Context& ctx, const std::string& host) {
  Channel ch(servers_, perTry_);
  std::pair<Outcome, int> a{{}, 1}, aaaa{{}, 1};
  // wait() watches a single counter, so both callbacks lower this one; the counts inside a and
  // aaaa are not waited on.
  int pending = 2;
  // Both questions travel at once.
  OneOfTwo ba{&a, &pending}, bb{&aaaa, &pending};
  ares_query(ch.get(), host.c_str(), 1, 1, onOneOfTwo<1>, &ba);
  ares_query(ch.get(), host.c_str(), 1, 28, onOneOfTwo<28>, &bb);
  ch.wait(ctx, pending);
  // One family is enough: when A succeeds and AAAA times out, the IPv4 addresses are returned and
  // the timeout is dropped. With A at ARES_ENODATA and AAAA at ARES_ETIMEOUT, the loop below skips
  // the first and throws the timeout.
  std::vector<std::string> out = a.first.values;
  out.insert(out.end(), aaaa.first.values.begin(), aaaa.first.values.end());
  if (!out.empty()) return out;
  // Nothing found: the worse of the two failures tells why.
  for (int st : {a.first.status, aaaa.first.status})
    if (st != ARES_SUCCESS && st != ARES_ENOTFOUND && st != ARES_ENODATA) throw errorOf(st, host, servers_.front());
  throw errorOf(ARES_ENOTFOUND, host, servers_.front());
}

std::vector<std::string> Resolver::LookupAddr(const Context& ctx, const std::string& addr) {
  in_addr v4{};
  in6_addr v6{};
  const void* raw;
  int len, family;
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    raw = &v4, len = sizeof v4, family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    raw = &v6, len = sizeof v6, family = AF_INET6;
  } else {
    // This runs before the Channel rejects an empty server list, hence the check ahead of front().
    throw DNSError(addr, servers_.empty() ? "" : servers_.front(), "unrecognized address", false, false);
  }
  Channel ch(servers_, perTry_);
  std::pair<Outcome, int> q{{}, 1};
  ares_gethostbyaddr(ch.get(), raw, len, family, onPTR, &q);
  ch.wait(ctx, q.second);
  if (q.first.status != ARES_SUCCESS) throw errorOf(q.first.status, addr, servers_.front());
  return absolute(std::move(q.first.values));
}

}  // namespace velqor::lookup
