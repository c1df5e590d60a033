// Keeps an address book current: loads it, then loads it again whenever one
// of its files is written, replaced, created or removed (inotify on the
// files' folders, so that a file an editor or a sync tool replaces by
// renaming is followed too).
//
//   auto watcher = AddressBookWatcher::Start(paths, "GB",
//       [](std::shared_ptr<const AddressBook> book) { ... },   // each good load
//       [](const Error& e) { Log("Error: %s", e.message()); });
//
// A load that fails (a file became unreadable or damaged) keeps the book
// read before: `loaded` is not called, and `failed` is called once, then not
// again until a load has succeeded. Changes that come in a burst (a sync
// writing a file in pieces) are read once they have settled.
//
// Thread safety: the callbacks run on the watcher's own thread, one at a
// time. Stop (and the destructor) may be called from any other thread and
// waits for a callback that runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "contacts/address_book.h"

namespace ruvo::contacts {

class AddressBookWatcher {
 public:
  using LoadedFunc = std::function<void(std::shared_ptr<const AddressBook> book)>;
  using FailedFunc = std::function<void(const Error& error)>;

  // How long changes must have stopped before the files are read again.
  static constexpr std::chrono::milliseconds kSettle{150};

  // Starts the thread that loads the book of `paths` for `region` and then
  // watches. Fails only when inotify cannot be set up.
  static Result<std::unique_ptr<AddressBookWatcher>> Start(std::vector<std::string> paths,
                                                           std::string region, LoadedFunc loaded,
                                                           FailedFunc failed);
  ~AddressBookWatcher();
  AddressBookWatcher(const AddressBookWatcher&) = delete;
  AddressBookWatcher& operator=(const AddressBookWatcher&) = delete;

  // Ends the watching; no callback runs after it returns.
  void Stop();

 private:
  AddressBookWatcher() = default;
  void Run();

  std::vector<std::string> paths_;
  std::string region_;
  LoadedFunc loaded_;
  FailedFunc failed_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd written by Stop
  std::thread thread_;
};

}  // namespace ruvo::contacts
