/*
 * Builds, once per registered service, the fixed set of DNS records a responder advertises, and
 * picks from it the records that answer a question or should travel as additionals. Build derives
 * the service, instance and host names and fills the two PTRs, SRV and TXT. It then adds one A or
 * AAAA record per distinct address, tagged with the interface it came from, and test-encodes the
 * whole set. Addresses orders the address records so those of the asking interface come first, and
 * All, Match and Additional all go through it. Every accessor is const, so nothing changes after
 * Build.
 */
#include "mdns/records.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"

namespace ruvo::mdns {

namespace {

bool TypeMatches(uint16_t asked, uint16_t type) { return asked == kTypeAny || asked == type; }

// Sets only the header fields; target, port, txt and rdata stay default-constructed for the caller
// to fill in.
Record MakeRecord(Name name, uint16_t type, uint32_t ttl, bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = cache_flush;
  return r;
}

}  // namespace

Result<RecordSet> RecordSet::Build(const Service& service,
                                   const std::vector<Interface>& interfaces) {
  // The instance is wrapped as it stands rather than passed through ParseName, so its whole text
  // must fit the single-label limit; an empty instance is refused too.
  if (service.instance.empty() || service.instance.size() > kMaxLabelLength) {
    return Errorf("instance name %q must be 1 to 63 bytes", service.instance);
  }
  const Name domain = ParseName(service.domain);
  const Name service_name = Join(ParseName(service.service), domain);
  // For example, instance "ruvo", service "_http._tcp" and domain "local." give the labels ruvo,
  // _http, _tcp, local.
  const Name instance_name = Join(Name{service.instance}, service_name);
  const Name host = ParseName(service.host_name);
  if (host.empty()) return Error(kNoHost);

  RecordSet set;
  // The shared PTR records carry no cache-flush bit; SRV, TXT and the address records below, which
  // belong to this host alone, set it.
  set.service_ptr_ = MakeRecord(service_name, kTypePtr, service.ttl, false);
  set.service_ptr_.target = instance_name;
  set.enumeration_ptr_ =
      MakeRecord(Join(ParseName("_services._dns-sd._udp"), domain), kTypePtr, service.ttl, false);
  set.enumeration_ptr_.target = service_name;
  set.srv_ = MakeRecord(instance_name, kTypeSrv, service.ttl, true);
  set.srv_.target = host;
  // Register has already limited the port to 1..65535, so this narrowing cast keeps the value.
  set.srv_.port = static_cast<uint16_t>(service.port);
  set.txt_ = MakeRecord(instance_name, kTypeTxt, service.ttl, true);
  set.txt_.txt = service.txt;

  for (const Interface& iface : interfaces) {
    // Copies the raw address bytes into rdata and drops an address already added. The same IPv4
    // address on interfaces 2 and 3 yields one record tagged with interface 2.
    auto add = [&](uint16_t type, const void* bytes, size_t size) {
      Record r = MakeRecord(host, type, service.ttl, true);
      r.rdata.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
      bool dup = std::any_of(set.addresses_.begin(), set.addresses_.end(),
                             [&](const Address& a) { return a.record.SameData(r); });
      if (!dup) set.addresses_.push_back({std::move(r), iface.index});
    };
    for (const in_addr& a : iface.ipv4) add(kTypeA, &a, 4);
    for (const in6_addr& a : iface.AdvertisedIpv6()) add(kTypeAaaa, &a, 16);
  }

  // Refuse names the wire cannot carry now rather than on every send.
  Message check;
  // Index 0 only changes the order of the address records, which does not matter for a size check.
  check.answers = set.All(0);
  if (auto bytes = Encode(check); !bytes.ok()) return bytes.error();
  return set;
}

// Stable partition of every address record of the asked type. With addresses on interfaces 2 and 3
// and a question from 3, interface 3's records come first and interface 2's follow; none are left
// out.
std::vector<Record> RecordSet::Addresses(unsigned interface_index, uint16_t type) const {
  std::vector<Record> own, other;
  for (const Address& a : addresses_) {
    if (!TypeMatches(type, a.record.type)) continue;
    (a.interface_index == interface_index ? own : other).push_back(a.record);
  }
  own.insert(own.end(), other.begin(), other.end());
  return own;
}

std::vector<Record> RecordSet::All(unsigned interface_index) const {
  std::vector<Record> out = {service_ptr_, enumeration_ptr_, srv_, txt_};
  for (Record& r : Addresses(interface_index, kTypeAny)) out.push_back(std::move(r));
  return out;
}

std::vector<Record> RecordSet::Match(const Question& q, unsigned interface_index) const {
  std::vector<Record> out;
  for (const Record* r : {&service_ptr_, &enumeration_ptr_, &srv_, &txt_}) {
    if (SameName(q.name, r->name) && TypeMatches(q.type, r->type)) out.push_back(*r);
  }
  // Every address record carries the host name, so comparing against the first one covers them
  // all; with no addresses nothing is compared.
  if (!addresses_.empty() && SameName(q.name, addresses_.front().record.name)) {
    for (Record& r : Addresses(interface_index, q.type)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> RecordSet::Additional(const Record& answer, unsigned interface_index) const {
  std::vector<Record> out;
  // Only the PTR whose target is the instance pulls in SRV and TXT; the enumeration PTR targets
  // the service name and does not.
  if (answer.type == kTypePtr && SameName(answer.target, srv_.name)) {
    out.push_back(srv_);
    out.push_back(txt_);
  }
  if (answer.type == kTypePtr || answer.type == kTypeSrv) {
    for (Record& r : Addresses(interface_index, kTypeAny)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ruvo::mdns
