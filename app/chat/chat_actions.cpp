// The message actions behind the menus and the selection keys: copying text,
// pictures and links, pinning, unsending (asked first on Delete), replying
// and editing; the alert of a message that was not delivered, and one row
// measured again when its content's height changed.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/bridge/core_bridge.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/download_names.h"
#include "app/chat/link_rules.h"
#include "app/chat/support_views.h"
#include "app/images/decode.h"
#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/model/requests.h"
#include "app/store/chat_store.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/toast.h"

namespace app::chat {
namespace {

using platform::Status;
using platform::mainloop::Task;

// Null stays null, so an alert for a pane without a window gets no parent instead of a wrapped
// null pointer.
Gtk::Window* ActionAlertWindow(GtkWindow* window) { return window ? Glib::wrap(window) : nullptr; }

// A message the service knows by its ID: sent and not unsent (a pending or
// failed one still has its pending ID).
bool HasServerID(const model::ChatMessage& m) { return m.status == model::ChatMessage::Status::sent && !m.isUnsent; }

// GIFs and stickers count as pictures too; files and links do not.
bool IsImage(const model::Attachment& a) {
  using K = model::Attachment::Kind;
  return a.kind == K::image || a.kind == K::gif || a.kind == K::sticker;
}

// `pinned` is given only for a pin request. Left out, it stays unset, as unsending needs, and the
// request then carries just the thread and message IDs.
model::MessageParams ParamsOf(const model::ChatMessage& m, std::optional<bool> pinned = std::nullopt) {
  return {m.threadID, m.id, std::nullopt, std::nullopt, pinned};
}

// Starts one request per message, in order, then awaits them all: the first failure, or success.
Task<Status> SendEach(bridge::CoreBridge& core, model::Request<model::MessageParams> request,
                      std::vector<model::MessageParams> params) {
  // Two loops on purpose: awaiting inside the first would hold each request back until the one
  // before it was answered.
  std::vector<Task<Status>> calls;
  for (auto& p : params) calls.push_back(bridge::Call(core, request, std::move(p)));
  Status first = platform::Ok();
  for (auto& call : calls) {
    Status result = co_await call;
    // `first` changes only while it is still a success, so the failure kept is the first in
    // message order, not in time: success, "a", "b" gives "a". The loop goes on after a failure,
    // so no call is left unawaited.
    if (!result && first) first = result;
  }
  co_return first;
}

// The clipboard belongs to the widget's display; the pointer is borrowed and must not be released.
GdkClipboard* ClipboardOf(Gtk::Widget& widget) { return gtk_widget_get_clipboard(GTK_WIDGET(widget.gobj())); }

}  // namespace

// Resolves the IDs to messages in the order given, then picks the action by name. An ID is looked
// for among the loaded messages first and in the search results only if it is not there; one found
// in neither is dropped, and with none left nothing happens.
void ChatViewController::runMenuAction(const std::string& name, const std::vector<std::string>& messageIDs) {
  if (!threadID_) return;
  std::vector<model::ChatMessage> messages;
  for (const auto& id : messageIDs) {
    const auto& loaded = store_.messages(*threadID_);
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& m) { return m.id == id; });
    if (it != loaded.end()) {
      // A copy, since several actions go on after this call returns, when the store's list may
      // have changed.
      messages.push_back(*it);
    } else if (searchResults) {
      auto r = std::find_if(searchResults->begin(), searchResults->end(), [&](const auto& m) { return m.id == id; });
      if (r != searchResults->end()) messages.push_back(*r);
    }
  }
  if (messages.empty()) return;
  // Refers into `messages`: the unsendSelected branch erases from that vector, so `first` must not
  // be used after it.
  const model::ChatMessage& first = messages.front();
  if (name == "copySelected" || name == "copy") {
    copyText(messages);
  } else if (name == "copyImagesSelected" || name == "copyImages") {
    copyImages(messages);
  } else if (name == "saveSelectedToDownloads" || name == "saveToDownloads") {
    saveToDownloads(messages);
  } else if (name == "copyLinks") {
    copyLinks(first);
  } else if (name == "togglePinSelected") {
    togglePin(messages);
    // The selection can go at once: togglePin has already built its requests from the copied
    // messages.
    setSelection({}, std::nullopt, false);
  } else if (name == "togglePin") {
    togglePin({first});
  } else if (name == "unsendSelected") {
    // Other people's messages in a mixed selection are passed over silently; unsend then drops the
    // pending and failed ones as well.
    std::erase_if(messages, [](const model::ChatMessage& m) { return !m.isFromMe; });
    unsend(messages);
    setSelection({}, std::nullopt, false);
  } else if (name == "unsend") {
    if (first.isFromMe) unsend({first});
  } else if (name == "reply") {
    startReply(first);
  } else if (name == "edit") {
    startEditing(first);
  } else {
    // Names not handled above end here, for instance "messageSender".
    runSenderAction(name, first);
  }
}

