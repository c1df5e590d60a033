#include "search/search.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "search/fold.h"
#include "search/index_file.h"

namespace ruvo::search {
namespace {

// Digits, perhaps after a "+", enough of them not to be a year or a code.
bool IsNumberTerm(std::string_view term) {
  if (!term.empty() && term[0] == '+') term.remove_prefix(1);
  return term.size() >= kNumberTermDigits &&
         term.find_first_not_of("0123456789") == std::string_view::npos;
}

bool Newer(const Found& a, const Found& b) {
  if (a.record.received_stamp != b.record.received_stamp) {
    return a.record.received_stamp > b.record.received_stamp;
  }
  if (a.conversation != b.conversation) return a.conversation > b.conversation;
  return a.seq > b.seq;
}

// Hands `stored` (newest first) to the sink merged with the pending
// messages, in batches.
class Emitter {
 public:
  Emitter(std::vector<Found> pending, const FoundSink& sink)
      : pending_(std::move(pending)), sink_(sink) {
    std::sort(pending_.begin(), pending_.end(), Newer);
  }
  // False once the sink has had enough.
  bool Add(Found f) {
    while (next_pending_ < pending_.size() && Newer(pending_[next_pending_], f)) {
      if (!Put(std::move(pending_[next_pending_++]))) return false;
    }
    return Put(std::move(f));
  }
  bool Finish() {
    while (next_pending_ < pending_.size()) {
      if (!Put(std::move(pending_[next_pending_++]))) return false;
    }
    return Send();
  }
  uint64_t count() const { return count_; }

 private:
  bool Put(Found f) {
    batch_.push_back(std::move(f));
    ++count_;
    return batch_.size() < kFoundBatch || Send();
  }
  bool Send() {
    if (batch_.empty() || stopped_) return !stopped_;
    stopped_ = !sink_(batch_);
    batch_.clear();
    return !stopped_;
  }
  std::vector<Found> pending_;
  size_t next_pending_ = 0;
  const FoundSink& sink_;
  std::vector<Found> batch_;
  uint64_t count_ = 0;
  bool stopped_ = false;
};

// What a conversation's texts must still hold once the terms found in
// what the conversation is known by (its key, the contact's name) are
// taken away; read once per conversation.
class ConversationTerms {
 public:
  explicit ConversationTerms(const SearchRequest& request)
      : request_(request),
        number_terms_(
            std::any_of(request.query.terms.begin(), request.query.terms.end(), IsNumberTerm)) {}
  // Null when no term is found there (the texts must hold them all); else
  // the terms left, none when every term was found there.
  const Query* Left(std::string_view key) {
    if (!request_.known_as) return nullptr;
    auto it = left_.find(key);
    if (it == left_.end()) it = left_.emplace(std::string(key), Compute(key)).first;
    return it->second ? &*it->second : nullptr;
  }
  // Whether a message of the conversation `key` with this text matches.
  bool Matches(std::string_view key, std::string_view text) {
    const Query* left = Left(key);
    if (left == nullptr) return search::Matches(request_.query, text);
    return left->empty() || search::Matches(*left, text);
  }

