/*
 * Turns typed text into a search query and keeps what the searches bring back. Answers are cached
 * by query, and remember keeps the ID and name indexes in step for people from answers and tokens
 * alike. offered filters a cached answer at each call, so tokens picked later take effect without
 * a new search.
 */
#include "app/compose/new_chat_rules.h"

#include <glib.h>

#include <algorithm>

#include "platform/text/text.h"

namespace app::compose {

std::string newChatTypedText(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  // A character to keep exists here, so the second search succeeds. " \tAnn Lee \t" begins at 2
  // and ends at 8, which gives 7 characters.
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

std::string newChatQuery(std::string_view typed) { return platform::text::SimpleLower(typed); }

bool isNewChatSearchable(std::string_view query) {
  return g_utf8_strlen(query.data(), gssize(query.size())) >= glong(kNewChatMinimumQuery);
}

void NewChatPeople::answered(const std::string& query, const std::vector<model::Participant>& people) {
  cache_[query] = people;
  for (const auto& p : people) remember(p);
}

void NewChatPeople::remember(const model::Participant& person) {
  // Must run before byID_ is overwritten, since the old name is read from there.
  if (auto it = byID_.find(person.id); it != byID_.end() && it->second.name != person.name) {
    // The person is now known by another name: the old one no longer leads to them.
    if (auto names = idsByName_.find(it->second.name); names != idsByName_.end()) names->second.erase(person.id);
  }
  byID_[person.id] = person;
  idsByName_[person.name].insert(person.id);
}

const model::Participant* NewChatPeople::person(const std::string& id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &it->second;
}

std::optional<std::vector<MentionCandidate>> NewChatPeople::offered(const std::string& query) const {
  auto it = cache_.find(query);
  if (it == cache_.end()) return std::nullopt;
  std::vector<MentionCandidate> out;
  for (const auto& p : it->second) {
    if (excludedIDs_.contains(p.id)) continue;
    if (std::ranges::any_of(tokens_, [&](const auto& t) { return t.id == p.id; })) continue;
    out.push_back({p.id, p.name, p.avatarURL});
  }
  return out;
}

bool NewChatPeople::addToken(const model::Participant& person) {
  // Comes before the duplicate check, so a changed name is recorded even when no token is added.
  remember(person);
  if (std::ranges::any_of(tokens_, [&](const auto& t) { return t.id == person.id; })) return false;
  tokens_.push_back(person);
  return true;
}

std::vector<std::string> NewChatPeople::selectedUserIDs(std::string_view typed) const {
  std::vector<std::string> ids;
  for (const auto& t : tokens_) ids.push_back(t.id);
  if (auto it = idsByName_.find(typed); !typed.empty() && it != idsByName_.end() && it->second.size() == 1) {
    const std::string& id = *it->second.begin();
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  // Runs last, so it covers both the tokens and the typed name.
  std::erase_if(ids, [&](const std::string& id) { return excludedIDs_.contains(id); });
  return ids;
}

}  // namespace app::compose
