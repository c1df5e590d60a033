#include "restsms/store_binding.h"

namespace ruvo::restsms {

ProcessRawFunc StoreProcessRaw(server::server& store) {
  return [&store](std::string_view raw) -> Result<ProcessedPush> {
    server::Received received = store.ProcessRaw(raw);
    if (!received.Err.ok()) return received.Err.error();
    return ProcessedPush{std::move(received.From), std::move(received.Text), received.At,
                         received.Repeat};
  };
}

}  // namespace ruvo::restsms
