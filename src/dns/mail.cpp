/*
 * Works out which DNS records to write or remove when mail for a domain is switched on or off.
 * sortApex first separates the apex MX and TXT values that are not the server's own; mailRecordsOn
 * takes the kept TXT along, while mailRecordsOff and mailRecordsKept use the whole result. Those
 * two complement each other: an apex set that mailRecordsOff leaves out of the removals is one
 * whose remaining values mailRecordsKept lists.
 */
#include "dns/mail.h"

#include "base/strings.h"

namespace velqor::dns {

std::string mailSPF(std::string_view mailIPv4) {
  std::string s = "v=spf1 mx a";
  if (!mailIPv4.empty()) s += " ip4:" + std::string(mailIPv4);
  // "~all" must come last, since SPF ignores mechanisms after it.
  return s + " ~all";
}

ApexMail sortApex(const std::vector<RRSet>& zone, std::string_view domain, std::string_view panelDomain) {
  ApexMail out;
  std::string apex = std::string(domain) + ".";
  // The preference is part of the comparison, so "20 mail.example.com." counts as foreign for
  // example.com.
  std::string ownMX = "10 mail." + std::string(domain);
  std::string panelMX = "10 " + std::string(panelDomain);
  for (const auto& s : zone) {
    if (s.Name != apex) continue;
    if (s.Type == "MX") {
      for (const auto& v : s.Records) {
        std::string_view bare = v;
        if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
        // Without the test for an empty panelDomain, panelMX would be "10 " and match the value
        // "10 ." once its dot is removed.
        if (bare == ownMX || (!panelDomain.empty() && bare == panelMX)) continue;
        out.foreignMX.push_back(v);
      }
    } else if (s.Type == "TXT") {
      for (const auto& v : s.Records) {
        // Unquoted first, because the stored form starts with a quote and would miss the prefix.
        // SPF texts are dropped here, as mailRecordsOn adds its own.
        auto plain = unquoteTXT(v);
        if (str::hasPrefix(plain, "v=spf1")) continue;
        out.keptTXT.push_back(std::move(plain));
      }
    }
  }
  return out;
}

std::vector<Record> mailRecordsOn(const MailRecordInputs& in, const std::vector<std::string>& keptTXT) {
  std::string m = "mail." + in.domain + ".";
  auto rec = [](std::string name, std::string type, std::string content) {
    return Record{std::move(name), std::move(type), std::move(content), std::nullopt};
  };
  std::vector<Record> out{
      rec("@", "MX", "10 " + m),
      rec("mail", "A", in.mailIPv4),
      rec("imap", "CNAME", m),
      rec("pop", "CNAME", m),
      rec("smtp", "CNAME", m),
  };
  if (!in.webmailIPv4.empty()) {
    out.push_back(rec("webmail", "A", in.webmailIPv4));
    out.push_back(rec("autoconfig", "A", in.webmailIPv4));
  }
  // The content is priority, weight, port and target, such as "0 1 993 mail.example.com.".
  for (auto [name, port] : {std::pair{"_imaps._tcp", 993}, {"_pop3s._tcp", 995}, {"_submissions._tcp", 465},
                            {"_submission._tcp", 587}})
    out.push_back(rec(name, "SRV", "0 1 " + std::to_string(port) + " " + m));
  for (const auto& v : keptTXT) out.push_back(rec("@", "TXT", v));
  out.push_back(rec("@", "TXT", in.spf));
  out.push_back(rec("_dmarc", "TXT", "v=DMARC1; p=none"));
  if (!in.dkim.empty()) out.push_back(rec("default._domainkey", "TXT", in.dkim));
  return out;
}

std::vector<RecordKey> mailRecordsOff(const ApexMail& apex) {
  // Covers the names mailRecordsOn can write below the apex, including the optional ones; a name
  // added there needs its key here.
  std::vector<RecordKey> out{
      {"_dmarc", "TXT"},        {"default._domainkey", "TXT"}, {"mail", "A"},
      {"imap", "CNAME"},        {"pop", "CNAME"},              {"smtp", "CNAME"},
      {"webmail", "A"},         {"autoconfig", "A"},           {"_imaps._tcp", "SRV"},
      {"_pop3s._tcp", "SRV"},   {"_submissions._tcp", "SRV"},  {"_submission._tcp", "SRV"},
  };
  // Removal takes a whole set by name and type, so an apex set holding values to keep must not be
  // listed.
  if (apex.foreignMX.empty()) out.push_back({"@", "MX"});
  if (apex.keptTXT.empty()) out.push_back({"@", "TXT"});
  return out;
}

std::vector<Record> mailRecordsKept(const ApexMail& apex) {
  std::vector<Record> out;
  for (const auto& v : apex.foreignMX) out.push_back({"@", "MX", v, std::nullopt});
  for (const auto& v : apex.keptTXT) out.push_back({"@", "TXT", v, std::nullopt});
  return out;
}

}  // namespace velqor::dns
