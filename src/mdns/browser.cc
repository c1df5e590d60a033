/*
 * Runs DNS-SD browses over multicast DNS, each on a thread of its own. Create opens a Transport
 * that must join the group for both families and wraps it in shared State. Browse claims State's
 * busy flag and sends the first PTR query from the caller's thread. It then starts a detached
 * thread that owns a BrowseState, repeats the query on a growing randomised schedule until
 * something is delivered, and passes every valid response to BrowseState, sending what it returns
 * to the channel until the deadline.
 */
#include "mdns/browser.h"

#include <arpa/inet.h>

#include <atomic>
#include <random>
#include <thread>

#include "mdns/browse_state.h"
#include "mdns/interfaces.h"
#include "mdns/message.h"
#include "mdns/transport.h"

namespace ruvo::mdns {

namespace {

// With growth by 1.5, nominal waits run 4, 6, 9, 13.5 s and so on up to the 60 s cap; jitter then
// scales each by 0.5 to 1.5.
constexpr auto kFirstWait = std::chrono::seconds(4);
constexpr auto kMaxWait = std::chrono::seconds(60);

// This text is what BrowseState matches records to their sender by; any other family leaves the
// zeroed buffer, giving an empty string.
std::string SenderText(const Endpoint& from) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (from.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from.address)->sin_addr, buf,
              sizeof buf);
  } else if (from.family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from.address)->sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

}  // namespace

// Shared by the Resolver and its browse threads, so the sockets outlive a dropped Resolver.
struct Resolver::State {
  std::unique_ptr<Transport> transport;
  std::atomic<bool> busy{false};
};

Result<std::shared_ptr<Resolver>> Resolver::Create() {
  auto transport =
      Transport::Open(MulticastInterfaces(), /*require_both=*/true, kNoMulticastInterface);
  if (!transport.ok()) return transport.error();
  auto state = std::make_shared<State>();
  state->transport = std::move(*transport);
  return std::shared_ptr<Resolver>(new Resolver(std::move(state)));
}

Status Resolver::Browse(std::string_view service, std::string_view domain,
                        Clock::time_point deadline,
                        const std::shared_ptr<Channel<ServiceEntry>>& results) {
  // exchange returns the old value, so of two concurrent calls only one sees false; the other
  // still closes its channel so its receiver is not left waiting.
  if (state_->busy.exchange(true)) {
    results->Close();
    return Error("a browse is already running on this resolver");
  }
  const Name service_name = Join(ParseName(service), ParseName(domain));
  Message query;
  query.questions.push_back({service_name, kTypePtr, kClassIn, false});
  auto packet = Encode(query);
  // Sending on the caller's thread lets a failure reach the return value; busy is cleared here
  // since no thread will clear it.
  Status sent = packet.ok() ? state_->transport->SendMulticast(*packet) : Status(packet.error());
  if (!sent.ok()) {
    state_->busy = false;
    results->Close();
    return sent;
  }

  std::string domain_text(domain);
  // e.g. "local" becomes "local.".
  if (domain_text.empty() || domain_text.back() != '.') domain_text += '.';
  std::thread([state = state_, results, deadline, service_name, query,
               service_text = std::string(service), domain_text]() mutable {
    Transport& transport = *state->transport;
    BrowseState heard(service_name, service_text, domain_text);
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.5, 1.5);

    auto send_query = [&](Clock::time_point now) {
      // Each repeat lists the still-fresh PTRs as known answers; send errors are ignored and the
      // loop carries on.
      query.answers = heard.KnownAnswers(now);
      if (auto bytes = Encode(query); bytes.ok()) (void)transport.SendMulticast(*bytes);
    };
    // The second query, right after the first.
    send_query(Clock::now());
    auto nominal = std::chrono::duration<double>(kFirstWait);
    auto next_query =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(nominal * jitter(random));

    while (true) {
      auto now = Clock::now();
      if (now >= deadline) break;
      // Queries stop for good once any instance has been delivered; the loop then only listens
      // until the deadline.
      if (!heard.delivered_any() && now >= next_query) {
        send_query(now);
        nominal = std::min<std::chrono::duration<double>>(nominal * 1.5, kMaxWait);
        next_query = now + std::chrono::duration_cast<Clock::duration>(nominal * jitter(random));
      }
      auto wake_at = heard.delivered_any() ? deadline : std::min(deadline, next_query);
      std::optional<Packet> packet = transport.Receive(wake_at);
      if (!packet) continue;
      // Responses come from port 5353; anything else is not a responder.
      if (packet->from.port() != kMdnsPort) continue;
      auto message = Decode(packet->data);
      if (!message.ok() || !message->is_response()) continue;
      if ((message->flags & (kFlagOpcode | kFlagRcode)) != 0)
        continue;  // opcode and rcode must be 0
      for (ServiceEntry& entry : heard.Add(*message, SenderText(packet->from),
                                           packet->from.interface_index, Clock::now())) {
        results->Send(std::move(entry));
      }
    }
    // The channel closes before busy clears, so a new browse starts only after the last receiver
    // learned its browse ended.
    results->Close();
    state->busy = false;
  }).detach();
  return OkStatus();
}

}  // namespace ruvo::mdns
