// The parts of the message record that the extension's wire form and the crash-buffer journal
// write alike: an artifact's names on a code entry, and the files attached to a message.
#pragma once

#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo {

// Adds "title" and "file_name" to a code entry's JSON when they are set, so an ordinary code
// entry keeps its two members.
void add_code_block_names(Json& entry, const CodeBlock& block);
// Reads them back: strings only, trimmed, and the title on one line (line breaks and other
// control characters become spaces). The file name stays as sent; it is made safe where a file
// is written.
void read_code_block_names(const Json& entry, CodeBlock& block);

// [{"name", "text", "mime", "size"}], "size" only when known.
Json attached_files_to_json(const std::vector<AttachedFile>& files);
// Entries that are not objects, or have neither a name nor text, are skipped. The name is
// trimmed and on one line; "size" counts only as a whole number of bytes that is not negative.
std::vector<AttachedFile> attached_files_from_json(const Json& items);

}  // namespace kivo
