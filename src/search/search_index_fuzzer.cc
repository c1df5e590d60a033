// Feeds arbitrary bytes to the search index's reader as the file beside the
// database, as a crash, a full disk or another program might leave it: the
// reader cuts what does not read whole, and what it keeps must read the
// same when opened again, be searched without reading outside the file,
// and give back texts whose checksums hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "search/index_file.h"

namespace {

// One file in memory for every input, reached by its /proc path as the
// index's own path.
int MemoryFile() {
  static const int kFd = ::memfd_create("search-index", MFD_CLOEXEC);
  return kFd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::search;
  const int fd = MemoryFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  IndexTable table;
  size_t segments = 0;
  {
    auto index = IndexFile::Open(path, {});
    if (!index.ok()) return 0;
    table = (*index)->table();
    segments = (*index)->segments();
  }
  auto index = IndexFile::Open(path, {});
  if (!index.ok() || !((*index)->table() == table) || (*index)->segments() != segments) {
    std::abort();
  }
  std::vector<IndexHit> hits;
  for (const char* typed : {"a", "e", "\"a b\""}) {
    hits.clear();
    if (!(*index)->Scan(ParseQuery(typed), nullptr, {}, hits).ok()) return 0;
    for (const IndexHit& hit : hits) (void)(*index)->OriginalOf(hit);
  }
  const Query all;
  hits.clear();
  if (!(*index)->ScanEntries([&all](uint32_t) { return &all; }, {}, hits).ok()) return 0;
  for (const IndexHit& hit : hits) (void)(*index)->OriginalOf(hit);
  return 0;
}
