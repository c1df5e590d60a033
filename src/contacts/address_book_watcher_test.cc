/*
 * Tests the watcher end to end by writing a vCard file in a temporary folder, starting the watcher
 * with callbacks that record into Seen, then appending to, renaming over, damaging, removing and
 * rewriting the file. After each change the test thread blocks on Seen's condition variable until
 * the expected load or error arrives. Seen is shared between the watcher's thread and the test
 * thread through its mutex.
 */
#include "contacts/address_book_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "tests/support/temp_dir.h"

namespace ruvo::contacts {
namespace {

using ::ruvo::testing::TempDir;
using std::chrono::seconds;

std::string Card(const std::string& name, const std::string& number) {
  return "BEGIN:VCARD\nVERSION:3.0\nFN:" + name + "\nTEL:" + number + "\nEND:VCARD\n";
}

// Truncates and rewrites in place; the temporary stream closes at the end of the statement, which
// the folder watch reports as IN_CLOSE_WRITE.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What the watcher handed on, for the test thread to wait for.
class Seen {
 public:
  void Loaded(std::shared_ptr<const AddressBook> book) {
    std::lock_guard<std::mutex> lock(mu_);
    book_ = std::move(book);
    ++loads_;
    cv_.notify_all();
  }
  void Failed(const Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(e.message());
    cv_.notify_all();
  }
  // Waits until `done` holds; false after 5 s.
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(5), done);
  }
  std::optional<std::string> NameFor(const std::string& number) {
    return book_ ? book_->NameFor(number) : std::nullopt;
  }
  int loads_ = 0;
  std::vector<std::string> errors_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const AddressBook> book_;
};

TEST(AddressBookWatcherTest, RereadsWrittenAndReplacedFilesAndKeepsTheBookWhenOneTurnsBad) {
  TempDir dir;
  const std::string path = dir.path() + "/contacts.vcf";
  Write(path, Card("Ann", "+15551230001"));
  Seen seen;
  auto watcher = AddressBookWatcher::Start(
      {path}, "US", [&](std::shared_ptr<const AddressBook> b) { seen.Loaded(std::move(b)); },
      [&](const Error& e) { seen.Failed(e); });
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  // The first load runs on the watcher's thread right after Start, before any change to the file.
  ASSERT_TRUE(seen.Wait([&] { return seen.loads_ == 1; }));
  EXPECT_EQ(seen.NameFor("5551230001"), "Ann");

  // Appended to in place.
  std::ofstream(path, std::ios::app) << Card("Bob", "+15551230002");
  ASSERT_TRUE(seen.Wait([&] { return seen.NameFor("5551230002") == "Bob"; }));

  // Replaced by a rename, as editors and sync tools do.
  Write(dir.path() + "/new.tmp", Card("Cy", "+15551230003"));
  ASSERT_EQ(std::rename((dir.path() + "/new.tmp").c_str(), path.c_str()), 0);
  ASSERT_TRUE(seen.Wait([&] { return seen.NameFor("5551230003") == "Cy"; }));
  // Kept so that the count shows no `loaded` call happened while the file was bad.
  const int loads = seen.loads_;

  // Damaged, then removed: the names stay, one error is told.
  Write(path, "BEGIN:VCARD\nFN:half");
  ASSERT_TRUE(seen.Wait([&] { return seen.errors_.size() == 1; }));
  ::unlink(path.c_str());
  // Three settle periods give the reload that the unlink triggers time to run; it fails while the
  // watcher is still failing, so neither a second error nor a load appears.
  usleep(static_cast<useconds_t>(AddressBookWatcher::kSettle.count() * 3 * 1000));
  EXPECT_EQ(seen.errors_.size(), 1u);
  EXPECT_EQ(seen.loads_, loads);
  EXPECT_EQ(seen.NameFor("5551230003"), "Cy");

  // Readable again: loaded, and a later failure is told again.
  Write(path, Card("Di", "+15551230004"));
  ASSERT_TRUE(seen.Wait([&] { return seen.NameFor("5551230004") == "Di"; }));
  ::unlink(path.c_str());
  // The good load above ended the failing state, so this removal's failed load is reported again.
  ASSERT_TRUE(seen.Wait([&] { return seen.errors_.size() == 2; }));
  EXPECT_NE(seen.errors_[1].find("contacts " + path + ": "), std::string::npos) << seen.errors_[1];
  (*watcher)->Stop();
}

}  // namespace
}  // namespace ruvo::contacts
