// Web import of an encrypted chat's message history ("web.importMessages")
// and of the reaction chips the page shows ("web.importReactions").
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "core/changes.h"
#include "core/core.h"
#include "core/media.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "core/web_import.h"
#include "platform/base/strings.h"
#include "platform/crypto/base64.h"
#include "platform/text/text.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::json::Raw;

namespace {

// Runs of at least this many adjacent messages with one text of at least
// this many code points are notices of the page.
constexpr size_t kRepeatedTextMinLength = 20;
constexpr int kRepeatedTextMinCount = 3;
// Link pictures are numbered after the message's images.
constexpr int64_t kLinkPictureOffset = 100;

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An extension that can stand in a file name: a dot and letters or digits.
std::string safeExtension(std::string ext) {
  // A second dot, a slash or a lone dot gives an empty extension, so the file is then saved
  // without a suffix instead of being refused: ".png" passes, ".a/b" does not.
  if (ext.size() < 2 || ext[0] != '.') return "";
  for (size_t i = 1; i < ext.size(); ++i) {
    char c = ext[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return ext;
}

// Attachments that an earlier import stored from the page's images only.
bool onlyWebImages(const messageRow& row) {
  // all_of is true for an empty list, so the empty test keeps text-only rows out. The kind test is
  // needed because the IDs of imported link cards ("weblink0") begin with "web" too.
  return !row.Attachments.empty() && std::all_of(row.Attachments.begin(), row.Attachments.end(), [](const auto& a) {
    return a.id.starts_with("web") && a.kind != "link";
  });
}

}  // namespace

// Takes the last dot, so dots earlier in the element ID do no harm. The ID is printed again from
// the parsed number, which drops leading zeros: "x.0042" gives "42". For "a.b.4194304" the time is
// 4194304 >> 22 = 1 ms.
webMessageIdentity webMessageID(std::string_view domID) {
  size_t dot = domID.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view digits = domID.substr(dot + 1);
  if (!isDecimal(digits)) return {};
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone can still exceed 64 bits; from_chars reports that as an error and the ID is
  // refused rather than wrapped round.
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return {std::to_string(n), static_cast<int64_t>(n >> 22), true};
}

bool isUnrestoredPlaceholder(std::string_view text) {
  std::string lower = platform::text::SimpleLower(text);
  return lower.find("nem sikerült visszaállítani") != std::string::npos ||
         lower.find("restore this message") != std::string::npos;
}

// Used to tell whether two texts differ only in how symbols and spacing are rendered. The result
// is for comparison and is never stored. Symbols that are not emoji, such as ^ or ©, go as well.
std::string withoutEmoji(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t r = storeimpl::DecodeRune(text, i, &len);
    if (platform::ValidUTF8At(text, i) == 0) {  // an invalid byte is no character: it stays
      out += text[i++];
      continue;
    }
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    bool drop = category == UTF8PROC_CATEGORY_SO || category == UTF8PROC_CATEGORY_SK || storeimpl::IsUnicodeSpace(r) ||
                r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0x1F3FB && r <= 0x1F3FF);
    if (!drop) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Each round of the loop decodes one code point and steps over its bytes, so "éő👍" counts 3
// although it takes 8 bytes.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len;
    storeimpl::DecodeRune(text, i, &len);
    i += len;
  }
  return n;
}