// ---- copying ----

void ChatViewController::copyText(const std::vector<model::ChatMessage>& messages) {
  std::string text;
  for (const auto& m : messages) {
    if (m.text.empty()) continue;
    // The separator depends on the text gathered so far, not on the index, so skipped messages
    // leave no blank line: "a", "", "b" gives "a\nb".
    if (!text.empty()) text += '\n';
    text += m.text;
  }
  gdk_clipboard_set_text(ClipboardOf(*root_), text.c_str());
}

// Text wins over pictures: if a single message of the selection has text, only texts are copied.
// The bell rings when there is neither, and the clipboard keeps its content.
void ChatViewController::copyMessages(const std::vector<model::ChatMessage>& messages) {
  if (std::ranges::any_of(messages, [](const auto& m) { return !m.text.empty(); })) {
    copyText(messages);
  } else if (std::ranges::any_of(messages, [](const auto& m) { return std::ranges::any_of(m.attachments, IsImage); })) {
    copyImages(messages);
  } else {
    bell();
  }
}

void ChatViewController::copyImages(const std::vector<model::ChatMessage>& messages) {
  // The lambda captures nothing and gets `self` and the messages as parameters, because a
  // coroutine keeps its parameters in its frame, while captures would die with the temporary
  // lambda at the first suspension. The other spawned tasks here follow the same rule.
  tasks_.Spawn([](ChatViewController* self, std::vector<model::ChatMessage> messages) -> Task<> {
    size_t pictures = 0;
    // Counted before anything is loaded, as the failure heading needs the number asked for, not
    // the number decoded so far.
    for (const auto& m : messages) pictures += size_t(std::ranges::count_if(m.attachments, IsImage));
    // The pictures are decoded off the main thread, on a thread of this copy's
    // own (joined when it ends or the pane goes).
    auto decoder = std::make_unique<images::JobQueue>("copied pictures", 1);
    std::vector<GdkTexture*> textures;
    std::vector<GFile*> files;
    // Both vectors hold raw pointers that own one reference each. Each way out of the coroutine
    // after the first picture is stored has to call this; clearing the vectors keeps a repeated
    // call harmless.
    auto release = [&] {
      for (auto* t : textures) g_object_unref(t);
      for (auto* f : files) g_object_unref(f);
      textures.clear();
      files.clear();
    };
    for (const auto& m : messages) {
      for (const auto& a : m.attachments) {
        if (!IsImage(a)) continue;
        // Whether the file is here is found on the pictures' load threads.
        auto download = self->store_.download(a, m, images::fileWorkOn(self->options_.imageCache->loadThreads()));
        auto path = co_await download;
        if (!path) {
          release();
          // One failed download gives up the whole copy, including pictures already decoded, and
          // leaves the clipboard as it was. The retry starts again from the first picture.
          self->showFailure(pictures == 1 ? "The picture couldn't be copied." : "The pictures couldn't be copied.",
                            path.error(), [self, messages] { self->copyImages(messages); });
          co_return;
        }
        // Not a picture, or one too large to decode: left out.
        images::OnJobQueue<Glib::RefPtr<Gdk::Texture>> decoding{
            decoder.get(), [file = *path] { return images::decodeImageFile(file); }};
        auto texture = co_await decoding;
        if (texture) {
          // The extra reference keeps the texture alive once `texture` goes out of scope. The file
          // is added in the same step, so textures[i] and files[i] belong to the same picture.
          textures.push_back(static_cast<GdkTexture*>(g_object_ref(texture->gobj())));
          files.push_back(g_file_new_for_path(path->c_str()));
        }
      }
    }
    // No picture could be decoded: the clipboard keeps what it had.
    if (textures.empty()) co_return;
    GdkContentProvider* provider = nullptr;
    if (textures.size() == 1) {
      provider = gdk_content_provider_new_typed(GDK_TYPE_TEXTURE, textures[0]);
    } else {
      // The clipboard holds one value per type: the first picture, and every file.
      GSList* list = nullptr;
      // Prepending reverses the order, so the walk runs backwards: p2, then p1 in front of it,
      // gives p1, p2.
      for (auto it = files.rbegin(); it != files.rend(); ++it) list = g_slist_prepend(list, *it);
      GdkFileList* fileList = gdk_file_list_new_from_list(list);
      // Frees only the list's cells; the files are still owned by `files` until release().
      g_slist_free(list);
      // The union takes over both providers, so neither is released here.
      GdkContentProvider* parts[] = {gdk_content_provider_new_typed(GDK_TYPE_TEXTURE, textures[0]),
                                     gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, fileList)};
      // The provider made its own copy of the boxed list, so this one is ours to free.
      g_boxed_free(GDK_TYPE_FILE_LIST, fileList);
      provider = gdk_content_provider_new_union(parts, 2);
    }
    gdk_clipboard_set_content(ClipboardOf(*self->root_), provider);
    // The clipboard holds its own reference by now.
    g_object_unref(provider);
    release();
  }(this, messages));
}

