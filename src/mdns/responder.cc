/*
 * Runs one advertised service on a thread of its own. Register validates the port, fills in the
 * host name and domain defaults, builds the RecordSet, opens the Transport and starts State::Run.
 * Run sends two probes with short random pauses and announces twice, with one- and two-second
 * gaps. It then answers queries until stop is set and ends with a goodbye announcement at TTL 0.
 * Shutdown sets stop, wakes the blocking Receive, joins the thread and only then drops the
 * transport, so the goodbye goes out before the sockets close.
 */
#include "mdns/responder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "common/format.h"
#include "mdns/interfaces.h"
#include "mdns/message.h"
#include "mdns/records.h"
#include "mdns/transport.h"

namespace ruvo::mdns {

namespace {

constexpr int kProbeCount = 2;
constexpr auto kFirstAnnouncePause = std::chrono::seconds(1);
constexpr auto kSecondAnnouncePause = std::chrono::seconds(2);
constexpr uint32_t kLegacyUnicastTtl = 10;
constexpr size_t kMaxPacket = 9000;

// Strips leading and trailing dots and appends ".local."; for example ".box.lan." becomes
// "box.lan.local.". A failing gethostname or an all-dot name yields "", which Register turns into
// kNoHost. The size passed is one less than the zeroed buffer, so the string stays terminated even
// if the name is cut off.
std::string MachineHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  size_t last = name.find_last_not_of('.');
  return name.substr(first, last - first + 1) + ".local.";
}

}  // namespace

struct Responder::State {
  Service service;
  RecordSet records;
  std::unique_ptr<Transport> transport;
  std::atomic<bool> stop{false};
  std::mutex shutdown_mu;
  std::thread thread;  // guarded by shutdown_mu once started

  void Run();
  // Sends the records to the group on every joined interface, with the
  // interface's own addresses first; a goodbye sends them with TTL 0, so
  // that listeners drop them.
  void Announce(bool goodbye);
  void Answer(const Packet& packet, const Message& query);
  // Waits until `until`, answering queries meanwhile; false once stopped.
  bool ServeUntil(Transport::Clock::time_point until, bool answering);
};

void Responder::State::Announce(bool goodbye) {
  // Builds one message per joined interface, so each one lists that interface's own addresses
  // first. A message that fails to encode is skipped, and send errors are ignored.
  auto send_on = [&](int family, const std::vector<unsigned>& indexes) {
    for (unsigned index : indexes) {
      Message m;
      m.flags = kFlagResponse | kFlagAuthoritative;
      m.answers = records.All(index);
      if (goodbye) {
        for (Record& r : m.answers) r.ttl = 0;
      }
      if (auto bytes = Encode(m); bytes.ok())
        (void)transport->SendMulticastOn(family, index, *bytes);
    }
  };
  send_on(AF_INET, transport->ipv4_interfaces());
  send_on(AF_INET6, transport->ipv6_interfaces());
}

void Responder::State::Answer(const Packet& packet, const Message& query) {
  // A source port other than 5353 marks a one-shot resolver, and the reply to it always goes back
  // unicast.
  const bool legacy = packet.from.port() != kMdnsPort;
  bool unicast = legacy;
  std::vector<Record> answers, additionals;
  for (const Question& q : query.questions) {
    if (q.klass != kClassIn && q.klass != kClassAny) continue;
    std::vector<Record> found = records.Match(q, packet.from.interface_index);
    if (found.empty()) continue;
    // A unicast-response bit on any question that found records makes the whole reply unicast.
    if (q.unicast_response) unicast = true;
    for (Record& r : found) {
      // Known-answer suppression: the asker already holds this record with
      // at least half its lifetime left.
      bool known = std::any_of(query.answers.begin(), query.answers.end(),
                               [&](const Record& k) { return k.SameData(r) && k.ttl >= r.ttl / 2; });
      // With a record TTL of 3200, a known answer holding 1600 seconds suppresses it and one
      // holding 1599 does not. Separately, a record matched by two questions is put in only once.
      bool dup = std::any_of(answers.begin(), answers.end(),
                             [&](const Record& a) { return a.SameData(r); });
      if (!known && !dup) answers.push_back(std::move(r));
    }
  }
  // When nothing matched, or every match was already known, no reply is sent at all.
  if (answers.empty()) return;
  // Each answer may pull in SRV, TXT or addresses; an extra is skipped if it is already among the
  // answers or the additionals gathered so far.
  for (const Record& a : answers) {
    for (Record& extra : records.Additional(a, packet.from.interface_index)) {
      auto same = [&](const Record& o) { return o.SameData(extra); };
      if (std::none_of(answers.begin(), answers.end(), same) &&
          std::none_of(additionals.begin(), additionals.end(), same)) {
        additionals.push_back(std::move(extra));
      }
    }
  }
  Message reply;
  reply.flags = kFlagResponse | kFlagAuthoritative;
  reply.answers = std::move(answers);
  reply.additionals = std::move(additionals);
  if (legacy) {
    // A plain DNS resolver asking port 5353 directly: echo the id and the
    // questions, keep TTLs short and leave out the multicast-only bits.
    reply.id = query.id;
    reply.questions = query.questions;
    for (auto* section : {&reply.answers, &reply.additionals}) {
      for (Record& r : *section) {
        // For example, a 3200-second TTL goes out as 10, while a 5-second TTL stays 5.
        r.ttl = std::min(r.ttl, kLegacyUnicastTtl);
        r.cache_flush = false;
      }
    }
  }
  auto bytes = Encode(reply);
  if (!bytes.ok()) return;
  // Above kMaxPacket the additionals are dropped and the answers are re-encoded alone; that second
  // encoding is then sent.
  if (bytes->size() > kMaxPacket) {
    reply.additionals.clear();
    bytes = Encode(reply);
    if (!bytes.ok()) return;
  }
  // Unicast goes back to the exact sender address. Otherwise the reply is multicast on the
  // interface the query arrived on, in its family. An interface index of 0 means the arrival
  // interface is unknown, so the reply goes out on every joined interface.
  if (unicast) {
    (void)transport->SendTo(packet.from, *bytes);
  } else if (packet.from.interface_index != 0) {
    (void)transport->SendMulticastOn(packet.from.family(), packet.from.interface_index, *bytes);
  } else {
    (void)transport->SendMulticast(*bytes);
  }
}

