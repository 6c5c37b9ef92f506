// The image embedding policy applied once per save: web images fetched into data URIs within a
// budget, large embedded images downscaled, or image data dropped for links and marks.
#pragma once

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

struct FetchLimits {
  int max_attempts = kFetchMaxAttempts;
  double max_seconds = kFetchMaxSeconds;
  double timeout_seconds = kFetchTimeoutSeconds;
  std::size_t max_bytes = kFetchMaxBytes;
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
  // address is not http(s) or the budget is spent; Failed on any error, an empty body or one over
  // the size cap.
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
// whenever re-encoding fails or does not make it smaller.
std::string downscale_data_uri(const std::string& data_uri);

}  // namespace kivo::render
