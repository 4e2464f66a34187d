// The store's operations that create or change messages: sending text and
// files, sending a failed message again or dropping it, reactions, edits,
// unsends, pins, polls and typing.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/params.h"
#include "app/store/chat_store.h"

namespace app::store {

namespace requests = model::requests;

using platform::Result;
using platform::Status;
namespace fs = std::filesystem;

namespace {

// Runs `work` (file work) on a task of the store's file group and continues
// on the main context with its outcome. The worker shares only the outcome's
// slot with the awaiter, so a task cancelled meanwhile leaves it nothing to
// write into.
template <class T>
struct OnFileWork {
  platform::TaskGroup& group;
  std::function<Result<T>()> work;
  std::shared_ptr<std::optional<Result<T>>> outcome = std::make_shared<std::optional<Result<T>>>();

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    auto started = group.Go("outgoing file work",
                            [slot = outcome, work = std::move(work),
                             resume = platform::mainloop::Resumer(h)](const platform::Context&) {
                              *slot = work();
                              platform::mainloop::MainExecutor::Default().Post(resume);
                            });
    if (started) return true;
    *outcome = platform::Fail(started.error());
    return false;  // continue at once with the failure
  }
  Result<T> await_resume() { return std::move(**outcome); }
};

Task<Result<fs::path>> OnFileGroup(platform::TaskGroup& group, std::function<Result<fs::path>()> work) {
  OnFileWork<fs::path> job{group, std::move(work)};
  co_return co_await job;
}

}  // namespace

FileWork ChatStore::fileWork() {
  return [&group = fileWork_](std::function<Result<fs::path>()> work) { return OnFileGroup(group, std::move(work)); };
}

// Photos and videos go together; a GIF, any other type, and a file whose
// extension names no known type go one per request.
ChatStore::FileGroups ChatStore::groupFiles(const std::vector<fs::path>& prepared) const {
  std::vector<fs::path> media;
  std::vector<fs::path> singles;
  for (const auto& p : prepared) {
    std::string type = fileTypes_->TypeByExtension(p.extension().string());
    bool together = type != "image/gif" && (type.starts_with("image/") || type.starts_with("video/"));
    (together ? media : singles).push_back(p);
  }
  FileGroups out;
  if (!media.empty()) out.groups.push_back(media);
  for (auto& s : singles) out.groups.push_back({s});
  return out;
}

Task<> ChatStore::send(std::string text, std::vector<model::Mention> mentions, std::vector<fs::path> attachments,
                       std::string threadID, std::optional<std::string> replyTo) {
  return Discard(sendTask(std::move(text), std::move(mentions), std::move(attachments), std::move(threadID),
                          std::move(replyTo)));
}

Task<ChatStore::SendOutcome> ChatStore::sendReporting(std::string text, std::vector<model::Mention> mentions,
                                                      std::vector<fs::path> attachments, std::string threadID,
                                                      std::optional<std::string> replyTo) {
  return sendTask(std::move(text), std::move(mentions), std::move(attachments), std::move(threadID),
                  std::move(replyTo));
}

Task<> ChatStore::Discard(Task<SendOutcome> send) { co_await send; }

Task<ChatStore::SendOutcome> ChatStore::sendTask(std::string text, std::vector<model::Mention> mentions,
                                                 std::vector<fs::path> attachments, std::string threadID,
                                                 std::optional<std::string> replyTo) {
  platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
  co_await nextTurn;
  int64_t started = env_.nowMillis();
  SendOutcome outcome;
  outcome.filesSent.assign(attachments.size(), false);
  std::vector<fs::path> prepared;
  std::vector<size_t> preparedFrom;  // the attachment each prepared file stands for
  for (size_t i = 0; i < attachments.size(); ++i) {
    const auto& file = attachments[i];
    // Prepares one attached file on the file group.
    OnFileWork<fs::path> job{fileWork_, [&media = *media_, file]() -> Result<fs::path> {
                               return media.prepareOutgoingFile(file);
                             }};
    auto r = co_await job;
    if (!r) {
      core_->log("preparing " + file.filename().string() + " failed: " + r.error().Text());
      continue;
    }
    prepared.push_back(*r);
    preparedFrom.push_back(i);
  }
  std::vector<bool> claimed(prepared.size(), false);
  for (const auto& group : groupFiles(prepared).groups) {
    model::MediaParams params{threadID, {}};
    std::vector<size_t> members;
    for (const auto& f : group) {
      params.paths.push_back(fs::absolute(f).string());
      for (size_t k = 0; k < prepared.size(); ++k) {
        if (!claimed[k] && prepared[k] == f) {
          claimed[k] = true;
          members.push_back(preparedFrom[k]);
          break;
        }
      }
    }
    auto request = Call(*core_, requests::kSendMedia, std::move(params));
    auto r = co_await request;
    if (!r) {
      core_->log("messages.sendMedia failed for " + std::to_string(group.size()) + " file(s): " + r.error().Text());
      markSendFailed(threadID, started, true, "", r.error().Text());
      continue;
    }
    for (size_t i : members) outcome.filesSent[i] = true;
  }
  if (!text.empty()) {
    auto request = Call(*core_, requests::kSendText, model::TextParams{threadID, text, replyTo, mentions});
    auto r = co_await request;
    if (!r) {
      core_->log("messages.send failed: " + r.error().Text());
      markSendFailed(threadID, started, false, text, r.error().Text());
    } else {
      outcome.textSent = true;
    }
  }
  co_return outcome;
}

