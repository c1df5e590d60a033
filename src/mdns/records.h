// The records a responder owns for one service instance, and which of them
// answer a question.
//
// Immutable after Build; safe to read from any thread.
#pragma once

#include <vector>

#include "common/error.h"
#include "mdns/interfaces.h"
#include "mdns/message.h"
#include "mdns/responder.h"

namespace ruvo::mdns {

class RecordSet {
 public:
  RecordSet() = default;

  // The PTR for the service type, the service-enumeration PTR, SRV and TXT
  // for the instance, and A/AAAA records for the host from `interfaces`
  // (IPv4 without loopback; global IPv6, else link-local). Fails when a name
  // cannot be encoded.
  static Result<RecordSet> Build(const Service& service, const std::vector<Interface>& interfaces);

  bool has_addresses() const { return !addresses_.empty(); }
  const Name& instance_name() const { return srv_.name; }

  // SRV and TXT: what a probe proposes.
  std::vector<Record> ProbeRecords() const { return {srv_, txt_}; }
  // Every record, with the addresses of interface `interface_index` first.
  std::vector<Record> All(unsigned interface_index) const;
  // The records that answer `question`.
  std::vector<Record> Match(const Question& question, unsigned interface_index) const;
  // What a reply carrying `answer` should add: SRV and TXT for a PTR, the
  // addresses for an SRV.
  std::vector<Record> Additional(const Record& answer, unsigned interface_index) const;

 private:
  struct Address {
    Record record;
    unsigned interface_index;
  };
  std::vector<Record> Addresses(unsigned interface_index, uint16_t type) const;

  Record service_ptr_;
  Record enumeration_ptr_;
  Record srv_;
  Record txt_;
  std::vector<Address> addresses_;
};

}  // namespace ruvo::mdns