void ChatViewController::copyLinks(const model::ChatMessage& message) {
  std::vector<std::string> links = messageLinks(message, options_.webDomains);
  if (links.empty()) return;
  std::string text;
  for (const auto& l : links) text += (text.empty() ? "" : "\n") + l;
  // Text, and for a single link also a URI list.
  GdkContentProvider* provider = gdk_content_provider_new_typed(G_TYPE_STRING, text.c_str());
  if (links.size() == 1) {
    // Lines of a text/uri-list end in CRLF, the last one included.
    const std::string uriList = links[0] + "\r\n";
    GBytes* uriBytes = g_bytes_new(uriList.data(), uriList.size());
    GdkContentProvider* parts[] = {provider, gdk_content_provider_new_for_bytes("text/uri-list", uriBytes)};
    g_bytes_unref(uriBytes);
    // The union takes over the text provider, so the one unref at the end covers both cases.
    provider = gdk_content_provider_new_union(parts, 2);
  }
  gdk_clipboard_set_content(ClipboardOf(*root_), provider);
  g_object_unref(provider);
}

// ---- saving ----

namespace {

// "“report.pdf” saved to Downloads", in `window` unless `show` shows it.
void ShowSavedToast(const std::function<void(const std::string&)>& show, GtkWindow* window,
                    const std::filesystem::path& file) {
  // Only the folder's last component is shown: /home/ann/Downloads/report.pdf gives "Downloads".
  const std::string title =
      "\u201c" + file.filename().string() + "\u201d saved to " + file.parent_path().filename().string();
  if (show) {
    show(title);
  } else if (window) {
    platform::ui::ShowToast(*Glib::wrap(window), title);
  }
}

}  // namespace

std::filesystem::path ChatViewController::downloadsFolder() const {
  if (!options_.downloadsFolder.empty()) return options_.downloadsFolder;
  return defaultDownloadsFolder();
}

