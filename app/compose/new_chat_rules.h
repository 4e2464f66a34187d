// What the "New Chat" picker remembers while its sheet is open, as plain
// values: the people searches answered so far (by lower-cased query), every
// person seen in an answer or picked (by ID, and the IDs behind each name as
// received), the people picked as tokens and the people never offered. It
// decides what is offered for a query and which user IDs the action hands
// on. Pure; main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/compose/composer_port.h"
#include "app/model/chat.h"

namespace app::compose {

// Queries shorter than this (in characters) are never searched.
inline constexpr size_t kNewChatMinimumQuery = 2;

// The text typed after the tokens, trimmed of spaces and tabs at both ends.
std::string newChatTypedText(std::string_view text);
// The cache key and the text searched: the typed text in lower case.
std::string newChatQuery(std::string_view typed);
// Whether `query` is long enough to search (counted in characters, not bytes).
bool isNewChatSearchable(std::string_view query);

class NewChatPeople {
 public:
  explicit NewChatPeople(std::set<std::string> excludedIDs = {}) : excludedIDs_(std::move(excludedIDs)) {}

  // An answer to the search for `query`: cached, and every person in it remembered.
  void answered(const std::string& query, const std::vector<model::Participant>& people);
  bool isAnswered(const std::string& query) const { return cache_.contains(query); }
  // A person seen in an answer or picked.
  void remember(const model::Participant& person);
  const model::Participant* person(const std::string& id) const;

  // The people to offer for `query`: none when it has no answer yet; else the
  // answer in its order without the tokens' people and the excluded ones.
  std::optional<std::vector<MentionCandidate>> offered(const std::string& query) const;

  // Adds `person` as the last token (and remembers them); false when a token
  // already carries their ID.
  bool addToken(const model::Participant& person);
  const std::vector<model::Participant>& tokens() const { return tokens_; }

  // The IDs the action hands on: the tokens' in order, then the person whose
  // name equals `typed` exactly, when exactly one person seen has that name
  // (two people named alike give no one); excluded IDs left out.
  std::vector<std::string> selectedUserIDs(std::string_view typed) const;

 private:
  std::set<std::string> excludedIDs_;
  std::map<std::string, std::vector<model::Participant>> cache_;
  std::map<std::string, model::Participant> byID_;
  std::map<std::string, std::set<std::string>, std::less<>> idsByName_;
  std::vector<model::Participant> tokens_;
};

}  // namespace app::compose
