/*
 * Turns a chat's history into one Markdown text and saves it where the user chooses. exportChat
 * fetches the stored messages, or falls back to the loaded ones, and has markdownDocument build
 * the whole text before any file is asked for. The answer, from a hook in the options or from the
 * file dialog, then reaches writeExport, which writes the file and offers to open it. Names and
 * message texts pass through the escaping helpers, so that their characters do not act as
 * Markdown. The date texts are cached in the ChatExport object and shared by its exports.
 */
#include "app/sheets/chat_export.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <giomm/file.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/window.h>

#include <array>
#include <unordered_map>

#include "app/store/chat_store.h"
#include "app/text/date_texts.h"
#include "app/widgets/confirm.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/toast.h"

namespace app::sheets {
namespace {

// The symbols carry their trailing space, so callers append the text straight after them.
constexpr std::string_view kLinkSymbol = "\U0001F517 ";
constexpr std::string_view kPaperclip = "\U0001F4CE ";
constexpr std::string_view kDot = " \u00B7 ";
constexpr char kExportFailed[] = "The chat couldn't be exported";

// One flag per byte value, filled at compile time. Only ASCII bytes are set, so the bytes of a
// multi-byte UTF-8 character are never matched and a backslash cannot split one.
constexpr auto kInlineSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\\`*_[]")) t[c] = true;
  return t;
}();

// The cast matters where char is signed: byte 0xC3 would otherwise be index -61.
bool IsInlineSpecial(char c) { return kInlineSpecial[static_cast<unsigned char>(c)]; }

// Copies whole runs between special characters. At a special one, the run before it and a
// backslash go out, and `start` stays on the character itself, so it leaves with the next run. For
// "a*b", "a" and "\" are written at index 1, then "*b" after the loop, giving "a\*b".
void AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsInlineSpecial(text[i])) continue;
    out.append(text, start, i - start);
    out += '\\';
    start = i;
  }
  out.append(text, start, std::string_view::npos);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the line, after its spaces, would start a Markdown block. Escaping
// changes none of these characters, and an asterisk there is escaped anyway.
bool StartsBlock(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  switch (line[i]) {
    // A row of "=" would turn the line above it into a heading, and "|" can start a table row.
    case '#': case '>': case '-': case '+': case '=': case '|':
      return true;
    default:
      break;
  }
  if (!IsDigit(line[i])) return false;
  while (i < line.size() && IsDigit(line[i])) ++i;
  // A number counts only with a dot and a space after it: "12. x" leaves ". x" and matches, "3.5
  // kg" leaves ".5 kg" and does not. When digits fill the line, `i` equals its size and substr
  // gives an empty view.
  return line.substr(i).starts_with(". ");
}

// The characters StartsBlock looks for and those AppendEscaped escapes do not overlap, so no
// character gets two backslashes: "- a_b" becomes "\- a\_b".
void AppendEscapedLine(std::string& out, std::string_view line) {
  if (StartsBlock(line)) out += '\\';
  AppendEscaped(out, line);
}

// A link target that cannot leave its <…>: the characters that end it, break
// the line or escape its closing bracket are percent-encoded.
std::string SafeLinkTarget(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in this set, so a URL that is already encoded keeps its "%20" and is not encoded
    // twice.
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>' || c == '\\') {
      out += '%';
      // High four bits first, then the low four: "<" is 0x3C and becomes "%3C".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

bool IsWebLink(std::string_view url) {
  // The temporary string dies at the end of this statement. The scheme outlives it because it is
  // interned, and for the same reason it must not be freed. It is null when the text has no
  // scheme.
  const char* scheme = g_uri_peek_scheme(std::string(url).c_str());  // lowercase, interned
  return scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
}

std::optional<std::string> FileURL(const std::string& localPath) {
  // Fails for a path that is not absolute; the caller then writes the name without a link. The
  // returned string is ours to free.
  gchar* uri = g_filename_to_uri(localPath.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out = SafeLinkTarget(uri);
  g_free(uri);
  return out;
}

std::string LastPathComponent(const std::string& path) {
  auto name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = std::filesystem::path(path).parent_path().filename().string();  // "a/b/"
  return name;
}

// The first non-empty line, or the whole text when there is none.
std::string_view QuoteOf(std::string_view text) {
  size_t start = 0;
  // `start` may equal the size, so that empty text is looked at once; the step past `end` then
  // makes it size + 1 and ends the loop. "\n\nhi\nyo" skips two empty lines and returns "hi", as a
  // view into the caller's text.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 1;
  }
  return text;
}

// The messages that replies quote, by ID (the later of two with one ID
// wins): an open-addressing table of the replied-to IDs only, which stays
// small and in cache however long the history is.
class RepliedMessages {
 public:
  // Works in two passes: the first enters the replied-to IDs, the second ties messages to those
  // IDs and adds none. The table keeps views and pointers into `messages`, so that vector must
  // outlive it and stay unchanged.
  explicit RepliedMessages(const std::vector<model::ChatMessage>& messages) {
    size_t replies = 0;
    for (const auto& m : messages) replies += m.replyTo.has_value();
    // The size is a power of two, at least 16 and at least twice the replies: 5 replies stay at
    // 16, 20 replies give 64. At least half the slots thus stay free, which is what ends the
    // probing in slotFor.
    size_t size = 16;
    while (size < replies * 2) size <<= 1;
    mask_ = size - 1;
    slots_.assign(size, Slot{});
    for (const auto& m : messages) {
      if (m.replyTo) slotFor(m.replyTo->messageID, true);
    }
    if (replies == 0) return;
    for (const auto& m : messages) {
      if (Slot* s = slotFor(m.id, false)) s->message = &m;
    }
  }
  // Null both for an ID nobody replied to and for a replied-to message that is not in the list.
  const model::ChatMessage* find(std::string_view id) {
    Slot* s = slotFor(id, false);
    return s ? s->message : nullptr;
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view id;  // empty: a free slot
    const model::ChatMessage* message = nullptr;
  };
  // Linear probing: starts at the hash's low bits and steps on, wrapping by the mask, until the ID
  // or a free slot turns up. An empty ID is refused because it marks a free slot. The pointers
  // returned stay valid, as the table never grows after the constructor has sized it.
  Slot* slotFor(std::string_view id, bool add) {
    if (id.empty()) return nullptr;
    const size_t h = std::hash<std::string_view>{}(id);
    size_t s = h & mask_;
    for (; !slots_[s].id.empty(); s = (s + 1) & mask_) {
      // Comparing the kept hash first spares most string comparisons.
      if (slots_[s].hash == h && slots_[s].id == id) return &slots_[s];
    }
    if (!add) return nullptr;
    slots_[s] = {h, id, nullptr};
    return &slots_[s];
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

std::string escapeInline(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text);
  return out;
}

std::string escapeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  AppendEscapedLine(out, line);
  return out;
}

std::string exportFileName(std::string_view chatName) {
  // The pieces between separators, empty ones left out, joined with "-".
  std::string out;
  size_t start = 0;
  while (start <= chatName.size()) {
    size_t end = chatName.find_first_of("/:\\", start);
    if (end == std::string_view::npos) end = chatName.size();
    // Only non-empty pieces are added, so separators in a row or at the ends leave no extra "-":
    // "/Work//Home" gives "Work-Home", and "//" leaves nothing and becomes "Chat".
    if (end > start) {
      if (!out.empty()) out += '-';
      out += chatName.substr(start, end - start);
    }
    start = end + 1;
  }
  return out.empty() ? "Chat" : out;
}

std::string attachmentLine(const model::Attachment& a) {
  std::string out;
  if (a.kind == model::Attachment::Kind::link) {
    const std::string url = a.url.value_or("");
    // Binds to the attachment's title or to `url`, both of which live until the return, so nothing
    // is copied.
    const std::string& title = a.title ? *a.title : url;
    out += kLinkSymbol;
    // Only http and https become links one can follow.
    if (!url.empty() && IsWebLink(url)) {
      out += '[';
      AppendEscaped(out, title);
      out += "](<" + SafeLinkTarget(url) + ">)";
    } else {
      AppendEscaped(out, title);  // another scheme is only text
    }
    return out;
  }
  const std::string label(model::Label(a.kind));
  std::optional<std::string> name = a.filename;
  // The name comes from the file name, else from the last part of the local path; with neither,
  // the line is just the label.
  if (!name && a.localPath) name = LastPathComponent(*a.localPath);
  out += kPaperclip;
  if (!name) return out + label;
  std::optional<std::string> fileURL = a.localPath ? FileURL(*a.localPath) : std::nullopt;
  if (fileURL) {
    out += "[" + label + ": ";
    AppendEscaped(out, *name);
    out += "](<" + *fileURL + ">)";
  } else {
    out += label + ": ";
    AppendEscaped(out, *name);
  }
  return out;
}

// ---- the document ----

// Texts of dates, made once: the three formatters come from DateTexts, and
// the texts of each day and of each time of day are kept, since a history
// repeats both many times.
struct ChatExport::Texts {
  // Borrowed, not owned: it has to be set and to outlive the export.
  text::DateTexts* dates;
  // One slot for each minute of a day, 24 * 60.
  std::array<std::string, 1440> times;
  std::array<bool, 1440> haveTime{};
  // No minute divides down to this value, so the first call always makes a text.
  int64_t lastDay = INT64_MIN;
  std::string lastDayText;

  explicit Texts(text::DateTexts* d) : dates(d) {}

  const std::string& timeText(int64_t ms, int64_t minute) {
    // Brings minutes before the epoch into range too: -1 % 1440 is -1, plus 1440 is 1439, the last
    // minute of a day.
    const auto slot = static_cast<size_t>(((minute % 1440) + 1440) % 1440);
    if (!haveTime[slot]) {
      times[slot] = dates->shortTimeText(ms);
      haveTime[slot] = true;
    }
    return times[slot];
  }
  const std::string& dayText(int64_t ms, int64_t minute) {
    // Rounds down, where plain division rounds toward zero: minute -1 gives -1440 / 1440 = -1,
    // while -1 / 1440 would give 0 and merge two days.
    const int64_t day = minute >= 0 ? minute / 1440 : (minute - 1439) / 1440;
    // Only the latest day's text is kept, which suits messages in time order. The next call for
    // another day overwrites the returned reference, so a caller that needs it longer must copy
    // it.
    if (day != lastDay) {
      lastDay = day;
      lastDayText = dates->fullDateText(ms);
    }
    return lastDayText;
  }
};

ChatExport::ChatExport(platform::mainloop::Env& env, Options options)
    : env_(env), o_(std::move(options)), texts_(std::make_unique<Texts>(o_.dates)) {}

// Defined here because Texts is a complete type only in this file, and destroying texts_ needs
// that.
ChatExport::~ChatExport() = default;

// Expects the messages oldest first: the date range is read from the front and the back, and a day
// heading is written wherever the day changes.
std::string ChatExport::markdownDocument(const model::Conversation& conversation,
                                         const std::vector<model::ChatMessage>& messages, const ExportPeople& people,
                                         std::string_view note) {
  auto& dates = *texts_->dates;
  RepliedMessages byID(messages);

  const std::string myName = people.account ? people.account->name : "Me";
  std::unordered_map<std::string, std::string> names;  // sender ID -> escaped name
  const std::string* lastID = nullptr;
  const std::string* lastName = nullptr;
  // Gives a sender's escaped name, worked out once per ID. Map nodes do not move when the map
  // grows, so lastID and lastName stay valid, and a run of messages from one sender skips the
  // look-up.
  auto nameOf = [&](const std::string& id) -> const std::string& {
    if (lastID && *lastID == id) return *lastName;
    auto [it, added] = names.try_emplace(id);
    lastID = &it->first;
    lastName = &it->second;
    if (!added) return it->second;
    std::string name;
    if (people.account && id == people.account->id) {
      name = myName;
    } else if (auto p = people.participant ? people.participant(id) : std::nullopt; p && !p->name.empty()) {
      name = p->name;
    } else {
      // Outside a group, a sender without a known name gets the chat's own name.
      name = conversation.isGroup ? "Unknown" : conversation.name;
    }
    it->second = escapeInline(name);
    return it->second;
  };
  const std::string escapedMe = escapeInline(myName);

  std::string out;
  // Only a guess to save reallocations; the text may grow past it.
  out.reserve(messages.size() * 96 + 256);
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };

  out += "# ";
  AppendEscaped(out, conversation.name);
  out += "\n\n";
  const int64_t now = env_.nowMillis();
  out += "Exported from Zedadorad on " + dates.dateAtTimeText(now);
  out += kDot;
  out += std::to_string(messages.size()) + " messages";
  if (!messages.empty()) {
    out += kDot;
    out += dates.mediumDateText(messages.front().timestamp) + " \u2013 " + dates.mediumDateText(messages.back().timestamp);
  }
  out += "\n\n";
  if (!note.empty()) {
    out += '*';
    AppendEscaped(out, note);
    out += "*\n\n";
  }
  if (conversation.isGroup) {
    out += "Members: ";
    // A flag and not the index decides on the comma, since nameless members are skipped: "",
    // "Ann", "Bo" gives "Ann, Bo".
    bool first = true;
    for (const auto& p : conversation.participants) {
      if (p.name.empty()) continue;
      if (!first) out += ", ";
      first = false;
      AppendEscaped(out, p.name);
    }
    out += "\n\n";
  }

  // None before the first message, so that one always gets a heading.
  std::optional<std::string> previousDay;
  for (const auto& m : messages) {
    const int64_t minute = dates.localMinute(m.timestamp);
    const std::string& day = texts_->dayText(m.timestamp, minute);
    if (!previousDay || *previousDay != day) {
      out += "## " + day + "\n\n";
      previousDay = day;
    }
    const std::string& time = texts_->timeText(m.timestamp, minute);
    if (m.isSystem) {
      out += '*';
      AppendEscaped(out, m.text);
      out += " (" + time + ")*\n\n";
      continue;
    }
    // The block's lines end with a hard line break but for the last.
    constexpr std::string_view kBreak = "  \n";
    out += "**";
    out += m.isFromMe ? escapedMe : nameOf(m.senderID);
    out += "**";
    out += kDot;
    out += time;
    if (m.isEdited) out += " \u00B7 edited";
    // The text, quote, attachments and reactions of an unsent message are left out.
    if (m.isUnsent) {
      out += kBreak;
      line("*Unsent a message*");
      out += '\n';
      continue;
    }
    if (m.replyTo) {
      const auto& r = *m.replyTo;
      std::string_view quoted = r.text;
      // Prefers the message as it stands in this export; the text kept with the reply serves when
      // that message is not in the list.
      if (const auto* replied = byID.find(r.messageID)) quoted = replied->text;
      out += kBreak;
      out += "> **";
      if (r.senderID) {
        out += nameOf(*r.senderID);
      } else {
        out += people.account ? "Unknown" : "Me";
      }
      out += ":** ";
      AppendEscaped(out, QuoteOf(quoted));
    }
    if (!m.text.empty()) {
      size_t start = 0;
      // The break goes before each line, so the block's last line carries none. "a\nb" writes a
      // break, "a", a break, "b". Lines are escaped one by one because block characters count only
      // at a line's start.
      while (true) {
        size_t end = m.text.find('\n', start);
        out += kBreak;
        AppendEscapedLine(out, std::string_view(m.text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    for (const auto& a : m.attachments) {
      out += kBreak;
      out += attachmentLine(a);
    }
    if (!m.reactions.empty()) {
      out += kBreak;
      out += "Reactions: ";
      bool first = true;
      // One entry per reaction, so two people with the same emoji are both named.
      for (const auto& r : m.reactions) {
        if (!first) out += ", ";
        first = false;
        out += r.emoji;
        out += ' ';
        out += nameOf(r.senderID);
      }
    }
    out += "\n\n";
  }
  return out;
}

// ---- saving ----

namespace {

// What was gathered when the stored history cannot be read: the chat's
// messages the app has loaded (its newest), without those still on their way.
std::vector<model::ChatMessage> LoadedMessages(const store::ChatStore& store, const std::string& threadID) {
  std::vector<model::ChatMessage> loaded;
  auto it = store.messagesByThread.find(threadID);
  // An empty list makes exportChat report a failure instead of saving.
  if (it == store.messagesByThread.end()) return loaded;
  for (const auto& m : it->second) {
    if (m.status == model::ChatMessage::Status::sent) loaded.push_back(m);
  }
  return loaded;
}

}  // namespace

// The ID and the conversation are taken by value because the coroutine's frame must own them while
// it is suspended.
platform::mainloop::Task<> ChatExport::exportChat(std::string threadID, model::Conversation conversation,
                                                  Gtk::Window* window) {
  // The window is held until the dialog has answered.
  std::shared_ptr<GtkWindow> held;
  // The added reference is dropped when the last copy of `held` goes; the answer callback carries
  // one.
  if (window) held.reset(GTK_WINDOW(g_object_ref(window->gobj())), [](GtkWindow* w) { g_object_unref(w); });
  auto fetch = o_.store->storedMessagesOrError(threadID, kMessageLimit);
  auto fetched = co_await fetch;
  std::vector<model::ChatMessage> messages;
  std::string note, exported = kChatExported;
  if (fetched) {
    messages = std::move(*fetched);
  } else {
    messages = LoadedMessages(*o_.store, threadID);
    // Reached only when the read failed; a stored history that reads well but is empty is still
    // exported.
    if (messages.empty()) {
      showFailure(window, kExportFailed,
                  "Its messages couldn't be read (" + fetched.error().Text() + "). Try again in a moment.");
      co_return;
    }
    note = "Only the newest " + std::to_string(messages.size()) +
           " messages are here: the rest of the history couldn't be read (" + fetched.error().Text() + ").";
    exported = kChatExportedInPart;
  }
  ExportPeople people;
  people.account = o_.store->account;
  people.participant = [store = o_.store, threadID](const std::string& id) { return store->participant(id, threadID); };
  // Shared because std::function must be copyable: copying the callback copies a pointer and not
  // the whole text.
  auto document = std::make_shared<std::string>(markdownDocument(conversation, messages, people, note));
  auto answer = [this, document, held, exported](std::optional<std::filesystem::path> file) {
    writeExport(file, *document, held ? Glib::wrap(held.get()) : nullptr, exported);
  };
  const std::string suggested = exportFileName(conversation.name) + ".md";
  if (o_.askForFile) {
    o_.askForFile(window, suggested, std::move(answer));
  } else {
    askWithDialog(window, suggested, std::move(answer));
  }
}

void ChatExport::askWithDialog(Gtk::Window* window, const std::string& suggestedName,
                               std::function<void(std::optional<std::filesystem::path>)> answer) {
  // Held in a member because GTK keeps no reference to a native dialog; a local one would vanish
  // when this method returns.
  panel_ = window ? Gtk::FileChooserNative::create("Export Chat", *window, Gtk::FileChooser::Action::SAVE, "Save", "Cancel")
                  : Gtk::FileChooserNative::create("Export Chat", Gtk::FileChooser::Action::SAVE, "Save", "Cancel");
  panel_->set_modal(true);
  panel_->set_create_folders(true);
  panel_->set_current_folder(Gio::File::create_for_path(exportFolder().string()));
  panel_->set_current_name(suggestedName);
  auto markdown = Gtk::FileFilter::create();
  markdown->set_name("Markdown");
  markdown->add_pattern("*.md");
  markdown->add_mime_type("text/markdown");
  panel_->add_filter(markdown);
  panel_->set_filter(markdown);
  // The panel belongs to the export: once it goes, no answer arrives.
  panel_->signal_response().connect([this, panel = panel_.get(), answer = std::move(answer)](int response) {
    // Stays none when the dialog is cancelled or the chosen place has no local path. The handler
    // captures the panel as a plain pointer, as a counted one would make the panel keep itself
    // alive.
    std::optional<std::filesystem::path> file;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (auto chosen = panel->get_file(); chosen && !chosen->get_path().empty()) file = chosen->get_path();
    }
    answer(file);
  });
  panel_->show();
}

void ChatExport::writeExport(const std::optional<std::filesystem::path>& file, const std::string& document,
                             Gtk::Window* window, const std::string& exported) {
  // No file means the user backed out, so nothing is shown.
  if (!file) return;
  if (auto written = platform::defaults::WriteFileAtomically(*file, document); !written) {
    showFailure(window, kExportFailed, written.error().Text());
    return;
  }
  // The toast's button lives in the window, which is there while it can be pressed.
  auto open = [openFile = o_.openFile, file = *file, window] {
    // The callback holds copies of the hook and the path and not `this`, so it does not depend on
    // the export still existing.
    if (openFile) {
      openFile(file, window);
      return;
    }
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    gtk_show_uri(window ? window->gobj() : nullptr, uri, GDK_CURRENT_TIME);
    g_free(uri);
    g_object_unref(g);
  };
  if (o_.showToast) {
    // With neither this hook nor a window there is no place for a toast, and the export ends
    // silently.
    o_.showToast(window, exported, kOpenExport, std::move(open));
  } else if (window) {
    platform::ui::ShowToast(*window, exported, kOpenExport, std::move(open));
  }
}

std::filesystem::path exportFolder(const std::optional<std::filesystem::path>& documents,
                                   const std::filesystem::path& home) {
  std::error_code ec;
  // The error_code form does not throw: a folder that is missing or cannot be examined counts as
  // no directory, and home is used.
  if (documents && std::filesystem::is_directory(*documents, ec)) return *documents;
  return home;
}

std::filesystem::path exportFolder() {
  // Null when no such folder is configured. GLib owns the string, so it is copied into a path and
  // not freed.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  return exportFolder(documents ? std::optional<std::filesystem::path>(documents) : std::nullopt, g_get_home_dir());
}

void ChatExport::showFailure(Gtk::Window* window, const std::string& heading, const std::string& body) {
  if (o_.showFailure) {
    o_.showFailure(window, heading, body);
  } else {
    widgets::ShowFailureSheet(window, heading, body);
  }
}

}  // namespace app::sheets
