// Benchmarks of the address book with 1,000 contacts of two numbers each:
// loading the vCard text, and the lookup that every push and every new list
// entry makes (a number pushed in E.164 form, one pushed without a country
// code, one that is in no card). Then the load of a 100,000-card file from
// disk, which start-up does on a thread of its own and which should take
// well under 2 s, beside the baseline of reading the same file's bytes
// whole in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file.h"
#include "contacts/address_book.h"

namespace ruvo::contacts {
namespace {

constexpr int kContacts = 1000;

// The cards as a phone exports them: 2.1 with quoted-printable names for a
// third of them, 3.0 with folded names for the rest.
const std::string& ExportText() {
  static const std::string kText = [] {
    std::string out;
    char buf[512];
    for (int i = 0; i < kContacts; ++i) {
      if (i % 3 == 0) {
        std::snprintf(
            buf, sizeof buf,
            "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller %d;J=C3=BCrgen;;;\r\n"
            "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller %d\r\n"
            "TEL;CELL:+1 555 %03d %04d\r\nTEL;HOME:(212) %03d-%04d\r\nEND:VCARD\r\n",
            i, i, i % 1000, i, i % 1000, i);
      } else {
        std::snprintf(
            buf, sizeof buf,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe %d;Jane;;;\r\nFN:Jane Do\r\n e %d\r\n"
            "item1.TEL;type=CELL:+1 555 %03d %04d\r\nTEL;type=HOME:(212) %03d-%04d\r\nEND:VCARD\r\n",
            i, i, i % 1000, i, i % 1000, i);
      }
      out += buf;
    }
    return out;
  }();
  return kText;
}

const AddressBook& Book() {
  static const AddressBook kBook = [] {
    Result<std::vector<Card>> cards = ParseVCards(ExportText());
    if (!cards.ok() || cards->size() != kContacts) {
      std::fprintf(stderr, "contacts_bench: the export did not parse\n");
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
    }
    AddressBook b;
    for (const Card& card : *cards) b.Add(card);
    return b;
  }();
  return kBook;
}

void BM_LoadThousandContacts(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<Card>> cards = ParseVCards(ExportText());
    AddressBook book;
    for (const Card& card : *cards) book.Add(card);
    benchmark::DoNotOptimize(book.size());
  }
}
BENCHMARK(BM_LoadThousandContacts)->Unit(benchmark::kMillisecond);

void Lookup(benchmark::State& state, const char* format, bool expect_name) {
  const AddressBook& book = Book();
  char number[32];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(number, sizeof number, format, i % 1000, i % kContacts);
    std::optional<std::string> name = book.NameFor(number);
    if (name.has_value() != expect_name) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(name);
    ++i;
  }
}

void BM_NameForE164(benchmark::State& state) { Lookup(state, "+1555%03d%04d", true); }
void BM_NameForNational(benchmark::State& state) { Lookup(state, "212%03d%04d", true); }
void BM_NameForUnknown(benchmark::State& state) { Lookup(state, "+1666%03d%04d", false); }
// What the contact list pays per entry and redraw.
void BM_NameCacheUnknown(benchmark::State& state) {
  NameCache cache(Book());
  char number[32];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(number, sizeof number, "+1666555%04d", i++ % kContacts);
    benchmark::DoNotOptimize(cache.NameFor(number));
  }
}
BENCHMARK(BM_NameCacheUnknown);

constexpr int kLargeBook = 100000;

// A file of kLargeBook cards as phones export them (2.1 with quoted-
// printable names and 3.0 with folded names and grouped TEL, two numbers
// each), written once per run and removed at exit.
const std::string& LargeBookPath() {
  static const std::string kPath = [] {
    char name[] = "/tmp/contacts_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
    std::string out;
    char buf[512];
    for (int i = 0; i < kLargeBook; ++i) {
      const int area = 201 + i / 10000, line = i % 10000;
      const int n = std::snprintf(
          buf, sizeof buf,
          i % 3 == 0
              ? "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller %d;J=C3=BCrgen;;;\r\n"
                "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller %d\r\n"
                "TEL;CELL:+1 %03d 555 %04d\r\nTEL;HOME:(%03d) 556-%04d\r\nEND:VCARD\r\n"
              : "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe %d;Jane;;;\r\nFN:Jane Do\r\n e %d\r\n"
                "item1.TEL;type=CELL:+1 %03d 555 %04d\r\nTEL;type=HOME:(%03d) 556-%04d\r\nEND:VCARD\r\n",
          i, i, area, line, area, line);
      out.append(buf, static_cast<size_t>(n));
    }
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      std::exit(1);  // NOLINT(concurrency-mt-unsafe)
    ::close(fd);
    std::atexit([] { ::unlink(LargeBookPath().c_str()); });
    return std::string(name);
  }();
  return kPath;
}

void BM_ReadLargeBookBytes(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::string> file = ReadFileUpTo(LargeBookPath(), kMaxContactsFileBytes);
    if (!file.ok()) {
      state.SkipWithError("the book could not be read");
      break;
    }
    benchmark::DoNotOptimize(file->size());
    state.counters["MB"] = static_cast<double>(file->size()) / 1e6;
  }
}
BENCHMARK(BM_ReadLargeBookBytes)->Unit(benchmark::kMillisecond);

void BM_LoadLargeBook(benchmark::State& state) {
  for (auto _ : state) {
    Result<AddressBook> book = LoadAddressBook({LargeBookPath()}, "US");
    if (!book.ok() || book->size() != size_t{2} * kLargeBook)
      state.SkipWithError("the book did not load");
    benchmark::DoNotOptimize(book);
  }
}
BENCHMARK(BM_LoadLargeBook)->Unit(benchmark::kMillisecond);

void BM_ParseLargeBook(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<Card>> cards = ReadVCardFile(LargeBookPath());
    if (!cards.ok() || cards->size() != kLargeBook) state.SkipWithError("the file did not parse");
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_ParseLargeBook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameForE164);
BENCHMARK(BM_NameForNational);
BENCHMARK(BM_NameForUnknown);

}  // namespace
}  // namespace ruvo::contacts