void ChatViewController::saveToDownloads(const std::vector<model::ChatMessage>& messages) {
  tasks_.Spawn([](ChatViewController* self, std::vector<model::ChatMessage> messages,
                  std::filesystem::path folder) -> Task<> {
    const std::string notSaved = "The attachment couldn't be saved to " + folder.string() + ".";
    // The folder is made and the files copied on a thread of this run's own
    // (joined when it ends or the pane goes), never on the main thread.
    auto files = std::make_unique<images::JobQueue>("saved files", 1);
    // A folder that is missing is made (with the user's umask), as the desktop would.
    images::OnJobQueue<std::error_code> making{files.get(), [folder] {
                                                 // With an error code the call does not throw on the
                                                 // worker thread; a folder that already exists is no
                                                 // error.
                                                 std::error_code made;
                                                 std::filesystem::create_directories(folder, made);
                                                 return made;
                                               }};
    std::error_code ec = co_await making;
    if (ec) {
      self->showFailure(notSaved, platform::Error("can't make the folder " + folder.string() + ": " + ec.message()));
      co_return;
    }
    for (const auto& m : messages) {
      for (const auto& a : m.attachments) {
        // Links have no file to save, so they are not downloaded.
        if (a.kind == model::Attachment::Kind::link) continue;
        // Whether the file is here is found on the pictures' load threads.
        auto download = self->store_.download(a, m, images::fileWorkOn(self->options_.imageCache->loadThreads()));
        auto path = co_await download;
        // A failure ends the run; the files saved so far stay.
        if (!path) {
          // No retry is passed: a second run would save the earlier files again under new names,
          // such as "report 2.pdf".
          self->showFailure("The attachment couldn't be saved.", path.error());
          co_return;
        }
        // The outer optional separates two cases: empty means the job gave no result because its
        // thread stopped, while a Result inside it tells how the copy went.
        images::OnJobQueue<std::optional<platform::Result<std::filesystem::path>>> copying{
            files.get(), [source = *path, folder, name = downloadFileName(a, m, *path, self->options_.timeZone)] {
              return std::optional(copyWithoutOverwrite(source, folder, name));
            }};
        auto copied = co_await copying;
        if (!copied) co_return;  // the thread stopped: the pane is going
        auto& saved = *copied;
        if (!saved) {
          self->showFailure(notSaved, saved.error());
          co_return;
        }
        // Reports the path actually written, which can differ from the name asked for when that
        // was already taken.
        self->downloadFinished(*saved);
        ShowSavedToast(self->options_.showToast, self->window(), *saved);
      }
    }
  }(this, messages, downloadsFolder()));
}

// A callback in the options replaces the desktop's list of recent files; the file is added there
// only without one.
void ChatViewController::downloadFinished(const std::filesystem::path& file) {
  if (options_.downloadFinished) {
    options_.downloadFinished(file);
    return;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) return;
  gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
  g_free(uri);
}

// ---- pinning and unsending ----

void ChatViewController::togglePin(const std::vector<model::ChatMessage>& messages) {
  std::vector<model::ChatMessage> known;
  std::ranges::copy_if(messages, std::back_inserter(known), HasServerID);
  if (known.empty()) return;
  // One message not known to be pinned is enough to pin them all; only when each is pinned already
  // does the action unpin. Pinned and unpinned together give true, pinned twice gives false.
  const bool pinned = std::ranges::any_of(known, [](const auto& m) { return m.isPinned != true; });
  std::vector<model::MessageParams> params;
  for (const auto& m : known) params.push_back(ParamsOf(m, pinned));
  tasks_.Spawn([](ChatViewController* self, std::vector<model::MessageParams> params, bool pinned) -> Task<> {
    auto all = SendEach(self->store_.core(), model::requests::kSetPinned, std::move(params));
    Status result = co_await all;
    if (!result) {
      self->showFailure(pinned ? "The message couldn't be pinned." : "The message couldn't be unpinned.", result.error());
    }
  }(this, std::move(params), pinned));
}

// Unsends without asking. Unsuitable messages are skipped, whereas confirmUnsend refuses the whole
// set if one of them is unsuitable.
void ChatViewController::unsend(const std::vector<model::ChatMessage>& messages) {
  std::vector<model::MessageParams> params;
  for (const auto& m : messages) {
    if (m.isFromMe && HasServerID(m)) params.push_back(ParamsOf(m));
  }
  if (params.empty()) return;
  tasks_.Spawn([](ChatViewController* self, std::vector<model::MessageParams> params) -> Task<> {
    auto all = SendEach(self->store_.core(), model::requests::kUnsend, std::move(params));
    Status result = co_await all;
    if (!result) self->showFailure("The message couldn't be unsent.", result.error());
  }(this, std::move(params)));
}

