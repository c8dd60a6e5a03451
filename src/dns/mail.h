// The records a mail domain needs in its zone, and what of the zone's apex
// is kept when they are written or removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dns/dns.h"

namespace velqor::dns {

// "v=spf1 mx a", then " ip4:" and the address when one is given, then " ~all".
std::string mailSPF(std::string_view mailIPv4);

// What the apex of a domain's zone holds beside the panel's own mail records.
struct ApexMail {
  std::vector<std::string> foreignMX;  // MX contents as read, pointing elsewhere
  std::vector<std::string> keptTXT;    // plain TXT values that are not SPF
};

// Sorts the apex MX and TXT records of the zone of domain: an MX that
// (without one trailing dot) is "10 mail." + domain, or "10 " + panelDomain,
// is the panel's own and dropped, any other is foreign; a TXT whose plain
// value begins with "v=spf1" is dropped, any other kept. Zone order.
ApexMail sortApex(const std::vector<RRSet>& zone, std::string_view domain, std::string_view panelDomain);

// What mail needs in the zone of domain.
struct MailRecordInputs {
  std::string domain;
  std::string mailIPv4;     // the address of mail.<domain>
  std::string webmailIPv4;  // webmail and autoconfig; none written when empty
  std::string spf;          // mailSPF's text
  std::string dkim;         // the DKIM value; no record when empty
};

// The records written when mail is switched on: MX, mail A, the client
// names, the service records, the apex TXT set (kept values, then SPF),
// DMARC and DKIM.
std::vector<Record> mailRecordsOn(const MailRecordInputs& in, const std::vector<std::string>& keptTXT);

// The sets removed when mail is switched off; the apex MX and TXT sets only
// when nothing of them is to be kept.
std::vector<RecordKey> mailRecordsOff(const ApexMail& apex);

// The apex records set again after switching off: the foreign MX records,
// then the kept TXT values. Empty when there is nothing to keep.
std::vector<Record> mailRecordsKept(const ApexMail& apex);

}  // namespace velqor::dns
