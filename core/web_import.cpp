// Web import of the chat list ("web.importThreads") and the two look-ups that
// tell the app where a chat lives on the web site ("web.threadWebID",
// "web.threadPath").
#include "core/web_import.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "core/changes.h"
#include "core/core.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "core/tables.h"
#include "platform/base/strings.h"
#include "platform/text/text.h"

namespace core {

using platform::Result;
using platform::json::Raw;
using std::chrono::milliseconds;

namespace {

struct agePatterns {
  RE2 one{std::string(kAgeOnePattern)};
  RE2 age{std::string(kAgePattern)};
  RE2 avatar{std::string(kAvatarKeyPattern)};
};

const agePatterns& patterns() {
  static const auto& p = *new agePatterns();
  return p;
}

// Unit words by how they begin, tested in this order.
struct ageUnit {
  std::array<std::string_view, 3> prefixes;  // empty entries unused
  milliseconds unit;
};
constexpr ageUnit kAgeUnits[] = {
    {{"hét", "het", "w"}, std::chrono::hours(24 * 7)},
    {{"hó", "mo"}, std::chrono::hours(24 * 30)},
    {{"p", "m"}, std::chrono::minutes(1)},
    {{"ó", "h"}, std::chrono::hours(1)},
    {{"nap", "n", "d"}, std::chrono::hours(24)},
    {{"év", "y"}, std::chrono::hours(24 * 365)},
};

// Ages are held at this bound, far beyond any real age, so that the times
// computed from them cannot overflow.
constexpr int64_t kMaxAgeMillis = std::numeric_limits<int64_t>::max() / 4;

// n × unit, at most kMaxAgeMillis (both not negative).
int64_t ageMillis(int64_t n, int64_t unit) {
  if (n > kMaxAgeMillis / unit) return kMaxAgeMillis;
  return n * unit;
}

std::string formatMillis(int64_t ms) { return platform::log::FormatTime(ms / 1000); }

}  // namespace

std::string snippetOf(const messageRow& m) {
  if (m.Text.empty() && !m.Attachments.empty()) return "Attachment";
  return m.Text;
}

webAge parseAge(std::string_view text) {
  std::string t = platform::text::SimpleLower(storeimpl::TrimUnicodeSpace(text));
  if (t.empty()) return {milliseconds(0), std::chrono::minutes(1), false};
  if (t == "now" || t == "most" || t == "just now" || t == "épp most") {
    return {milliseconds(0), std::chrono::minutes(1), true};
  }
  RE2::GlobalReplace(&t, patterns().one, "1");
  std::string number, word;
  if (!RE2::PartialMatch(t, patterns().age, &number, &word)) return {};
  int64_t n = platform::DecimalIntOrZero(number);
  for (const auto& u : kAgeUnits) {
    for (std::string_view prefix : u.prefixes) {
      if (!prefix.empty() && word.starts_with(prefix)) {
        return {milliseconds(ageMillis(n, u.unit.count())), u.unit, true};
      }
    }
  }
  return {};
}

std::string avatarKey(std::string_view pictureURL) {
  std::string key;
  if (!RE2::PartialMatch(pictureURL, patterns().avatar, &key)) return "";
  return key;
}

Result<Raw> Core::importWebThreads(const std::vector<webThreadRow>& rows) {
  const int64_t now = clock_->NowMillis();
  const std::string own = selfID();

  // A text that many rows show is a placeholder of the page, not a preview.
  std::map<std::string, int> snippetRows;
  for (const auto& row : rows) ++snippetRows[row.snippet];

  // The oldest time each row's chat can have had its last message; a row
  // without a readable age takes the floor of the nearest later row that has one.
  std::vector<int64_t> floors(rows.size());
  int64_t carried = 0;
  for (size_t i = rows.size(); i-- > 0;) {
    webAge a = parseAge(rows[i].age);
    if (a.ok) carried = now - (a.age.count() + a.unit.count());
    floors[i] = carried;
  }

  changeSet cs;
  apiThreadImportResult result;
  // Falls with every resolved row, so the chats keep the page's order.
  int64_t guess = now;
  for (size_t i = 0; i < rows.size(); ++i) {
    const webThreadRow& row = rows[i];
    std::string userID = row.userID;
    if (userID.empty()) userID = store_->Get("webmap:" + row.webID);
    if (userID.empty()) userID = store_->ContactByAvatarKey(avatarKey(row.avatarURL));
    if (userID.empty() || userID == own) {
      result.unresolved.push_back(row.webID);
      continue;
    }
    // An empty web ID would overwrite a known one with nothing.
    if (!row.webID.empty()) {
      store_->Set("webmap:" + row.webID, userID);
      store_->Set("webid:" + userID, row.webID);
    }

    webAge age = parseAge(row.age);
    guess = age.ok ? std::min(guess - 1, now - age.age.count()) : guess - 1;
    log_.Debug("Web chat list row", {platform::log::Str("thread_id", userID), platform::log::Str("age", row.age),
                                     platform::log::Str("guess", formatMillis(guess))});

    store_->UpsertContact(userID, "", row.avatarURL);
    if (store_->ContactName(userID).empty()) store_->UpsertContact(userID, row.name, "");

    store_->EnsureEncryptedDirectThread(userID, own);
    store_->SetThreadType(userID, kEncryptedOneToOneType);
    store_->SetThreadFolder(userID, "inbox");

    const std::string snippet = snippetRows[row.snippet] < 3 ? row.snippet : "";

    auto newest = store_->ListMessages(userID, 0, 1);
    if (!newest.empty() && newest.back().Timestamp >= floors[i]) {
      // The stored message may be the one the row shows: the stored history wins.
      const messageRow& m = newest.back();
      store_->SetThreadLatest(userID, m.Timestamp, snippetOf(m), m.SenderID);
    } else {
      if (!row.age.empty()) {
        auto t = store_->GetThread(userID);
        int64_t unit = age.ok ? age.unit.count() : 0;
        if (!t || t->LastActivity < guess - unit) store_->BumpThread(userID, guess, snippet, "");
      }
      if (!snippet.empty()) {
        store_->SetThreadSnippetIfEmpty(userID, snippet);
        // The page's rendering of the same text wins.
        auto t = store_->GetThread(userID);
        if (t && t->Snippet != snippet && withoutEmoji(t->Snippet) == withoutEmoji(snippet)) {
          store_->SetThreadSnippet(userID, snippet, t->SnippetSenderID);
        }
      }
    }
    cs.thread(userID);
    ++result.imported;
  }

  flush(cs);
  log_.Info("Imported web chat list",
            {platform::log::Int("rows", static_cast<int64_t>(rows.size())),
             platform::log::Int("imported", result.imported),
             platform::log::Int("unresolved", static_cast<int64_t>(result.unresolved.size()))});
  return toRaw(result);
}

Result<std::string> Core::webThreadID(const std::string& threadID) {
  if (auto t = store_->GetThread(threadID);
      t && IsEncryptedType(t->Type) && !t->DVKey.empty() && t->DVKey != threadID) {
    return t->DVKey;
  }
  return store_->Get("webid:" + threadID);
}

Result<std::string> Core::webThreadPath(const std::string& threadID) {
  auto t = store_->GetThread(threadID);
  const std::string prefix = t && (t->Folder == "other" || t->Folder == "pending") ? "requests/" : "";
  if (t && IsEncryptedType(t->Type)) {
    auto webID = webThreadID(threadID);
    if (!webID || webID->empty()) return std::string();
    return "/messages/e2ee/" + prefix + "t/" + *webID + "/";
  }
  return "/messages/" + prefix + "t/" + std::to_string(dvThreadKey(threadID)) + "/";
}

}  // namespace core