// Works on bytes, not characters: "é" becomes %C3%A9. The percent sign is not in the kept set, so
// "c%d" becomes "c%25d" and decodes back to the same path.
std::string fileURL(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: as a negative char, c >> 4 would index before the start of kHex for
  // bytes above 127.
  for (unsigned char c : absolutePath) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Writes one picture to media/<messageID>-web<n><extension> and returns that path. The name
// depends only on the message, the number and the type, so importing the same picture again
// arrives at the same file.
Result<std::string> Core::saveWebImage(const std::string& messageID, int64_t n, const webImage& image) {
  // The file name is made here from the message's number alone, so it stays inside media/.
  if (!isDecimal(messageID)) return Fail("invalid message ID " + messageID);
  auto bytes = platform::crypto::Base64Decode(image.data);
  if (!bytes) return Fail(bytes.error());
  std::string path = (std::filesystem::path(dataDir_) / "media").string() + "/" + messageID + "-web" +
                     std::to_string(n) + safeExtension(extensionFor(image.mimeType));
  if (auto written = writeFileAtomically(path, *bytes, true); !written) return Fail(written.error());
  return path;
}

// Chips name no people, so they are dealt out by position: the first emoji goes to whoever did not
// write the message, the author gets the second. An own message with one 👍 and count 2 gives 👍 to
// the peer and to us; with count 1 only the peer gets it. Returns whether a chip held an emoji,
// not whether the stored reactions changed.
bool Core::importWebReactions(const std::string& messageID, const std::string& peerID, bool fromMe,
                              const std::vector<webReaction>& chips) {
  const std::string own = selfID();
  const std::string& first = fromMe ? peerID : own;
  const std::string& second = fromMe ? own : peerID;
  bool any = false;
  for (const auto& chip : chips) {
    // An empty text is no emoji; storing it would remove a reaction.
    std::vector<std::string> emojis;
    for (const auto& e : chip.emojis) {
      if (!e.empty()) emojis.push_back(e);
    }
    if (emojis.empty()) continue;
    any = true;
    store_->SetReaction(messageID, first, emojis[0], 0);
    if (emojis.size() >= 2) {
      store_->SetReaction(messageID, second, emojis[1], 0);
    } else if (chip.count > 1) {
      store_->SetReaction(messageID, second, emojis[0], 0);
    }
  }
  return any;
}

// Gives the first savable gap one picture per call: the first link card with neither a preview nor
// ox. It changes the row in memory only, so on true the caller must store the row.
bool Core::fillLinkPicture(messageRow& row, const std::vector<webLink>& links) {
  for (size_t i = 0; i < links.size(); ++i) {
    if (!links[i].image) continue;
    auto card = std::find_if(row.Attachments.begin(), row.Attachments.end(), [](const storedAttachment& a) {
      return a.kind == "link" && a.previewURL.empty() && !a.ox;
    });
    if (card == row.Attachments.end()) continue;
    const webImage& image = *links[i].image;
    // With the offset, link 1 is saved as "-web101" and cannot overwrite an image of the same
    // message, whose numbers start at 0, as long as there are at most 100 images.
    auto path = saveWebImage(row.ID, static_cast<int64_t>(i) + kLinkPictureOffset, image);
    if (!path) {
      log_.Warn("Failed to save a link's picture",
                {platform::log::Err(path.error()), platform::log::Str("message_id", row.ID)});
      return false;
    }
    card->previewURL = fileURL(*path);
    card->width = image.width;
    card->height = image.height;
    return true;
  }
  return false;
}

// Works in two passes. The first marks runs of repeated notices, which needs the neighbours of
// each message; the second skips, merges or builds one row per message. Changes are gathered in cs
// and flushed once at the end, after the chat itself has been updated.
Result<Raw> Core::importWebMessages(const std::string& threadID, const std::vector<webMessage>& messages) {
  const std::string own = selfID();
  changeSet cs;
  apiMessageImportResult result;
  std::optional<messageRow> newest;

  // The page shows an unrestored stretch as runs of the same notice: three
  // or more adjacent picture-less messages with one long text. A text that
  // recurs across a chat, apart, is real.
  std::vector<bool> inRun(messages.size(), false);
  // The texts of the marked runs are also compared with stored rows below, so that a notice kept
  // by an earlier import can be recognised.
  std::set<std::string> runTexts;
  auto runnable = [&](size_t i) {
    return messages[i].images.empty() && codePoints(messages[i].text) >= kRepeatedTextMinLength;
  };
  // Jumps from stretch to stretch. For the texts A A B A A the stretches are 2, 1 and 2 long, so
  // none is marked, although A occurs four times.
  for (size_t i = 0; i < messages.size();) {
    size_t end = i + 1;
    if (runnable(i)) {
      while (end < messages.size() && runnable(end) && messages[end].text == messages[i].text) ++end;
      if (end - i >= static_cast<size_t>(kRepeatedTextMinCount)) {
        std::fill(inRun.begin() + static_cast<std::ptrdiff_t>(i), inRun.begin() + static_cast<std::ptrdiff_t>(end), true);
        runTexts.insert(messages[i].text);
      }
    }
    i = end;
  }

  for (size_t i = 0; i < messages.size(); ++i) {
    const webMessage& m = messages[i];
    webMessageIdentity ident = webMessageID(m.domID);
    if (!ident.ok) continue;
    // A picture proves that the message was restored, so a notice text counts only without one.
    // This comes before any store access: a notice never touches a stored row or its reactions.
    if (m.images.empty() && isUnrestoredPlaceholder(m.text)) {
      ++result.unrestored;
      continue;
    }
    if (inRun[i]) {
      // A message the core holds with this very text is real, whatever the page repeats.
      auto known = store_->GetMessage(ident.id);
      if (!known || known->Text != m.text) {
        ++result.unrestored;
        continue;
      }
    }
    // Reactions are stored under the message ID, apart from the row, so this one call serves both
    // the merged and the newly built row.
    if (importWebReactions(ident.id, threadID, m.fromMe, m.reactions)) cs.message(ident.id);
    // In a direct chat the thread ID is also the peer's user ID.
    const std::string sender = m.fromMe ? own : threadID;

    auto stored = store_->GetMessage(ident.id);
    // A stored notice, or a stored copy of a text the page now shows as a run, is replaced.
    bool good = stored && !isUnrestoredPlaceholder(stored->Text) &&
                !(runTexts.contains(stored->Text) && stored->Text != m.text);
    // An earlier import that kept the images but not the link cards is made again.
    if (good && !(!m.links.empty() && onlyWebImages(*stored))) {
      // Edits the stored row in place, so what the page cannot supply, such as replies and
      // mentions, survives the write.
      messageRow& row = *stored;
      bool changed = false;
      // The page's rendering of the same text wins; a real difference keeps the stored text.
      if (!m.text.empty() && m.text != row.Text && withoutEmoji(m.text) == withoutEmoji(row.Text)) {
        row.Text = m.text;
        changed = true;
      }
      // Only a row made wholly of page images takes its sender from the page. SenderID and
      // OXSender must change together.
      if (!m.images.empty() && onlyWebImages(row) && row.SenderID != sender) {
        row.SenderID = sender;
        row.OXSender = sender + "@zdr";
        changed = true;
      }
      if (fillLinkPicture(row, m.links)) changed = true;
      if (changed) {
        store_->PutMessage(row);
        cs.message(row.ID);
      }
      continue;
    }

    // Starts from an empty row, not from the stored one, so nothing of a replaced notice is
    // carried over.
    messageRow row;
    row.ID = ident.id;
    row.ThreadID = threadID;
    row.SenderID = sender;
    row.Timestamp = ident.time;
    row.Text = m.text;
    row.OXChat = threadID + "@zdr";
    row.OXSender = sender + "@zdr";
    row.Status = "sent";
    for (size_t i = 0; i < m.images.size(); ++i) {
      const webImage& image = m.images[i];
      auto path = saveWebImage(row.ID, static_cast<int64_t>(i), image);
      if (!path) {
        log_.Warn("Failed to save imported image",
                  {platform::log::Err(path.error()), platform::log::Str("message_id", row.ID)});
        // The number of a failed image is not reused: if image 0 fails, the next is still "web1"
        // and matches its file name.
        continue;
      }
      storedAttachment a;
      a.id = "web" + std::to_string(i);
      a.kind = image.mimeType == "image/gif" ? "gif" : "image";
      a.localPath = *path;
      a.width = image.width;
      a.height = image.height;
      a.mimeType = image.mimeType;
      row.Attachments.push_back(std::move(a));
    }
    for (size_t i = 0; i < m.links.size(); ++i) {
      const webLink& link = m.links[i];
      if (link.url.empty()) continue;
      storedAttachment card;
      card.id = "weblink" + std::to_string(i);
      card.kind = "link";
      card.url = link.url;
      card.title = link.title.empty() ? link.description : link.title;
      if (link.image) {
        auto path = saveWebImage(row.ID, static_cast<int64_t>(i) + kLinkPictureOffset, *link.image);
        if (path) {
          card.previewURL = fileURL(*path);
          card.width = link.image->width;
          card.height = link.image->height;
        } else {
          log_.Warn("Failed to save a link's picture",
                    {platform::log::Err(path.error()), platform::log::Str("message_id", row.ID)});
        }
      }
      row.Attachments.push_back(std::move(card));
    }
    // A message whose only content was images that could not be saved is not stored, so a later
    // import can try it again.
    if (row.Text.empty() && row.Attachments.empty()) continue;
    store_->PutMessage(row);
    cs.message(row.ID);
    ++result.imported;
    // Strictly later, so of two messages with the same time the first in the list gives the
    // snippet. The row is moved away here, which is why this comes last.
    if (!newest || row.Timestamp > newest->Timestamp) newest = std::move(row);
  }

  if (newest) {
    store_->BumpThread(threadID, newest->Timestamp, snippetOf(*newest), newest->SenderID);
    // Imported history counts as read.
    store_->SetThreadLastRead(threadID, newest->Timestamp);
    cs.thread(threadID);
  }
  // Covers the case where nothing new was stored but the chat never had a read mark: its newest
  // stored message then supplies the time.
  if (auto t = store_->GetThread(threadID); t && t->LastRead == 0) {
    auto latest = store_->ListMessages(threadID, 0, 1);
    if (!latest.empty()) {
      store_->SetThreadLastRead(threadID, latest.back().Timestamp);
      cs.thread(threadID);
    }
  }

  flush(cs);
  log_.Info("Imported web message history",
            {platform::log::Str("thread_id", threadID),
             platform::log::Int("received", static_cast<int64_t>(messages.size())),
             platform::log::Int("imported", result.imported), platform::log::Int("unrestored", result.unrestored)});
  return toRaw(result);
}

// Compares the stored reactions before and after each update, so a chip that repeats what is known
// causes no event.
platform::Status Core::importWebReactionUpdates(const std::string& threadID, const std::vector<webReacted>& reacted) {
  changeSet cs;
  auto reactionsText = [&](const std::string& id) {
    return platform::json::Marshal(store_->Reactions({id})[id]).value_or("");
  };
  for (const auto& update : reacted) {
    webMessageIdentity ident = webMessageID(update.domID);
    // Messages that the core does not hold are passed over, so no reactions are stored for them.
    if (!ident.ok || !store_->MessageHead(ident.id)) continue;
    std::string before = reactionsText(ident.id);
    importWebReactions(ident.id, threadID, update.fromMe, update.reactions);
    if (reactionsText(ident.id) != before) cs.message(ident.id);
  }
  flush(cs);
  return platform::Ok();
}

}  // namespace core
