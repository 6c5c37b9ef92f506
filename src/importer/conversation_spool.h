// The conversations of one archive inflated once into a temporary file and handed out by id as
// byte slices, so fetching a conversation costs its own size, not its member's: an export with
// one 300 MB "conversations.json" would otherwise be inflated and walked again for every one.
// Only the index stays in memory; the file is unlinked from the start, so nothing is left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kivo::importer {

class ConversationSpool {
 public:
  // Feeds every conversation (lookup id, exact bytes) through `walk`, which calls `keep` for each
  // and `member_end(ok)` after each member; a member that broke off (ok false) is dropped. The
  // first conversation with an id wins. Throws FileError when the temporary file fails.
  using Keep = std::function<void(std::string_view id, std::string_view raw)>;
  using MemberEnd = std::function<void(bool ok)>;
  static std::unique_ptr<ConversationSpool> build(const std::function<void(const Keep&, const MemberEnd&)>& walk);

  ~ConversationSpool();
  ConversationSpool(const ConversationSpool&) = delete;
  ConversationSpool& operator=(const ConversationSpool&) = delete;

  // The conversation's bytes exactly as stored; nullopt for an unknown id. Safe from several
  // threads at once.
  std::optional<std::string> get(std::string_view id) const;
  std::size_t size() const { return slices_.size(); }

 private:
  explicit ConversationSpool(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> slices_;  // id -> offset, length
};

}  // namespace kivo::importer
