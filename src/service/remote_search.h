// The search behind "/" on a screen attached to the service: the service
// searches its store (and its outbox) and sends the messages found back a
// batch at a time, so that the screen's panel works as in one process.
//
//   options.search = RemoteSearch(service->requests());
//
// Each search is one "found" request on a connection of its own; stopping
// the search (a newer text typed) shuts that connection, which ends the
// service's search at its next batch and never blocks the screen.
//
// Thread safety: the codec is pure; the search function may run on any
// thread, several at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gui/search_panel.h"
#include "search/search.h"
#include "service/remote.h"

namespace ruvo::service {

// One data frame of a "found" answer: a JSON array with one array per
// message, [key, seq, number, stamp, sent, pending, text].
std::string EncodeFoundBatch(std::span<const search::Found> batch);
// Its reading; "bad answer" for anything else.
Result<std::vector<search::Found>> DecodeFoundBatch(std::string_view payload);

// How long a screen waits for the first (or the next) batch of a search:
// bringing the index up to date after many messages arrived can take a
// while, and the user stops a search by typing on.
inline constexpr std::chrono::milliseconds kFoundTimeout{60000};

// The search of the service that `requests` reach.
gui::SearchFunc RemoteSearch(const ServiceRequests& requests);

}  // namespace ruvo::service
