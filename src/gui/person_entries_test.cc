// One list entry per person-number: the buckets of several spellings of
// one number under the region are shown, counted, sent from and deleted as
// one conversation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/interface.h"
#include "gui/test_support.h"
#include "tests/support/temp_dir.h"

namespace ruvo::gui {
namespace {

using fakes::FakeStore;
using fakes::Harness;
using fakes::Record;
using widgets::Key;
using Strings = std::vector<std::string>;

constexpr int64_t kStamp = 1700000000000;

// With region GB: a French number, one British number in two buckets (its
// international spelling, and the national one that the store keys without
// its trunk 0), and a short code.
void AddSpellings(FakeStore& store) {
  store.Add("+33612345678", Record("+33612345678", "bonjour", kStamp, false));
  store.Add("+447700900123", Record("+447700900123", "first", kStamp, false));
  store.Add("+447700900123", Record("+447700900123", "third", kStamp + 120000, false));
  store.Add("7700900123", Record("07700900123", "second", kStamp + 60000, true));
  store.Add("84444", Record("84444", "code", kStamp + 30000, false));
}

Strings Labels(Harness& h) {
  Strings out;
  for (int i = 0; i < h.ui->contacts_list().item_count(); ++i) {
    out.push_back(h.ui->contacts_list().main_text(i));
  }
  return out;
}

Strings Texts(const Conversation& c) {
  Strings out;
  for (size_t i = 0; i < c.texts.size(); ++i) out.push_back(c.texts[i].msg);
  return out;
}

TEST(PersonEntriesTest, SpellingsOfOneNumberAreOneEntryCountedAndSentFromAsOne) {
  testing::TempDir dir;
  Harness h;
  AddSpellings(h.store);
  h.numbers = *phone_numbers::NumberReader::ForRegion("GB");
  h.settings.unread = true;
  h.unread_path = dir.File("ruvo.db.unread");
  // Counted by a run that showed the spellings apart.
  ASSERT_TRUE(userstate::SaveUnreadCounts(h.unread_path, {{"7700900123", 2}}).ok());
  h.Start();
  // Labelled with the number of the bucket written to last.
  EXPECT_EQ(Labels(h), (Strings{"+33612345678", "+447700900123 (2)", "84444"}));

  // A push to a third spelling lands in the entry, and counts there.
  h.sender.Push("447700900123", h.now + std::chrono::minutes(5), "fourth");
  EXPECT_EQ(Labels(h), (Strings{"+33612345678", "+447700900123 (3)", "84444"}));

  h.Press(Key::kDown);
  EXPECT_EQ(Texts(h.ui->current_conversation()), (Strings{"first", "second", "third", "fourth"}));
  EXPECT_EQ(h.ui->message_table().row_count(), 4);
  h.Focus(h.ui->text_field());
  EXPECT_EQ(Labels(h), (Strings{"+33612345678", "+447700900123", "84444"}));
  h.Type("reply");
  h.Press(Key::kEnter);
  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].number, "+447700900123");
  EXPECT_EQ(h.ui->contacts_list().item_count(), 3);
  EXPECT_EQ(h.ui->message_table().row_count(), 5);
}

TEST(PersonEntriesTest, DeletingAnEntryDeletesEveryBucketBehindIt) {
  Harness h;
  AddSpellings(h.store);
  h.numbers = *phone_numbers::NumberReader::ForRegion("GB");
  h.Start();
  h.Press(Key::kDown);
  h.Type("d");
  EXPECT_EQ(h.ui->confirm_view().text(),
            "Delete the conversation with +447700900123 (3 messages)? y/n");
  h.Type("y");
  EXPECT_EQ(Labels(h), (Strings{"+33612345678", "84444"}));
  EXPECT_EQ(h.store.GetConversations(), (Strings{"+33612345678", "84444"}));
}

// Under the default region an entry's key is the store's key of its
// bucket, so what earlier runs kept by that key still matches.
TEST(PersonEntriesTest, EntryKeysForTheRegion) {
  const phone_numbers::NumberReader us;
  const phone_numbers::NumberReader gb = *phone_numbers::NumberReader::ForRegion("GB");
  struct Case {
    const phone_numbers::NumberReader& numbers;
    std::string number, key;
  };
  for (const Case& c : std::vector<Case>{
           {us, "+15551234567", "5551234567"},
           {us, "5551234567", "5551234567"},
           {us, "15551234567", "5551234567"},
           {us, "5550003", "5550003"},
           {us, "+447700900123", "+447700900123"},
           {gb, "07700 900123", "+447700900123"},
           {gb, "+4407700900123", "+447700900123"},
           {gb, "+390612345678", "+390612345678"},
           {gb, "+15551234567", "5551234567"},
           {gb, "84444", "84444"},
           {gb, "Vodafone", "Vodafone"},
       }) {
    EXPECT_EQ(PersonKeyOf(c.numbers, c.number), c.key) << c.numbers.region() << " " << c.number;
  }
}

}  // namespace
}  // namespace ruvo::gui
