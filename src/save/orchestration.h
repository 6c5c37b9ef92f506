// One save from the button press to files: acquire the snapshot, settle the title and tags,
// render and write every format, record the conversation in the ledger.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "save/acquisition.h"
#include "save/save_context.h"

namespace kivo::save {

// True when the save reached the writing step; false when it was cancelled, refused or failed
// (the user has been told where there is something to tell).
bool save_once_impl(const BridgeContext& bridge_ctx, const SaveContext& save_ctx, const VendorSpec& vendor,
                    const std::string& forced_mode, const std::optional<Json>& precaptured_snapshot = std::nullopt);

// The conversation id of an address (first capture group of the vendor's pattern), or "".
std::string extract_conv_id_from_url(const std::string& url, const VendorSpec& vendor);

// The crash-buffer manager a realtime capture writes through, from the settings.
std::unique_ptr<journal::BufferManager> build_crash_buffer_manager(const VendorSpec& vendor);

// A snapshot's timestamp as shown in documents: ISO 8601 read and shown in local time, anything
// else as it is.
std::string display_time_of(const std::optional<std::string>& snapshot_timestamp);

}  // namespace kivo::save
