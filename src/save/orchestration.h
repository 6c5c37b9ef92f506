// One save from the button press to files: acquire the snapshot, settle the title and tags,
// render and write every format, record the conversation in the ledger.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "save/acquisition.h"
#include "save/output_writer.h"
#include "save/save_context.h"

namespace kivo::save {

// True when every selected format was written and recorded; false when the save was cancelled,
// refused, failed, wrote only some formats or could not be noted in the ledger (the user has been
// told where there is something to tell: an error window with the reasons and folders when
// nothing was written, a warning naming what was not written or not recorded).
bool save_once_impl(const BridgeContext& bridge_ctx, const SaveContext& save_ctx, const VendorSpec& vendor,
                    const std::string& forced_mode, const std::optional<Json>& precaptured_snapshot = std::nullopt);

// Tells the user about a save that wrote nothing or not everything, or that the ledger could not
// note (`unrecorded`); true only when it is complete and recorded.
bool report_save_outcome(const SaveOutcome& outcome, const SaveContext& save_ctx,
                         const std::optional<RecordFailure>& unrecorded = std::nullopt);

// The conversation id of an address (first capture group of the vendor's pattern), or "".
std::string extract_conv_id_from_url(const std::string& url, const VendorSpec& vendor);

// The crash-buffer manager a realtime capture writes through, from the settings.
std::unique_ptr<journal::BufferManager> build_crash_buffer_manager(const VendorSpec& vendor);

// A snapshot's timestamp as shown in documents: ISO 8601 read and shown in local time, anything
// else as it is.
std::string display_time_of(const std::optional<std::string>& snapshot_timestamp);

}  // namespace kivo::save
