// Test support: a private D-Bus session bus with a stand-in notification
// server that records every call it serves.
//
//   notify::testing::NotificationServer server;     // skips when unavailable
//   if (!server.ok()) GTEST_SKIP() << server.why();
//   ... point the program at server.address() ...
//   server.WaitForCalls(1);  server.Calls()[0]["body"]
//
// The bus (dbus-daemon --session on a socket in a scratch directory) and the
// server (/usr/bin/python3 with python3-dbus and python3-gi) live as long as
// the object. Stop() ends the server alone, so that later calls fail.
//
// Not thread-safe: use one object from one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ruvo::notify::testing {

inline constexpr const char* kServerScript = R"PY(
import json, sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, record, capabilities = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
IFACE = "org.freedesktop.Notifications"

def log(entry):
    with open(record, "a") as f:
        f.write(json.dumps(entry) + "\n")

class Server(dbus.service.Object):
    count = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        Server.count += 1
        log({"method": "Notify", "app": str(app), "replaces": int(replaces), "icon": str(icon),
             "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
             "hints": {str(k): str(v) for k, v in hints.items()}, "timeout": int(timeout)})
        return dbus.UInt32(Server.count)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        log({"method": "GetCapabilities"})
        return [c for c in capabilities if c]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        log({"method": "GetServerInformation"})
        return ("stand-in", "ruvo tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, id):
        log({"method": "CloseNotification", "id": int(id)})

name = dbus.service.BusName(IFACE, bus)
Server(bus, "/org/freedesktop/Notifications")
log({"method": "ready"})
GLib.MainLoop().run()
)PY";

class NotificationServer {
 public:
  // `capabilities`: what GetCapabilities answers.
  explicit NotificationServer(const std::vector<std::string>& capabilities = {"body", "body-markup"})
      : dir_("ruvo-notify") {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      why_ = "dbus-daemon is not installed";
      return;
    }
    if (ruvo::testing::RunProgram(
            {"/usr/bin/python3", "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"}, Env())
            .status != 0) {
      why_ = "python3-dbus or python3-gi is not installed";
      return;
    }
    socket_ = dir_ / "sbus";
    address_ = "unix:path=" + socket_;
    bus_ = ruvo::testing::Child::Start(
        {"/usr/bin/dbus-daemon", "--session", "--address=" + address_, "--nofork", "--nopidfile"},
        Env(), dir_ / "bus.out", dir_ / "bus.err");
    if (!ruvo::testing::WaitUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; },
                                  std::chrono::seconds(10))) {
      why_ = "dbus-daemon did not start: " + ruvo::testing::ReadFile(dir_ / "bus.err");
      return;
    }
    ruvo::testing::WriteFile(dir_ / "server.py", kServerScript);
    std::string caps;
    for (const std::string& c : capabilities) caps += (caps.empty() ? "" : ",") + c;
    server_ = ruvo::testing::Child::Start(
        {"/usr/bin/python3", dir_ / "server.py", address_, record(), caps}, Env(),
        dir_ / "server.out", dir_ / "server.err");
    if (!ruvo::testing::WaitUntil([&] { return !Calls("ready").empty(); },
                                  std::chrono::seconds(20))) {
      why_ =
          "the notification server did not start: " + ruvo::testing::ReadFile(dir_ / "server.err");
      return;
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The bus address to give DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  const std::string& socket() const { return socket_; }

  // Every recorded call, in order; with `method`, only those of it.
  std::vector<nlohmann::json> Calls(const std::string& method = "") const {
    std::vector<nlohmann::json> calls;
    const std::string text =
        ::access(record().c_str(), R_OK) == 0 ? ruvo::testing::ReadFile(record()) : "";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      nlohmann::json call = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      start = end + 1;
      if (call.is_discarded()) continue;
      if (method.empty() || call["method"] == method) calls.push_back(std::move(call));
    }
    return calls;
  }
  std::vector<nlohmann::json> Notifications() const { return Calls("Notify"); }

  // Waits until at least `n` Notify calls are recorded.
  bool WaitForNotifications(size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return ruvo::testing::WaitUntil([&] { return Notifications().size() >= n; }, limit);
  }

  // Ends the notification server; the bus stays.
  void Stop() { server_.Stop(); }
  pid_t pid() const { return server_.pid(); }

 private:
  std::string record() const { return dir_ / "calls.jsonl"; }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "LANG=C.UTF-8"};
  }

  ruvo::testing::ScratchDir dir_;
  std::string socket_, address_, why_;
  bool ok_ = false;
  ruvo::testing::Child bus_;
  ruvo::testing::Child server_;
};

}  // namespace ruvo::notify::testing
