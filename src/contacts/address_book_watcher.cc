#include "contacts/address_book_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>

#include "common/system_error.h"

namespace ruvo::contacts {
namespace {

// What happens to a file that its folder's watch reports: written and
// closed, renamed onto, created, removed or renamed away, its permissions
// changed (a file made unreadable).
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::unique_ptr<AddressBookWatcher>> AddressBookWatcher::Start(std::vector<std::string> paths,
                                                                      std::string region,
                                                                      LoadedFunc loaded,
                                                                      FailedFunc failed) {
  std::unique_ptr<AddressBookWatcher> w(new AddressBookWatcher());
  w->inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->inotify_fd_ < 0) return Error("inotify: " + SystemText(errno), ErrorCode::kSystem);
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) return Error("eventfd: " + SystemText(errno), ErrorCode::kSystem);
  // A file reached through a link is watched where it really lies too.
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    folders.insert(Folder(path));
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) folders.insert(Folder(real));
  }
  for (const std::string& folder : folders) {
    // A folder that is not there yet is not watched; the load reports the
    // missing file.
    (void)::inotify_add_watch(w->inotify_fd_, folder.c_str(), kFolderEvents);
  }
  w->paths_ = std::move(paths);
  w->region_ = std::move(region);
  w->loaded_ = std::move(loaded);
  w->failed_ = std::move(failed);
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

AddressBookWatcher::~AddressBookWatcher() {
  Stop();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void AddressBookWatcher::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void AddressBookWatcher::Run() {
  std::set<std::string> names;
  for (const std::string& path : paths_) {
    names.insert(BaseName(path));
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) names.insert(BaseName(real));
  }
  bool failing = false;
  const auto load = [&] {
    Result<AddressBook> book = LoadAddressBook(paths_, region_);
    if (!book.ok()) {
      if (!failing && failed_) failed_(book.error());
      failing = true;
      return;
    }
    failing = false;
    if (loaded_) loaded_(std::make_shared<const AddressBook>(std::move(*book)));
  };
  load();

  bool changed = false;
  alignas(struct inotify_event) char buf[16 * 1024];
  while (true) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, changed ? static_cast<int>(kSettle.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & POLLIN) != 0) return;
    if (ready == 0) {
      // Quiet for kSettle since the last change: read the files again.
      changed = false;
      load();
      continue;
    }
    while (true) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
        // Overflow: events were lost, so any file may have changed.
        if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && names.count(event->name) > 0)) {
          changed = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }
}

}  // namespace ruvo::contacts
