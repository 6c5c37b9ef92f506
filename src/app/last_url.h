// Keeps the address of the last conversation the user had open (the LAST_URL setting).
#pragma once

#include <mutex>
#include <string>

namespace kivo::edition {

class LastUrlStore {
 public:
  // Remembers a conversation address; other addresses and repeats cause no settings write.
  void persist_last_url(const std::string& url);
  // Forgets the remembered address (no write when nothing is remembered).
  void clear_last_url();
  // For an address seen in the page status: a conversation is remembered, another page of the
  // service clears it, anything else (a sign-in page elsewhere, an empty address) changes nothing.
  void sync_last_url_from_page(const std::string& url);

 private:
  std::mutex mutex_;
  std::string cached_;
};

}  // namespace kivo::edition