void ChatViewController::confirmUnsend(const std::vector<model::ChatMessage>& messages) {
  GtkWindow* w = window();
  // The empty check is needed because all_of is true for an empty list, which would ask to unsend
  // 0 messages.
  const bool unsendable =
      !messages.empty() && std::ranges::all_of(messages, [](const auto& m) { return m.isFromMe && HasServerID(m); });
  if (!w || !unsendable) {
    bell();
    return;
  }
  const size_t n = messages.size();
  widgets::Confirmation confirmation{
      n == 1 ? "Unsend this message?" : "Unsend " + std::to_string(n) + " messages?",
      n == 1 ? "It will be removed for everyone in the chat." : "They will be removed for everyone in the chat.",
      "Unsend"};
  // Built before the question is shown, so the answer applies to the messages it was asked about,
  // whatever is selected by then.
  std::vector<model::MessageParams> params;
  for (const auto& m : messages) params.push_back(ParamsOf(m));
  messageAlert_ = widgets::Confirm(
      ActionAlertWindow(w), std::move(confirmation),
      [this, params] {
        // Runs only once confirmed, so cancelling keeps the selection; it is cleared without
        // waiting for the requests to succeed.
        setSelection({}, std::nullopt, false);
        return SendEach(store_.core(), model::requests::kUnsend, params);
      },
      tasks_);
}

// ---- failures ----

void ChatViewController::showFailure(std::string heading, const platform::Error& error, std::function<void()> retry) {
  failureAlert_ = widgets::ShowFailure(ActionAlertWindow(window()), std::move(heading), error, std::move(retry));
}

// ---- cell delegate ----

void ChatViewController::showNotDeliveredAlert(const model::ChatMessage& message) {
  GtkWindow* w = window();
  if (!w) return;
  widgets::Alert alert{"Your message was not delivered.",
                       "You can try sending it again or delete it.",
                       {{"retry", "Try Again", false}, {"delete", "Delete", true}, {"cancel", "Cancel", false}},
                       "",
                       "cancel",
                       nullptr};
  messageAlert_ = widgets::ShowAlert(ActionAlertWindow(w), std::move(alert),
                                     [this, message](std::string_view response, Gtk::Window*) {
                                       // Responses other than these two, such as "cancel", change
                                       // nothing.
                                       if (response == "retry") {
                                         // Its files are looked for off the main thread first.
                                         tasks_.Spawn([](ChatViewController* self, model::ChatMessage m) -> Task<> {
                                           auto resending = self->store_.resend(std::move(m));
                                           auto sent = co_await resending;
                                           if (!sent) self->showFailure("The message couldn't be sent again.", sent.error());
                                         }(this, message));
                                       } else if (response == "delete") {
                                         store_.removeLocalMessage(message);
                                       }
                                     });
}

// Measures the message's row anew and tells the table only if the height differs, keeping the
// reader's place: at the bottom while following it, otherwise at an anchor.
void ChatViewController::messageHeightChanged(const std::string& messageID) {
  std::optional<size_t> row = rowIndex(messageID);
  if (!row) {
    // The message has no row at present, but a height may still be cached from when it had one; it
    // is dropped so that a later row is measured afresh.
    rowHeights.eraseIf([&](const auto& entry) {
      const auto* m = entry.first.template as<Row::Message>();
      return m && m->message.id == messageID;
    });
    return;
  }
  std::optional<double> old;
  if (auto it = rowHeights.find(rows_[*row]); it != rowHeights.end()) {
    // Read before the erase, which invalidates the iterator. The entry must be gone before
    // heightOfRow is asked, or the old height could come back.
    old = it->second;
    rowHeights.erase(it);
  }
  const double now = heightOfRow(*row);
  if (old && *old == now) return;
  // Taken before the table learns of the new height, while positions are still the ones on screen.
  std::optional<ScrollAnchor> anchor = followsBottom ? std::nullopt : scrollAnchor(*row);
  tableView_->noteHeightOfRowsChanged(*row);
  if (anchor) {
    restoreScrollAnchor(*anchor);
  } else if (followsBottom && !rows_.empty()) {
    // bottomOffset is asked after the table has the new height, so it includes the change.
    tableView_->setOriginY(bottomOffset());
    // Set again so that following goes on whatever the move did to the flag.
    followsBottom = true;
  }
}

}  // namespace app::chat
