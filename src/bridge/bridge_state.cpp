// Folding the extension's events into the latest snapshot, status, DOM batch and image store.
#include "bridge/bridge_state.h"

#include <chrono>
#include <cmath>
#include <functional>

#include "bridge/bridge_util.h"
#include "core/logging.h"
#include "core/registration.h"
#include "core/text_util.h"

namespace kivo::bridge {

namespace {

// Reads object[key] as trimmed text. A missing key or a non-object gives "", and numbers or
// objects give their compact JSON.
std::string text_of(const Json& object, const char* key) { return strip_text(json_to_text(member(object, key))); }

// Falls back to "Conversation" when the registration leaves default_title empty.
std::string default_title() {
  std::string title = tool_config().default_title;
  return title.empty() ? std::string("Conversation") : title;
}

// The inner payload's timestamp wins when truthy, else the envelope's is used. Text without a 'T'
// is returned untouched. An ISO time is reformatted for display (local time when it has an
// offset), and one that does not parse is kept raw.
std::optional<std::string> display_timestamp(const Json& inner, const Json& envelope) {
  const Json& chosen = json_truthy(member(inner, "timestamp")) ? member(inner, "timestamp") : member(envelope, "timestamp");
  std::string raw = strip_text(json_to_text(chosen));
  if (raw.empty()) return std::nullopt;
  if (raw.find('T') == std::string::npos) return raw;
  if (auto parsed = parse_iso_datetime(raw)) return format_display_time(*parsed);
  return raw;
}

// nullopt for falsy values and for text that is blank after trimming.
std::optional<std::string> optional_text(const Json& value) {
  if (!json_truthy(value)) return std::nullopt;
  std::string s = strip_text(json_to_text(value));
  if (s.empty()) return std::nullopt;
  return s;
}

double number_or_zero(const Json& value) {
  return value.is_number() ? value.get<double>() : 0.0;
}

// payload is the nested "payload" object when present, otherwise the whole envelope; source is
// kept only when it is an object.
BridgeRecord make_record(const ReceiverEvent& event) {
  BridgeRecord r;
  r.received_at = event.received_at;
  const Json& source = member(event.payload, "source");
  r.source = source.is_object() ? source : Json(nullptr);
  const Json& inner = member(event.payload, "payload");
  r.payload = inner.is_object() ? inner : event.payload;
  return r;
}

// True only when some block has no data yet and its reference is already stored, which lets
// refill_latest_snapshot skip copying the snapshot when there is nothing to add.
bool blocks_need_fill(const std::vector<ChatMessage>& messages,
                      const std::function<bool(const std::string&)>& stored) {
  for (const ChatMessage& m : messages) {
    for (const ImageBlock& b : m.image_blocks) {
      if (b.data_uri.empty() && !b.img_ref.empty() && stored(b.img_ref)) return true;
    }
  }
  return false;
}

// Web images written as Markdown: the pattern !\[[^\]]*\]\(\s*https?://[^)\s]+ (case-insensitive),
// matched by hand so that long texts take linear time.
int count_markdown_web_images(std::string_view text) {
  // ASCII space or \t through \r, and an ASCII lower-casing for the "http"/"https" test.
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  int count = 0;
  // close never moves backwards: it is searched again only when the cached ']' lies before the
  // text after the new "![", which keeps the whole scan linear.
  std::size_t close = 0;  // first ']' at or after the current search point
  std::size_t pos = 0;
  while (true) {
    const std::size_t bang = text.find("![", pos);
    if (bang == std::string_view::npos) break;
    // Because [^\]]* stops at the first ']', the alt text always ends at the first ']' after the
    // "![", whichever "![" started it.
    if (close < bang + 2) close = text.find(']', bang + 2);
    if (close == std::string_view::npos) break;
    std::size_t i = close + 1;
    bool matched = false;
    if (i < text.size() && text[i] == '(') {
      ++i;
      while (i < text.size() && is_space(text[i])) ++i;
      static constexpr std::string_view kHttp = "http";
      bool ok = i + kHttp.size() <= text.size();
      for (std::size_t k = 0; ok && k < kHttp.size(); ++k) ok = lower(text[i + k]) == kHttp[k];
      if (ok) {
        i += kHttp.size();
        if (i < text.size() && lower(text[i]) == 's') ++i;
        if (text.substr(i, 3) == "://") {
          i += 3;
          const std::size_t start = i;
          while (i < text.size() && text[i] != ')' && !is_space(text[i])) ++i;
          matched = i > start;
        }
      }
    }
    if (matched) {
      ++count;
      pos = i;
    } else {
      // On a miss the search restarts one past the '!', so a "![" inside the alt text can still
      // match.
      pos = bang + 1;
    }
  }
  return count;
}

}  // namespace

// Fails when messages is not an array, the source URL is blank, or parse_messages keeps no
// message. received_at comes from raw_event and stays empty when it is null.
std::optional<SnapshotPayload> normalize_snapshot_envelope(const Json& envelope,
                                                           std::shared_ptr<const ReceiverEvent> raw_event) {
  const Json source = object_member(envelope, "source");
  const Json inner = object_member(envelope, "payload");
  const Json& items = member(inner, "messages");
  if (!items.is_array()) return std::nullopt;

  SnapshotPayload snap;
  snap.url = text_of(source, "url");
  snap.title = text_of(source, "title");
  snap.timestamp = display_timestamp(inner, envelope);
  snap.messages = parse_messages(items);
  if (snap.url.empty() || snap.messages.empty()) return std::nullopt;
  if (snap.title.empty()) snap.title = default_title();
  snap.project = optional_text(member(source, "project"));
  // The source's project takes precedence over the envelope's.
  if (!snap.project) snap.project = optional_text(member(envelope, "project"));
  if (const Json& debug = member(inner, "debug"); debug.is_object()) {
    snap.debug = debug;
    snap.is_temporary_chat = json_truthy(member(debug, "isTemporaryChat"));
  }
  snap.received_at = raw_event ? raw_event->received_at : std::string();
  snap.raw_event = std::move(raw_event);
  return snap;
}

bool is_fresh(const std::string& received_at, std::optional<double> max_age_seconds) {
  if (!max_age_seconds) return true;
  // NaN, infinity, zero and negative limits all count as stale.
  if (!std::isfinite(*max_age_seconds) || *max_age_seconds <= 0) return false;
  const auto parsed = parse_iso_datetime(received_at);
  if (!parsed) return false;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A limit of 30 with a receipt 10 s ago gives 10 <= 30, so it is fresh; a receipt time in the
  // future gives a negative age and is also fresh.
  return now - static_cast<double>(to_epoch_seconds(*parsed)) <= *max_age_seconds;
}

void ExtensionBridgeState::ingest(std::vector<ReceiverEvent> events) {
  // Each event is moved into a shared_ptr so a snapshot can keep its raw event. An exception in
  // one event is logged once, and the remaining events are still applied.
  for (ReceiverEvent& event : events) {
    try {
      ingest_one(std::make_shared<const ReceiverEvent>(std::move(event)));
    } catch (...) {
      log_swallowed_exception_once("bridge_state.ingest", "Bridge event could not be applied");
    }
  }
}

void ExtensionBridgeState::ingest_one(const std::shared_ptr<const ReceiverEvent>& event) {
  // Names match after trimming and ASCII lower-casing, so " Snapshot " is a snapshot; unknown
  // names fall through with no effect.
  const std::string name = to_lower_ascii(strip_text(event->event));
  const Json& envelope = event->payload;
  if (name == "snapshot") {
    std::optional<SnapshotPayload> snap = normalize_snapshot_envelope(envelope, event);
    // An invalid snapshot leaves the previous one in place.
    if (!snap) return;
    // Stored images are filled before the snapshot is published, because the published object is
    // never modified in place.
    apply_images(snap->messages);
    snapshot_ = std::make_shared<const SnapshotPayload>(std::move(*snap));
  } else if (name == "image") {
    const Json& inner = member(envelope, "payload");
    const Json& body = inner.is_object() ? inner : envelope;
    std::string key = text_of(body, "key");
    std::string data = text_of(body, "data_uri");
    if (key.empty() || data.empty()) return;
    store_image(std::move(key), std::move(data));
    // The new image may belong to the current snapshot, which is then replaced by a filled copy.
    refill_latest_snapshot();
  } else if (name == "status") {
    status_ = make_record(*event);
  } else if (name == "tab_closed") {
    tab_closed_ = make_record(*event);
  } else if (name == "conversation_id_confirmed") {
    const Json& inner = member(envelope, "payload");
    if (!inner.is_object()) return;
    ConversationIdConfirmation c;
    c.real_uuid = text_of(inner, "real_uuid");
    c.tab_id = member(inner, "tab_id");
    c.source_url = text_of(inner, "url");
    // Falls back to the envelope source's url.
    if (c.source_url.empty()) c.source_url = text_of(object_member(envelope, "source"), "url");
    c.received_at = event->received_at;
    confirmations_.push_back(std::move(c));
  } else if (name == "dom_messages") {
    const Json inner = object_member(envelope, "payload");
    const Json source = object_member(envelope, "source");
    // A DOM batch replaces the previous one wholesale and is kept even with no messages.
    auto batch = std::make_shared<DomBatch>();
    batch->received_at = event->received_at;
    batch->messages = parse_messages(member(inner, "messages"));
    batch->url = text_of(source, "url");
    batch->title = text_of(source, "title");
    batch->project = optional_text(member(source, "project"));
    batch->scroll_top = number_or_zero(member(inner, "scrollTop"));
    batch->scroll_height = number_or_zero(member(inner, "scrollHeight"));
    batch->client_height = number_or_zero(member(inner, "clientHeight"));
    dom_batch_ = std::move(batch);
  }
}

void ExtensionBridgeState::store_image(std::string key, std::string data_uri) {
  if (auto it = images_.find(key); it != images_.end()) {
    // Replaced in place: neither its age nor the limits are looked at again.
    image_chars_ = image_chars_ - it->second.data_uri.size() + data_uri.size();
    it->second.data_uri = std::move(data_uri);
    return;
  }
  // Evicts oldest first until there is room for one more image and its characters. With max_images
  // 400 and 400 stored, one is evicted and the new one makes 400 again. Eviction stops once the
  // store is empty, so a single image larger than max_total_chars is still kept.
  while (!images_.empty() && (images_.size() >= limits_.max_images ||
                              image_chars_ + data_uri.size() > limits_.max_total_chars)) {
    auto oldest = images_.find(image_order_.front());
    image_chars_ -= oldest->second.data_uri.size();
    images_.erase(oldest);
    image_order_.pop_front();
  }
  image_order_.push_back(key);
  image_chars_ += data_uri.size();
  // position points at the key's node in image_order_, so the list and the map hold the same keys.
  images_.emplace(std::move(key), StoredImage{std::move(data_uri), std::prev(image_order_.end())});
}

bool ExtensionBridgeState::apply_images(std::vector<ChatMessage>& messages) const {
  bool filled = false;
  for (ChatMessage& m : messages) {
    for (ImageBlock& b : m.image_blocks) {
      // Blocks that already have data or have no reference are left alone, and a reference missing
      // from the store stays unfilled.
      if (!b.data_uri.empty() || b.img_ref.empty()) continue;
      auto it = images_.find(b.img_ref);
      if (it == images_.end()) continue;
      b.data_uri = it->second.data_uri;
      filled = true;
    }
  }
  return filled;
}

void ExtensionBridgeState::refill_latest_snapshot() {
  // snapshot_ points to const and may be shared with callers, so filling happens on a copy that
  // then replaces it.
  if (!snapshot_ || images_.empty()) return;
  const auto stored = [this](const std::string& key) { return images_.count(key) > 0; };
  if (!blocks_need_fill(snapshot_->messages, stored)) return;
  auto copy = std::make_shared<SnapshotPayload>(*snapshot_);
  apply_images(copy->messages);
  snapshot_ = std::move(copy);
}

// Not const, because it may swap in a refilled copy before returning.
std::shared_ptr<const SnapshotPayload> ExtensionBridgeState::latest_snapshot(std::optional<double> max_age_seconds) {
  if (!snapshot_ || !is_fresh(snapshot_->received_at, max_age_seconds)) return nullptr;
  refill_latest_snapshot();
  return snapshot_;
}

std::optional<BridgeRecord> ExtensionBridgeState::latest_status(std::optional<double> max_age_seconds) const {
  if (!status_ || !is_fresh(status_->received_at, max_age_seconds)) return std::nullopt;
  return status_;
}

std::optional<BridgeRecord> ExtensionBridgeState::latest_tab_event(std::optional<double> max_age_seconds) const {
  if (!tab_closed_ || !is_fresh(tab_closed_->received_at, max_age_seconds)) return std::nullopt;
  return tab_closed_;
}

std::shared_ptr<const DomBatch> ExtensionBridgeState::latest_dom_batch(std::optional<double> max_age_seconds) const {
  if (!dom_batch_ || !is_fresh(dom_batch_->received_at, max_age_seconds)) return nullptr;
  return dom_batch_;
}

std::optional<std::string> ExtensionBridgeState::latest_snapshot_received_at() const {
  if (!snapshot_) return std::nullopt;
  return snapshot_->received_at;
}

std::optional<std::string> ExtensionBridgeState::latest_dom_batch_received_at() const {
  if (!dom_batch_) return std::nullopt;
  return dom_batch_->received_at;
}

std::vector<ConversationIdConfirmation> ExtensionBridgeState::consume_conversation_id_confirmations() {
  std::vector<ConversationIdConfirmation> out;
  // Swapping leaves confirmations_ empty, so each confirmation is handed out once.
  out.swap(confirmations_);
  return out;
}

std::optional<std::string> ExtensionBridgeState::image_data(const std::string& key) const {
  auto it = images_.find(key);
  if (it == images_.end()) return std::nullopt;
  return it->second.data_uri;
}

std::string status_page_state(const BridgeRecord* status) {
  if (!status) return {};
  const Json& page_state = member(status->payload, "pageState");
  // A falsy pageState (missing, empty string, false, 0) falls back to "state".
  return strip_text(json_to_text(json_truthy(page_state) ? page_state : member(status->payload, "state")));
}

std::string status_page_url(const BridgeRecord* status) {
  if (!status) return {};
  std::string url = text_of(status->payload, "url");
  if (!url.empty()) return url;
  return text_of(status->source, "url");
}

std::pair<int, int> count_snapshot_images(const std::vector<ChatMessage>& messages) {
  int captured = 0, total = 0;
  for (const ChatMessage& m : messages) {
    for (const ImageBlock& b : m.image_blocks) {
      // A block with no reference, data or address is skipped entirely; src counts as captured
      // just like data_uri.
      if (b.img_ref.empty() && b.data_uri.empty() && b.src.empty()) continue;
      ++total;
      if (!b.data_uri.empty() || !b.src.empty()) ++captured;
    }
    // Markdown web images are added to both counts, so they never lower the captured share.
    const int web = count_markdown_web_images(m.text);
    captured += web;
    total += web;
  }
  return {captured, total};
}

std::pair<int, int> count_snapshot_images(const Json& messages) {
  int captured = 0, total = 0;
  if (!messages.is_array()) return {0, 0};
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    if (const Json& blocks = member(m, "image_blocks"); blocks.is_array()) {
      for (const Json& b : blocks) {
        if (!b.is_object()) continue;
        // Same rules as the ChatMessage overload, read from raw JSON members.
        const bool has_data = !text_of(b, "data_uri").empty() || !text_of(b, "src").empty();
        if (!has_data && text_of(b, "img_ref").empty()) continue;
        ++total;
        if (has_data) ++captured;
      }
    }
    const int web = count_markdown_web_images(json_to_text(member(m, "text")));
    captured += web;
    total += web;
  }
  return {captured, total};
}

std::optional<Json> extract_widget_save_open_snapshot(const ReceiverEvent& action) {
  const Json& snapshot = member(member(action.payload, "payload"), "snapshot");
  // A snapshot whose messages member is missing, empty or otherwise falsy is not usable.
  if (!snapshot.is_object() || !json_truthy(member(snapshot, "messages"))) return std::nullopt;
  return snapshot;
}

std::optional<std::string> widget_save_open_failure(const ReceiverEvent& action) {
  // A usable snapshot takes precedence over any error.
  if (extract_widget_save_open_snapshot(action)) return std::nullopt;
  const Json& error = member(member(action.payload, "payload"), "error");
  if (!error.is_string()) return std::nullopt;
  // The trimmed error is cut by utf8_truncate with a limit of 600, and blank text becomes "unknown
  // error".
  const std::string why = utf8_truncate(strip_text(error.get<std::string>()), 600);
  return why.empty() ? std::string("unknown error") : why;
}

}  // namespace kivo::bridge
