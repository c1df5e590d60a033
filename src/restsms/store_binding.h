// Binds the receive endpoint to the message store.
//
// Thread safety: as server::MessageStore::ProcessRaw, which may run on many threads.
#pragma once

#include "restsms/incoming.h"
#include "server/message_store.h"

namespace ruvo::restsms {

// A ProcessRawFunc that stores through `store`, which must outlive it.
ProcessRawFunc StoreProcessRaw(server::MessageStore& store);

}  // namespace ruvo::restsms