// Returns true at the deadline and false once stop is set. While answering is false, arriving
// packets are still read, so the sockets do not fill, but they are not decoded. Responses, packets
// that fail to decode and queries with a nonzero opcode are ignored.
bool Responder::State::ServeUntil(Transport::Clock::time_point until, bool answering) {
  while (!stop) {
    if (Transport::Clock::now() >= until) return true;
    std::optional<Packet> packet = transport->Receive(until);
    if (!packet || !answering) continue;
    auto message = Decode(packet->data);
    if (!message.ok() || message->is_response()) continue;
    if ((message->flags & kFlagOpcode) != 0) continue;  // only standard queries
    Answer(*packet, *message);
  }
  return false;
}

void Responder::State::Run() {
  // Each pause after a probe lasts between 0 and 249 milliseconds.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 249);
  using Clock = Transport::Clock;

  // Probing: ask for the instance name, showing the records we mean to own.
  Message probe;
  probe.questions.push_back({records.instance_name(), kTypeAny, kClassIn, true});
  probe.authorities = records.ProbeRecords();
  bool running = true;
  for (int i = 0; i < kProbeCount && running; ++i) {
    // Only the first probe asks for a unicast response; the second asks for multicast.
    probe.questions[0].unicast_response = (i == 0);
    if (auto bytes = Encode(probe); bytes.ok()) (void)transport->SendMulticast(*bytes);
    running = ServeUntil(Clock::now() + std::chrono::milliseconds(pause_ms(random)), false);
  }
  if (running) {
    Announce(false);
    running = ServeUntil(Clock::now() + kFirstAnnouncePause, true);
  }
  if (running) {
    Announce(false);
    running = ServeUntil(Clock::now() + kSecondAnnouncePause, true);
  }
  while (running) running = ServeUntil(Clock::time_point::max(), true);
  // The goodbye is sent however the loop ended, including a stop during probing.
  Announce(true);
}

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

Responder::~Responder() { Shutdown(); }

const Service& Responder::service() const { return state_->service; }

// The mutex serializes concurrent and repeated calls; a later call finds the thread no longer
// joinable and returns. stop is set before Wake, so the Receive that Wake interrupts is followed
// by ServeUntil seeing stop. The join comes before the reset because Run still sends the goodbye
// through the transport.
void Responder::Shutdown() {
  std::lock_guard lock(state_->shutdown_mu);
  if (!state_->thread.joinable()) return;
  state_->stop = true;
  state_->transport->Wake();
  state_->thread.join();
  state_->transport.reset();
}

Result<std::unique_ptr<Responder>> Responder::Register(Service service) {
  if (service.port == 0) return Error(kMissingPort);
  // Port 0 gets its own error text; anything else outside 1..65535 is reported with its value.
  if (service.port < 0 || service.port > 0xFFFF) return Errorf("invalid port %d", service.port);
  if (service.host_name.empty()) service.host_name = MachineHostName();
  if (service.host_name.empty()) return Error(kNoHost);
  if (service.domain.empty()) service.domain = "local.";

  std::vector<Interface> interfaces = MulticastInterfaces(service.interfaces);
  auto records = RecordSet::Build(service, interfaces);
  if (!records.ok()) return records.error();
  if (!records->has_addresses()) return Error(kNoHostAddresses);

  // With require_both false, one address family with at least one joined interface is enough.
  auto transport = Transport::Open(interfaces, /*require_both=*/false, kNoSupportedInterface);
  if (!transport.ok()) return transport.error();

  auto state = std::make_shared<State>();
  state->service = std::move(service);
  state->records = std::move(*records);
  state->transport = std::move(*transport);
  // The thread holds a raw pointer; Shutdown, which the destructor also runs, joins it before the
  // Responder releases its share of State.
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return std::unique_ptr<Responder>(new Responder(std::move(state)));
}

}  // namespace ruvo::mdns
