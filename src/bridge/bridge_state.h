// What the extension's events mean: the latest snapshot, page status, tab-closed notice and DOM
// batch, the pending conversation-id confirmations, and a bounded store of images that arrive
// apart from their snapshots. Used by one thread at a time (the main thread or the save worker);
// it has no lock of its own.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/local_receiver.h"
#include "bridge/message.h"
#include "core/json.h"

namespace kivo::bridge {

// A normalised conversation snapshot.
struct SnapshotPayload {
  std::string url;    // never empty
  std::string title;  // the registration's default title when the page gave none
  std::vector<ChatMessage> messages;  // at least one
  std::optional<std::string> timestamp;  // local "%Y-%m-%d %H:%M:%S", or the raw text
  std::string received_at;  // the event's receipt time; the snapshot's identity
  std::optional<Json> debug;  // the inner payload's "debug" object
  std::shared_ptr<const ReceiverEvent> raw_event;
  std::optional<std::string> project;
  bool is_temporary_chat = false;
};

// A page-status or tab-closed notice.
struct BridgeRecord {
  std::string received_at;
  Json source;   // object, or null
  Json payload;  // object
};

// One batch of messages read from the page during a scroll snapshot.
struct DomBatch {
  std::string received_at;
  std::vector<ChatMessage> messages;  // possibly empty
  std::string url;
  std::string title;
  std::optional<std::string> project;
  double scroll_top = 0;
  double scroll_height = 0;
  double client_height = 0;
};

struct ConversationIdConfirmation {
  std::string real_uuid;
  Json tab_id;  // as sent
  std::string source_url;
  std::string received_at;
};

struct ImageStoreLimits {
  std::size_t max_images = 400;
  std::size_t max_total_chars = 268435456;
};

class ExtensionBridgeState {
 public:
  explicit ExtensionBridgeState(ImageStoreLimits limits = {}) : limits_(limits) {}

  // Applies drained receiver events in order; events it does not know are ignored.
  void ingest(std::vector<ReceiverEvent> events);

  // The latest valid snapshot (missing images filled from the store), or null when there is
  // none or it is older than `max_age_seconds`. The object is never changed afterwards; a later
  // image makes a new one.
  std::shared_ptr<const SnapshotPayload> latest_snapshot(std::optional<double> max_age_seconds = std::nullopt);
  std::optional<BridgeRecord> latest_status(std::optional<double> max_age_seconds = std::nullopt) const;
  std::optional<BridgeRecord> latest_tab_event(std::optional<double> max_age_seconds = std::nullopt) const;
  std::shared_ptr<const DomBatch> latest_dom_batch(std::optional<double> max_age_seconds = std::nullopt) const;
  std::optional<std::string> latest_snapshot_received_at() const;
  std::optional<std::string> latest_dom_batch_received_at() const;

  // The pending confirmations, oldest first; the list is emptied.
  std::vector<ConversationIdConfirmation> consume_conversation_id_confirmations();

  // Fills empty image data of `messages` from the store; true when anything was filled.
  bool apply_images(std::vector<ChatMessage>& messages) const;

  std::size_t image_count() const { return images_.size(); }
  std::size_t image_chars() const { return image_chars_; }
  std::optional<std::string> image_data(const std::string& key) const;

 private:
  void ingest_one(const std::shared_ptr<const ReceiverEvent>& event);
  void store_image(std::string key, std::string data_uri);
  void refill_latest_snapshot();

  ImageStoreLimits limits_;
  std::shared_ptr<const SnapshotPayload> snapshot_;
  std::optional<BridgeRecord> status_;
  std::optional<BridgeRecord> tab_closed_;
  std::shared_ptr<const DomBatch> dom_batch_;
  std::vector<ConversationIdConfirmation> confirmations_;

  std::list<std::string> image_order_;  // oldest first
  struct StoredImage {
    std::string data_uri;
    std::list<std::string>::iterator position;
  };
  std::unordered_map<std::string, StoredImage> images_;
  std::size_t image_chars_ = 0;
};

// A snapshot built from an envelope {"source", "payload", "timestamp", "project"}; nullopt when it
// has no URL or no valid message. Images are not filled here.
std::optional<SnapshotPayload> normalize_snapshot_envelope(const Json& envelope,
                                                           std::shared_ptr<const ReceiverEvent> raw_event);

// Freshness of a receipt time: no limit is fresh; a limit that is not a positive number, or a
// time that cannot be read, is stale.
bool is_fresh(const std::string& received_at, std::optional<double> max_age_seconds);

// "pageState", else "state", trimmed; empty without a status.
std::string status_page_state(const BridgeRecord* status);
// The payload's "url", else the source's "url", trimmed; empty without a status.
std::string status_page_url(const BridgeRecord* status);

// (captured, total) image counts of a conversation: image blocks with a reference, data or
// address, plus web images written as Markdown in the text. Captured below total means some
// images sent by reference never arrived.
std::pair<int, int> count_snapshot_images(const std::vector<ChatMessage>& messages);
// The same for raw message objects (a snapshot sent along with a widget action).
std::pair<int, int> count_snapshot_images(const Json& messages);

// The snapshot object a "widget_save_open" action carries at payload.snapshot, when it has a
// non-empty "messages" member.
std::optional<Json> extract_widget_save_open_snapshot(const ReceiverEvent& action);
// The extension's reason when a save-open carries no usable snapshot but an "error" (the page could
// not be collected); nullopt otherwise.
std::optional<std::string> widget_save_open_failure(const ReceiverEvent& action);

}  // namespace kivo::bridge
