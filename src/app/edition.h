// The ChatGPT edition's identity and texts.
#pragma once

namespace kivo::edition {

inline constexpr const char* kToolId = "ChatGPT_KIVO";
inline constexpr const char* kAppUrl = "https://chatgpt.com";
// The service's former address, still accepted for conversation pages.
inline constexpr const char* kLegacyAppUrl = "https://chat.openai.com";
inline constexpr const char* kDefaultTitle = "ChatGPT_Conversation";
inline constexpr int kDefaultPort = 32111;
inline constexpr const char* kPackageName = "chatgpt_kivo";
inline constexpr const char* kDisplayName = "KIVO for ChatGPT";

// Registers the tool and the edition's translation table (the shared table with the edition's
// own texts on top). Called first thing in main.
void register_edition();

}  // namespace kivo::edition
