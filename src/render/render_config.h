// Fixed configuration values of the document renderers.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::render {

// Product links open the shopping search of this web-search origin.
inline constexpr std::string_view kWebSearchOrigin = "https://www.google.com";
// Shopping thumbnails are served from this host's "/shopping" path (any numbered subdomain).
inline constexpr std::string_view kShoppingThumbnailMark = "gstatic.com/shopping";

// Web image fetch budget, per application of the image policy.
inline constexpr int kFetchMaxAttempts = 60;
inline constexpr double kFetchMaxSeconds = 30.0;
inline constexpr double kFetchTimeoutSeconds = 6.0;
inline constexpr std::size_t kFetchMaxBytes = 12u * 1024u * 1024u;

// Downscaling of embedded images.
inline constexpr int kDownscaleMaxSide = 1024;
inline constexpr int kDownscaleJpegQuality = 80;
inline constexpr std::size_t kDownscaleMinBytes = 200u * 1024u;

// Images are measured (from their header) before decoding: above this many pixels (160 MB as
// 32-bit pixels) they are not decoded at all, and one whose size cannot be read is not either.
// JPEG, which decodes at 1/2, 1/4 or 1/8 of its size, may be up to kMaxScaledJpegFactor times
// larger when it is decoded scaled down.
inline constexpr long long kMaxDecodePixels = 40'000'000;
inline constexpr long long kMaxScaledJpegFactor = 64;

}  // namespace kivo::render