// A send the core refused or never answered must not leave its echo pending:
// the account's pending copies of this send turn failed, with the reason.
void ChatStore::markSendFailed(const std::string& threadID, int64_t since, bool media, const std::string& text,
                               const std::string& error) {
  auto it = messagesByThread.find(threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  bool changed = false;
  for (size_t i = 0; i < list.size(); ++i) {
    auto& m = list[i];
    if (!m.isFromMe || m.status != ChatMessage::Status::pending || m.timestamp < since - 1000) continue;
    if (media ? m.attachments.empty() : (!m.attachments.empty() || m.text != text)) continue;
    recordEdit(threadID, list.size(), i, 1);
    m.status = ChatMessage::Status::failed;
    sendFailures[m.id] = error;
    changed = true;
  }
  if (changed) messagesChanged(threadID);
}

Task<Status> ChatStore::resend(ChatMessage message) {
  // Sending only the text of a message that had files would lose them: every
  // file must still be there, inside the account's folders, or nothing is
  // sent. That is looked at on the file group, as it reads the disk.
  if (!resending_.insert(message.id).second) co_return platform::Ok();  // a resend of it is under way
  // Also when the caller's task is cancelled meanwhile.
  struct Done {
    platform::mainloop::Lifetime::Token store;
    std::set<std::string>& resending;
    std::string id;
    ~Done() {
      if (store.alive()) resending.erase(id);
    }
  } done{lifetime_.token(), resending_, message.id};
  std::vector<std::optional<fs::path>> paths;
  for (const auto& a : message.attachments) {
    paths.push_back(a.localPath ? std::optional(fs::path(*a.localPath)) : std::nullopt);
  }
  OnFileWork<std::vector<fs::path>> checking{
      fileWork_, [folders = dataFolders(), paths]() -> Result<std::vector<fs::path>> {
        std::vector<fs::path> files;
        for (const auto& p : paths) {
          if (!p) continue;
          if (auto file = LocalFileCheck{folders, {*p}}()) files.push_back(*file);
        }
        return files;
      }};
  auto found = co_await checking;
  if (!found) co_return platform::Fail(found.error());
  const size_t missing = message.attachments.size() - found->size();
  if (missing > 0) {
    co_return platform::Fail("can't send this message again: " + std::to_string(missing) + " of its " +
                             std::to_string(message.attachments.size()) + " attachment(s) are no longer available");
  }
  removeLocalMessage(message);
  std::optional<std::string> replyTo;
  if (message.replyTo) replyTo = message.replyTo->messageID;
  tasks_.Spawn(Discard(sendTask(message.text, message.mentions.value_or(std::vector<model::Mention>{}),
                                std::move(*found), message.threadID, replyTo)));
  co_return platform::Ok();
}

void ChatStore::removeLocalMessage(const ChatMessage& message) {
  sendFailures.erase(message.id);
  auto it = messagesByThread.find(message.threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  auto gone = findMessage(message.threadID, list, message.id);
  if (gone == list.end()) return;
  eraseMessage(message.threadID, list, gone);
  messagesChanged(message.threadID);
}

void ChatStore::react(const ChatMessage& m, std::string emoji) {
  fire(requests::kReact, model::MessageParams{m.threadID, m.id, std::move(emoji), std::nullopt, std::nullopt});
}

Task<Status> ChatStore::edit(ChatMessage m, std::string text) {
  auto request = Call(*core_, requests::kEditMessage,
                              model::MessageParams{m.threadID, m.id, std::nullopt, std::move(text), std::nullopt});
  co_return co_await request;
}

void ChatStore::unsend(const ChatMessage& m) {
  fire(requests::kUnsend, model::MessageParams{m.threadID, m.id, std::nullopt, std::nullopt, std::nullopt});
}

void ChatStore::setPinned(const ChatMessage& m, bool pinned) {
  fire(requests::kSetPinned, model::MessageParams{m.threadID, m.id, std::nullopt, std::nullopt, pinned});
}

Task<Status> ChatStore::setPinnedResult(ChatMessage m, bool pinned) {
  auto request =
      Call(*core_, requests::kSetPinned, model::MessageParams{m.threadID, m.id, std::nullopt, std::nullopt, pinned});
  co_return co_await request;
}

Task<Status> ChatStore::createPoll(std::string threadID, std::string question, std::vector<std::string> options) {
  auto request = Call(*core_, requests::kCreatePoll,
                              model::CreatePollParams{std::move(threadID), std::move(question), std::move(options)});
  co_return co_await request;
}

Task<Status> ChatStore::vote(std::string threadID, std::string pollID, std::vector<std::string> selected,
                             std::vector<model::NewPollOption> added) {
  auto request = Call(*core_, requests::kVote,
      model::VoteParams{std::move(threadID), std::move(pollID), std::move(selected), std::move(added)});
  co_return co_await request;
}

void ChatStore::setTyping(const std::string& threadID, bool isTyping) {
  fire(requests::kTyping, model::TypingParams{threadID, isTyping});
}

}  // namespace app::store
