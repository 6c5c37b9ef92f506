// The image embedding policy applied once per save: web images fetched into data URIs within a
// budget, large embedded images downscaled, or image data dropped for links and marks.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "render/render_config.h"

namespace kivo::render {

struct ImagePolicyStats {
  int total = 0;
  int embedded = 0;
  int linked = 0;
  int placeholder = 0;
  int fetch_ok = 0;
  int fetch_ng = 0;
  int fetch_skipped = 0;
};

// Whether an address (after name resolution) may be connected to for an image.
using AddressCheck = bool (*)(const sockaddr* address);

// True for a public unicast address; false for loopback, private (10/8, 172.16/12, 192.168/16,
// 100.64/10), link-local, unique-local, unspecified, multicast, documentation and other special
// ranges, IPv4-mapped forms of those included. The receiver listens on loopback, so it is never
// reached.
bool is_public_address(const sockaddr* address);

struct FetchLimits {
  int max_attempts = kFetchMaxAttempts;
  double max_seconds = kFetchMaxSeconds;
  double timeout_seconds = kFetchTimeoutSeconds;
  std::size_t max_bytes = kFetchMaxBytes;
  // Checked for every connection the fetch opens, the ones after a redirect included.
  AddressCheck allow_address = is_public_address;
};

// One budget of web fetches (attempts and accumulated time), for one policy application.
class WebImageFetcher {
 public:
  explicit WebImageFetcher(FetchLimits limits = {}) : limits_(limits) {}

  enum class Outcome { Ok, Failed, Skipped };
  struct Result {
    Outcome outcome = Outcome::Skipped;
    std::string data_uri;
  };

  // GET the address (only "http://" and "https://") and return it as a data URI. Skipped when the
  // address is not http(s) or the budget is spent; Failed on any error, an empty body, one over
  // the size cap, or a connection (redirects included) to an address the check refuses.
  Result fetch(const std::string& url);

  int attempts() const { return attempts_; }

 private:
  FetchLimits limits_;
  int attempts_ = 0;
  std::chrono::duration<double> spent_{0};
};

// "mark" | "link" | "full" | "downscale": the mode text normalised (anything else is
// "downscale").
std::string normalize_image_mode(const std::string& mode);

ImagePolicyStats apply_image_policy(std::vector<ChatMessage>& messages, const std::string& mode,
                                    FetchLimits limits = {});

// A data URI re-encoded smaller when its decoded size is over 200 KiB: longest side at most 1024
// pixels, PNG for images with transparency, JPEG quality 80 otherwise. The input is returned
// whenever re-encoding fails or does not make it smaller; "" (the image becomes its placeholder)
// when it has more pixels than may be decoded.
std::string downscale_data_uri(const std::string& data_uri);

}  // namespace kivo::render
