// The merge of a source domain's DNS records into its zone here, one call per
// top-level domain of an import (the domain step logs the result).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "directadmin/directadmin.h"

namespace velqor::web {

class Server;

// Writes the source's records of domain into the panel's zone of it and
// answers how many record sets were written. The start of authority, the
// apex name servers, "default._domainkey" and certificate challenges stay
// the panel's; A and AAAA records that only point at the source's own
// addresses (which move to this server) stay out where the zone has the
// name; MX and apex TXT records are merged with the panel's; CNAMEs come
// over only to names the zone lacks. Each set replaces the panel's set of
// the same name and type; an equal set is not written. Throws the first
// refusal of the agent: a zone that cannot be read writes nothing; sets
// already sent stay written.
int importRecords(const Server& s, const Context& ctx, const std::string& domain,
                  const std::vector<directadmin::Record>& records, const std::vector<std::string>& addresses);

}  // namespace velqor::web