 private:
  std::optional<Query> Compute(std::string_view key) const {
    Query left = TermsLeftForTexts(request_.query, key, request_.known_as(key, number_terms_));
    if (left.terms.size() == request_.query.terms.size()) return std::nullopt;
    return left;
  }
  const SearchRequest& request_;
  const bool number_terms_;
  std::map<std::string, std::optional<Query>, std::less<>> left_;
};

std::vector<Found> MatchingPending(const SearchRequest& request,
                                   const std::set<std::string, std::less<>>& keys,
                                   ConversationTerms& known_as) {
  std::vector<Found> found;
  for (const PendingMessage& p : request.pending) {
    Found f;
    f.conversation = server::NormalizeNumber(p.number);
    if (!keys.empty() && !keys.contains(f.conversation)) continue;
    if (!known_as.Matches(f.conversation, p.text)) continue;
    f.record.from = p.number;
    f.record.text = p.text;
    f.record.received_stamp = p.millis;
    f.record.sent = true;
    f.pending = true;
    found.push_back(std::move(f));
  }
  return found;
}

// Without an index: every record read and compared.
Result<uint64_t> SearchByWalking(server::MessageStore& store, const SearchRequest& request,
                                 const std::set<std::string, std::less<>>& keys,
                                 const std::stop_token& stop, const FoundSink& sink) {
  ConversationTerms known_as(request);
  std::vector<Found> found;
  std::function<bool(std::string_view)> want;
  if (!keys.empty()) want = [&keys](std::string_view key) { return keys.contains(key); };
  server::WalkPosition position;
  std::string last_key;
  uint64_t ordinal = 0;
  while (!position.finished) {
    if (stop.stop_requested()) return Cancelled();
    Status walked = store.WalkMessages(position, 4096, want,
                                       [&](std::string_view key, const server::MessageRecord& m) {
                                         if (key != last_key) {
                                           last_key = std::string(key);
                                           ordinal = 0;
                                         }
                                         ++ordinal;
                                         if (!known_as.Matches(key, m.text)) return;
                                         found.push_back(Found{std::string(key), ordinal, m, false});
                                       });
    if (!walked.ok()) return walked.error();
  }
  std::sort(found.begin(), found.end(), Newer);
  Emitter out(MatchingPending(request, keys, known_as), sink);
  for (Found& f : found) {
    if (!out.Add(std::move(f))) return out.count();
  }
  out.Finish();
  return out.count();
}

}  // namespace

Query TermsLeftForTexts(const Query& query, std::string_view key, const ConversationName& known) {
  const std::string name = FoldText(known.name);
  Query left;
  for (const std::string& term : query.terms) {
    const bool in_number =
        IsNumberTerm(term) && (known.e164.find(term) != std::string::npos ||
                               (term[0] != '+' && key.find(term) != std::string_view::npos));
    if (!in_number && name.find(term) == std::string::npos) left.terms.push_back(term);
  }
  return left;
}

Result<uint64_t> SearchMessages(server::MessageStore& store, const std::string& db_path,
                                const SearchRequest& request, const std::stop_token& stop,
                                const FoundSink& sink) {
  if (request.query.empty()) return uint64_t{0};
  std::set<std::string, std::less<>> keys;
  for (const std::string& number : request.numbers) keys.insert(server::NormalizeNumber(number));

  auto index = IndexFile::Open(SearchIndexPathFor(db_path), stop);
  if (!index.ok()) {
    if (stop.stop_requested()) return Cancelled();
    return SearchByWalking(store, request, keys, stop, sink);
  }
  ConversationTerms known_as(request);
  std::vector<IndexHit> hits;
  std::vector<const std::string*> names;
  // The conversations found by what they are known by are walked entry by
  // entry for the terms left; the others are searched for their texts.
  const auto wanted = [&](uint32_t id) { return keys.empty() || keys.contains(*names[id]); };
  const auto by_text = [&](uint32_t id) {
    return wanted(id) && known_as.Left(*names[id]) == nullptr;
  };
  const auto by_name = [&](uint32_t id) -> const Query* {
    return wanted(id) ? known_as.Left(*names[id]) : nullptr;
  };
  for (int attempt = 0;; ++attempt) {
    if (Status u = (*index)->Update(store, stop); !u.ok()) return u.error();
    names.assign((*index)->table().next_id, nullptr);
    for (const auto& [name, c] : (*index)->table().conversations) names[c.id] = &name;
    hits.clear();
    Status scanned = (*index)->Scan(
        request.query,
        keys.empty() && !request.known_as ? nullptr : std::function<bool(uint32_t)>(by_text), stop,
        hits);
    if (scanned.ok() && request.known_as) scanned = (*index)->ScanEntries(by_name, stop, hits);
    if (scanned.ok()) break;
    // A damaged index has been cut before the damage: bring it up to date
    // and read it again; should that fail too, start it anew.
    if (!scanned.error().Is(ErrorCode::kCorrupt) || attempt == 2) return scanned.error();
    if (attempt == 1) {
      if (Status r = (*index)->Reset(); !r.ok()) return r.error();
    }
  }
  std::sort(hits.begin(), hits.end(), [&](const IndexHit& a, const IndexHit& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    if (a.conversation != b.conversation) return *names[a.conversation] > *names[b.conversation];
    return a.seq > b.seq;
  });

  // The texts come from the index, which holds them as stored, so that
  // printing ten thousand messages does not read ten thousand places of
  // the database. A text that does not read back intact is read from the
  // store instead.
  Emitter out(MatchingPending(request, keys, known_as), sink);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i % kFoundBatch == 0 && stop.stop_requested()) return Cancelled();
    const IndexHit& h = hits[i];
    Found f;
    f.conversation = *names[h.conversation];
    f.seq = h.seq;
    f.record.received_stamp = h.stamp;
    f.record.sent = h.sent;
    if (Result<Original> original = (*index)->OriginalOf(h); original.ok()) {
      f.record.from = std::move(original->number);
      f.record.text = std::move(original->text);
    } else {
      std::optional<server::MessageRecord> stored;
      Status read = store.db().View([&](kvstore::Tx& tx) -> Status {
        Result<kvstore::Bucket*> bucket = tx.OpenBucket(f.conversation);
        if (!bucket.ok()) return OkStatus();
        auto value = (*bucket)->Get(server::RecordKey(h.seq));
        if (!value.ok() || !value->has_value()) return OkStatus();
        if (Result<server::MessageRecord> m = server::DecodeMessage(**value); m.ok()) {
          stored = std::move(*m);
        }
        return OkStatus();
      });
      if (!read.ok()) return read.error();
      if (!stored || !known_as.Matches(f.conversation, stored->text)) continue;
      f.record = std::move(*stored);
    }
    if (!out.Add(std::move(f))) return out.count();
  }
  out.Finish();
  return out.count();
}

}  // namespace ruvo::search
