#include "restsms/store_binding.h"

#include "common/format.h"

namespace ruvo::restsms {

ProcessRawFunc StoreProcessRaw(server::MessageStore& store) {
  return [&store](std::string_view raw) -> Result<ProcessedPush> {
    // The interface carries times as clock readings, which end in the year
    // 2262: a stamp beyond them could not be shown with its date, so such a
    // push is refused (and answered as a failure) before anything is stored.
    if (auto decoded = server::DecodePush(raw);
        decoded.ok() && !server::FitsClock(decoded->received_stamp)) {
      return Error(Sprintf("receivedStamp %d is out of range", decoded->received_stamp));
    }
    Result<server::Received> received = store.ProcessRaw(raw);
    if (!received.ok()) return received.error();
    return ProcessedPush{std::move(received->from), std::move(received->text),
                         server::ClockFromTime(received->at), received->repeat};
  };
}

}  // namespace ruvo::restsms
