// The requests an attached screen makes of the background service, served
// on the control socket's threads: its event stream ("attach"), the
// conversation list and the rows of a conversation, the user's keys on
// outbox lines, what the screen shows, that it has read a conversation, and
// deleting one. protocol.h has their form.
//
// Thread safety: Serve may run on several threads at once; the store's
// conversation reader (which is not thread-safe) is used under a mutex.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "control/protocol.h"
#include "gui/ports.h"
#include "outbox/outbox.h"
#include "server/message_store.h"
#include "service/events.h"
#include "service/hub.h"

namespace ruvo::service {

class ScreenRequests {
 public:
  // Writes one piece of output to the screen; false once it is gone.
  using Output = std::function<bool(std::string_view bytes)>;

  // `index_path`: the conversation index of the database (the service
  // keeps it up to date for the next start).
  ScreenRequests(server::MessageStore& store, std::string index_path, Hub& hub,
                 outbox::Outbox* outbox);

  // Whether `command` is one of these.
  static bool Handles(control::Command command);
  // Serves one request; "attach" returns when the screen has gone or the
  // hub stops. `out_now` writes only what the screen has room for at once
  // (see control::ControlServer::Handler); the hub hands the screen's events
  // to it while the serving thread waits.
  Status Serve(const control::Request& request, const Output& out, const Output& out_now);

  // Saves the conversation index (at the service's end).
  void SaveIndex();

 private:
  Status ServeAttach(const control::Request& request, const Output& out, const Output& out_now);
  // Rows [row, row + count) of the conversation `key` as listed at
  // `sequence` (row kLastRows: the last `count`, and with `whole_chunks`
  // from the start of the screen's chunk of rows they begin in).
  Event Rows(const std::string& key, uint64_t sequence, uint64_t row, uint64_t count,
             bool whole_chunks = false) EXCLUDES(mu_);
  // Deletes the conversation with the store's Delete, with its outbox lines
  // and its count, and tells every screen.
  Status DeleteConversation(const std::string& number);

  Hub& hub_;
  outbox::Outbox* outbox_;
  Mutex mu_;
  gui::MessageStoreConversations conversations_ GUARDED_BY(mu_);
  // The conversations opened last, newest first, so that a screen reading
  // rows chunk by chunk does not look up the layout each time.
  std::list<std::pair<std::pair<std::string, uint64_t>, std::shared_ptr<const gui::StoredLines>>>
      opened_ GUARDED_BY(mu_);
};

}  // namespace ruvo::service
