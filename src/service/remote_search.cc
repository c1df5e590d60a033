/*
 * Carries a screen's search over the control socket: each batch of found messages becomes a JSON
 * array of seven-field arrays in one data frame, and the screen decodes it back. The search
 * function opens one "found" stream and feeds each decoded batch to the panel's sink until the end
 * frame, a stop, an error or the sink wanting no more.
 */
#include "service/remote_search.h"

#include <nlohmann/json.hpp>

#include <stop_token>

#include "control/control_client.h"

namespace ruvo::service {
namespace {

using Json = nlohmann::json;

Error BadAnswer() { return Error("bad answer"); }

}  // namespace

std::string EncodeFoundBatch(std::span<const search::Found> batch) {
  Json list = Json::array();
  for (const search::Found& f : batch) {
    list.push_back(Json::array({f.conversation, f.seq, f.record.from, f.record.received_stamp,
                                f.record.sent, f.pending, f.record.text}));
  }
  // Invalid UTF-8 in a text is replaced rather than thrown on.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<search::Found>> DecodeFoundBatch(std::string_view payload) {
  // Without exceptions, malformed input parses to a discarded value, which is not an array and so
  // gives "bad answer".
  const Json list = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return BadAnswer();
  std::vector<search::Found> found;
  found.reserve(list.size());
  for (const Json& m : list) {
    // One malformed entry rejects the whole batch, so the sink never sees part of it.
    if (!m.is_array() || m.size() != 7 || !m[0].is_string() || !m[1].is_number_unsigned() ||
        !m[2].is_string() || !m[3].is_number_integer() || !m[4].is_boolean() || !m[5].is_boolean() ||
        !m[6].is_string()) {
      return BadAnswer();
    }
    search::Found f;
    f.conversation = m[0].get<std::string>();
    f.seq = m[1].get<uint64_t>();
    f.record.from = m[2].get<std::string>();
    f.record.received_stamp = m[3].get<int64_t>();
    f.record.sent = m[4].get<bool>();
    f.pending = m[5].get<bool>();
    f.record.text = m[6].get<std::string>();
    found.push_back(std::move(f));
  }
  return found;
}

gui::SearchFunc RemoteSearch(const ServiceRequests& requests) {
  // Captures `requests` by reference: the ServiceRequests must outlive this function.
  return [&requests](const std::string& typed, const std::stop_token& stop,
                     const std::function<bool(std::span<const search::Found>)>& sink) -> Status {
    control::Request request;
    request.command = control::Command::kFound;
    request.text = typed;
    Result<control::AnswerStream> stream =
        control::AnswerStream::Open(requests.socket_path(), request);
    if (!stream.ok()) return stream.error();
    // Shutting the connection wakes the read below at once.
    std::stop_callback hang_up(stop, [&stream] { stream->Shutdown(); });
    for (;;) {
      Result<control::Frame> frame = stream->NextFrame(kFoundTimeout);
      // Checked before the frame's result, since the stop callback's shutdown makes NextFrame
      // fail; that failure counts as cancelled.
      if (stop.stop_requested()) return search::Cancelled();
      if (!frame.ok()) return frame.error();
      // A JSON frame ends the answer and carries the service's final status.
      if (frame->kind == control::kJsonFrame) return control::ParseEnd(frame->payload);
      if (frame->kind != control::kDataFrame) continue;
      Result<std::vector<search::Found>> batch = DecodeFoundBatch(frame->payload);
      if (!batch.ok()) return batch.error();
      // A sink returning false ends the search as a success.
      if (!sink(*batch)) return OkStatus();
    }
  };
}

}  // namespace ruvo::service
