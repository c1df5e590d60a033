/*
 * Keeps the mDNS records heard while browsing one service type and turns them into service
 * entries, each reported once. Add first expires records whose TTL has run out and caches every
 * IN-class answer and additional record. It then tries to resolve every cached PTR of the service
 * name through its SRV, address and TXT records, and returns only instances not delivered before.
 * Delivered instances are remembered by instance, lowercased host and port, and a goodbye for a
 * PTR of the service forgets its instance so that it is reported again when it returns.
 * KnownAnswers lists the fresh PTRs of the service with their remaining TTLs.
 */
#include "mdns/browse_state.h"

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ruvo::mdns {

namespace {

// Records of the same name, type and class that arrived within this second survive a cache-flush
// record, so the parts of a set sent in several packets don't erase each other.
constexpr auto kCacheFlushGrace = std::chrono::seconds(1);
// A bound on what a flood of unrelated records can make a browse hold.
constexpr size_t kMaxCached = 4096;

}  // namespace

BrowseState::BrowseState(Name service_name, std::string service, std::string domain)
    : service_name_(std::move(service_name)),
      service_(std::move(service)),
      domain_(std::move(domain)) {}

// A record is dropped once its age reaches its TTL: one with TTL 120 received at t is gone from t
// + 120 s.
void BrowseState::Expire(Clock::time_point now) {
  std::erase_if(cache_, [now](const Cached& c) {
    return now - c.received >= std::chrono::seconds(c.record.ttl);
  });
}

void BrowseState::Insert(const Record& record, const std::string& sender, unsigned interface_index,
                         Clock::time_point now) {
  if (record.ttl == 0) {
    // A goodbye: forget the record, and let its instance be delivered again
    // should it come back.
    std::erase_if(cache_, [&](const Cached& c) { return c.record.SameData(record); });
    // Only a goodbye for a PTR of the browsed service clears delivered instances, namely those
    // named by its target.
    if (record.type == kTypePtr && SameName(record.name, service_name_)) {
      std::erase_if(delivered_,
                    [&](const Delivered& d) { return SameName(d.instance, record.target); });
    }
    return;
  }
  if (record.cache_flush) {
    // The sender says this is the whole set for the name and type: drop what
    // arrived earlier than a second ago.
    std::erase_if(cache_, [&](const Cached& c) {
      return c.record.type == record.type && c.record.klass == record.klass &&
             SameName(c.record.name, record.name) && now - c.received > kCacheFlushGrace;
    });
  }
  // The same data from the same sender refreshes the entry in place; the same data from another
  // sender is stored as a separate entry.
  for (Cached& c : cache_) {
    if (c.record.SameData(record) && c.sender == sender) {
      c.record.ttl = record.ttl;
      c.received = now;
      c.interface_index = interface_index;
      return;
    }
  }
  // When full, the earliest-inserted entry is dropped; a refresh does not move an entry, so the
  // dropped one may have been refreshed recently.
  if (cache_.size() >= kMaxCached) cache_.erase(cache_.begin());
  cache_.push_back({record, sender, interface_index, now});
}

bool BrowseState::Resolve(const Cached& ptr, ServiceEntry& out) const {
  const Name& instance_name = ptr.record.target;
  // The instance name must be exactly one label longer than the service name and end in it; that
  // first label becomes entry.instance.
  if (instance_name.size() != service_name_.size() + 1) return false;
  if (!SameName(Name(instance_name.begin() + 1, instance_name.end()), service_name_)) return false;

  // Prefer the records of the host that sent the PTR: two hosts may use the
  // same host name (each believing it is theirs) with different addresses.
  const Cached* srv = nullptr;
  for (const Cached& c : cache_) {
    if (c.record.type == kTypeSrv && SameName(c.record.name, instance_name)) {
      // The first matching SRV is taken, and it is replaced only by one from the PTR's sender when
      // the taken one came from another sender.
      if (srv == nullptr || (c.sender == ptr.sender && srv->sender != ptr.sender)) srv = &c;
    }
  }
  // A port of 0 counts as unresolved.
  if (srv == nullptr || srv->record.port == 0) return false;

  ServiceEntry entry;
  // Addresses of the SRV target come from the SRV's sender first; only when that sender has none
  // are other senders' addresses used.
  for (bool same_sender : {true, false}) {
    for (const Cached& c : cache_) {
      if (same_sender != (c.sender == srv->sender)) continue;
      if (!SameName(c.record.name, srv->record.target)) continue;
      if (c.record.type == kTypeA && c.record.rdata.size() == 4) {
        in_addr a;
        std::memcpy(&a, c.record.rdata.data(), 4);
        entry.ipv4.push_back(a);
      } else if (c.record.type == kTypeAaaa && c.record.rdata.size() == 16) {
        in6_addr a;
        std::memcpy(&a, c.record.rdata.data(), 16);
        entry.ipv6.push_back(a);
      }
    }
    if (!entry.ipv4.empty() || !entry.ipv6.empty()) break;
  }
  if (entry.ipv4.empty() && entry.ipv6.empty()) return false;
  // Link-local IPv6 addresses move behind the others, keeping each group's own order.
  std::stable_partition(entry.ipv6.begin(), entry.ipv6.end(),
                        [](const in6_addr& a) { return !IN6_IS_ADDR_LINKLOCAL(&a); });

  for (const Cached& c : cache_) {
    if (c.record.type == kTypeTxt && SameName(c.record.name, instance_name)) {
      entry.txt = c.record.txt;
      // Only the first TXT found is used, and one holding a single empty string is treated as
      // having no entries.
      if (entry.txt.size() == 1 && entry.txt[0].empty()) entry.txt.clear();
      break;
    }
  }
  entry.instance = instance_name[0];
  entry.service = service_;
  entry.domain = domain_;
  entry.host_name = NameToString(srv->record.target);
  entry.port = srv->record.port;
  // The entry takes its TTL from the PTR but its interface from the SRV.
  entry.ttl = ptr.record.ttl;
  entry.interface_index = srv->interface_index;
  out = std::move(entry);
  return true;
}

std::vector<ServiceEntry> BrowseState::Add(const Message& response, const std::string& sender,
                                           unsigned interface_index, Clock::time_point now) {
  // Expiring first means a stale record can neither be refreshed nor help a resolve.
  Expire(now);
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const Record& r : *section) {
      if (r.klass != kClassIn) continue;
      Insert(r, sender, interface_index, now);
    }
  }
  std::vector<ServiceEntry> out;
  // Every cached PTR is tried on every call, so an instance whose SRV or address arrives in a
  // later response is delivered then.
  for (const Cached& c : cache_) {
    if (c.record.type != kTypePtr || !SameName(c.record.name, service_name_)) continue;
    const Name& instance = c.record.target;
    ServiceEntry entry;
    if (!Resolve(c, entry)) continue;
    std::string host = entry.host_name;
    // The host is lowercased so that a change of case alone does not deliver the instance again; a
    // new host or port does.
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool done = std::any_of(delivered_.begin(), delivered_.end(), [&](const Delivered& d) {
      return SameName(d.instance, instance) && d.host == host && d.port == entry.port;
    });
    if (done) continue;
    delivered_.push_back({instance, host, entry.port});
    delivered_any_ = true;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Record> BrowseState::KnownAnswers(Clock::time_point now) const {
  std::vector<Record> out;
  for (const Cached& c : cache_) {
    if (c.record.type != kTypePtr || !SameName(c.record.name, service_name_)) continue;
    auto age = now - c.received;
    // Only PTRs younger than half their TTL are listed, with their TTL cut by the whole seconds
    // elapsed: TTL 4500 received 1000 s ago goes out as 3500, and from 2250 s on it is left out.
    // Copies from several senders appear once.
    if (age * 2 >= std::chrono::seconds(c.record.ttl)) continue;
    Record r = c.record;
    r.ttl = c.record.ttl -
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
    bool dup = std::any_of(out.begin(), out.end(), [&](const Record& o) { return o.SameData(r); });
    if (!dup) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ruvo::mdns
