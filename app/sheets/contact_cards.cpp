/*
 * Indexes the address book's contacts by service user ID and folded name, answers lookups from
 * that index, and hands people to the desktop as vCard files. loadIfAuthorized runs buildIndex on
 * a job queue and posts the result back to the main thread, where a generation number decides
 * whether it is stored. Coroutines wait for it through ensureLoaded, on a Build record they share.
 * A change of the book drops the index and starts over. The card's button and addToContacts both
 * go through writeVCard to the openVCard option.
 */
#include "app/sheets/contact_cards.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/sheets/vcard.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/base/private_files.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"
#include "platform/ui/dispose.h"
#include "platform/ui/tool_tips.h"

namespace app::sheets {

using platform::mainloop::Resumer;
using platform::mainloop::Task;
namespace fs = std::filesystem;

namespace {

constexpr char kPreferNicknames[] = "PreferNicknames";
constexpr char kVCardType[] = "text/vcard";
constexpr char kNotAdded[] = "The contact couldn't be added.";

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
  gchar* l = g_ascii_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(l);
  g_free(l);
  return out;
}

// An empty part after a non-empty one still adds its space: "Anna", "", "Smith" give two spaces in
// a row. foldedName evens that out, so keys are folded after joining.
std::string joined(std::initializer_list<const std::string*> parts) {
  std::string out;
  for (const auto* p : parts) {
    if (!out.empty()) out += ' ';
    out += *p;
  }
  return out;
}

// JPEG bytes of a texture; empty when it cannot be encoded.
std::string jpegOf(const images::Texture& texture) {
  if (!texture) return {};
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_texture(texture->gobj());
  if (!pixbuf) return {};
  gchar* data = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "jpeg", nullptr, nullptr)) out.assign(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return out;
}

GAppInfo* vCardApplication() { return g_app_info_get_default_for_type(kVCardType, FALSE); }

platform::Status openWithDefault(const fs::path& file) {
  GAppInfo* app = vCardApplication();
  // No application counts as success: callers ask hasVCardApplication first and stay silent or
  // offer no button without one.
  if (!app) return platform::Ok();
  GFile* f = g_file_new_for_path(file.c_str());
  GList files{f, nullptr, nullptr};
  GError* error = nullptr;
  bool launched = g_app_info_launch(app, &files, nullptr, &error);
  g_object_unref(f);
  g_object_unref(app);
  if (launched) return platform::Ok();
  std::string text = error ? error->message : "The contacts application couldn't be opened.";
  g_clear_error(&error);
  return platform::Fail(text);
}

}  // namespace

Task<std::string> CachedJPEG(images::ImageCache& cache, std::string url) {
  auto load = cache.image(url);
  images::Texture texture = co_await load;
  co_return jpegOf(texture);
}

// A build that callers may wait for; it stays as `loading_` after it ended.
struct ContactCards::Build {
  bool done = false;
  std::vector<Resumer> waiters;

  void finish() {
    // Set before anyone resumes, so a resumed coroutine that calls ensureLoaded for this build
    // returns at once. The list is moved out because resumed code could otherwise change it while
    // the loop walks it.
    done = true;
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& resume : waiting) resume();
  }

  struct Wait {
    // Shared, not borrowed: storeDidChange drops loading_ while coroutines may still wait here.
    std::shared_ptr<Build> build;
    bool await_ready() const noexcept { return build->done; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      build->waiters.emplace_back(h);
    }
    void await_resume() const noexcept {}
  };
};

// Members are initialized in the order the class declares them, and options has been moved from by
// then: the preference must be read through options_, which is declared before it. An absent or
// non-Boolean setting counts as on.
ContactCards::ContactCards(Options options)
    : options_(std::move(options)),
      prefersNicknames_(options_.defaults->Bool(kPreferNicknames).value_or(true)),
      jobs_(std::make_unique<images::JobQueue>("contacts", 1)) {
  if (!options_.hasVCardApplication) {
    options_.hasVCardApplication = [] {
      GAppInfo* app = vCardApplication();
      if (app) g_object_unref(app);
      return app != nullptr;
    };
  }
  if (!options_.openVCard) options_.openVCard = openWithDefault;
  if (!options_.showFailure) {
    options_.showFailure = [](Gtk::Window& window, const std::string& heading, const std::string& detail) {
      widgets::ShowFailureSheet(&window, heading, detail);
    };
  }
  if (options_.vCardFolder.empty()) options_.vCardFolder = fs::path(g_get_user_runtime_dir()) / "orvane-contacts";
  options_.book->onChange = lifetime_.guard([this] { storeDidChange(); });
  if (prefersNicknames_) tasks_.Spawn(refreshNamesAfterLoading());
}

// Tasks are cancelled first, because their coroutines use this object's members. The queue is
// closed next: its jobs hold a bare pointer to the book, which is only promised to outlive this
// object.
ContactCards::~ContactCards() {
  tasks_.CancelAll();
  jobs_->Close();
  options_.book->onChange = nullptr;
}

// The user ID wins over the name. A name shared by two contacts gives none rather than a guess,
// and an empty name finds nothing because buildIndex stores no empty key.
std::optional<std::string> ContactCards::contactID(const std::string& userID, const std::string& name) const {
  if (!index_) return std::nullopt;
  if (auto it = index_->byDuduvuziID.find(userID); it != index_->byDuduvuziID.end()) return it->second;
  auto it = index_->byName.find(foldedName(name));
  if (it == index_->byName.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

std::optional<std::string> ContactCards::nickname(const std::string& contactID) const {
  if (!index_) return std::nullopt;
  auto it = index_->nicknames.find(contactID);
  if (it == index_->nicknames.end()) return std::nullopt;
  return it->second;
}

bool ContactCards::isLoading() const { return loading_ && !loading_->done; }

void ContactCards::loadIfAuthorized() {
  // A finished build also stops a second one, even if it stored nothing, until storeDidChange
  // clears loading_. An unavailable book leaves loading_ empty, so a later call asks again.
  if (index_ || loading_ || !options_.book->available()) return;
  auto build = std::make_shared<Build>();
  loading_ = build;
  // When a build is overtaken once, it holds 1, storeDidChange raises the counter to 2 and the
  // next build takes 3. The first build's callback then finds 1 against 3 and stores nothing.
  const uint64_t generation = ++generation_;
  auto result = std::make_shared<Index>();
  // Taken here, on the main thread: made first on a worker, its set-up would
  // not be ordered before the main loop's use of it.
  auto* executor = &platform::mainloop::MainExecutor::Default();
  auto back = lifetime_.guard([this, build, generation, result] {
    // A build overtaken by a change of the book is dropped: an older index
    // never replaces a newer one.
    if (generation == generation_) index_ = std::move(*result);
    build->finish();
  });
  // The job gets the book's pointer and a copy of the domain, so it reads no member of this object
  // from the worker. It fills result and then posts; the main thread looks at result only in that
  // callback.
  bool queued = jobs_->Submit([book = options_.book, domain = options_.webDomain, result, executor, back] {
    *result = buildIndex(*book, domain);
    executor->Post(back);
  });
  // A refused job posts nothing back, so its waiters are released here; the index stays empty.
  if (!queued) build->finish();
}

// Returning does not promise an index: the book may be unavailable, the job refused or the build
// overtaken. Lookups then give none.
Task<> ContactCards::ensureLoaded() {
  loadIfAuthorized();
  if (!loading_ || loading_->done) co_return;
  Build::Wait wait{loading_};
  co_await wait;
}

Task<> ContactCards::refreshNamesAfterLoading() {
  auto loaded = ensureLoaded();
  co_await loaded;
  if (options_.namesChanged) options_.namesChanged();
}

void ContactCards::setPrefersNicknames(bool on) {
  prefersNicknames_ = on;
  options_.defaults->SetBool(kPreferNicknames, on);
  if (!on) {
    if (options_.namesChanged) options_.namesChanged();
    return;
  }
  tasks_.Spawn(refreshNamesAfterLoading());
}

// The index and loading_ must both go before loadIfAuthorized, which returns early while either is
// set. The counter is raised here as well as there, so that a running build is outdated even if
// the book has become unavailable and no new one starts.
void ContactCards::storeDidChange() {
  index_.reset();
  loading_.reset();
  ++generation_;  // whatever build runs now is not stored
  loadIfAuthorized();
  if (prefersNicknames_) tasks_.Spawn(refreshNamesAfterLoading());
}

// ---- the index's rules ----

std::string ContactCards::foldedName(std::string_view name) { return store::MemoryContactCards::FoldName(name); }

// Given and family name in both orders, first without and then with the middle name, and last the
// nickname. Without a middle name the third key equals the first and the fourth the second;
// missing names give empty keys, which buildIndex skips.
std::array<std::string, 5> ContactCards::nameKeys(const ContactRecord& c) {
  return {foldedName(joined({&c.givenName, &c.familyName})), foldedName(joined({&c.familyName, &c.givenName})),
          foldedName(joined({&c.givenName, &c.middleName, &c.familyName})),
          foldedName(joined({&c.familyName, &c.givenName, &c.middleName})), foldedName(c.nickname)};
}

std::vector<std::string> ContactCards::serviceUserIDs(const ContactRecord& contact, std::string_view webDomain) {
  std::vector<std::string> ids;
  std::vector<std::string> urls = contact.urlAddresses;
  for (const auto& p : contact.socialProfiles) {
    if (lower(p.service).find(kSocialProfileService) == std::string::npos) continue;
    if (allDigits(p.userIdentifier)) ids.push_back(p.userIdentifier);
    if (allDigits(p.username)) ids.push_back(p.username);
    urls.push_back(p.url);
  }
  const std::string domain = lower(webDomain);
  if (domain.empty()) return ids;
  static const RE2 query(R"([?&]id=(\d+))");
  const RE2 path(RE2::QuoteMeta(domain) + R"(/(\d+))");
  for (const auto& url : urls) {
    // The filter ignores case, but the patterns run on the address as written. For /12345?id=678
    // after the domain, the query gives 678 and then the path 12345; showCard links to the first
    // ID of the list.
    if (lower(url).find(domain) == std::string::npos) continue;
    for (const RE2* pattern : {&query, &path}) {
      std::string id;
      if (RE2::PartialMatch(url, *pattern, &id)) ids.push_back(id);
    }
  }
  return ids;
}

// When two contacts carry one user ID, the one read later wins. When two share a name, both are
// listed under it, and contactID then gives none.
ContactCards::Index ContactCards::buildIndex(AddressBook& book, std::string_view webDomain) {
  Index index;
  // An error ends the enumeration; what was read before it is kept.
  platform::IgnoreError(book.enumerate([&](ContactRecord c) {
    for (auto& id : serviceUserIDs(c, webDomain)) index.byDuduvuziID[id] = c.identifier;
    for (auto& key : nameKeys(c)) {
      if (!key.empty()) index.byName[key].push_back(c.identifier);
    }
    if (!c.nickname.empty()) index.nicknames[c.identifier] = c.nickname;
  }), "a partial enumeration still gives an index");
  // A contact without a middle name has put its ID twice under a key such as "anna smith". Without
  // this step contactID would see two entries and take the name for ambiguous. unique only drops
  // neighbours, hence the sort.
  for (auto& [key, ids] : index.byName) {
    std::ranges::sort(ids);
    auto [first, last] = std::ranges::unique(ids);
    ids.erase(first, last);
  }
  return index;
}

// ---- cards and vCards ----

platform::Status ContactCards::showCard(const std::string& contactID, Gtk::Widget& anchor) {
  auto contact = options_.book->contact(contactID);
  if (!contact) return platform::Fail(contact.error());
  const ContactRecord& c = *contact;

  auto* popover = Gtk::make_managed<Gtk::Popover>();
  popover->add_css_class("contact-card");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  box->set_margin(8);
  box->set_size_request(360 - 16, -1);
  if (options_.hasVCardApplication()) {
    auto* open = Gtk::make_managed<Gtk::Button>("Open with Contacts");
    open->set_halign(Gtk::Align::END);
    open->set_margin_end(2);  // with the box's margin, 10 from the edge
    // The click comes after showCard has returned, so the ID is copied, and the guard makes the
    // click do nothing once this object is gone.
    auto openCard = lifetime_.guard([this, popover, contactID] {
      if (auto opened = openWithContacts(contactID); !opened) {
        fail(dynamic_cast<Gtk::Window*>(popover->get_root()), "The contact couldn't be opened.", opened.error());
      }
    });
    open->signal_clicked().connect([popover, openCard]() mutable {
      popover->popdown();
      openCard();
    });
    box->append(*open);
  }
  std::string name;
  for (const auto* part : {&c.givenName, &c.middleName, &c.familyName}) {
    if (part->empty()) continue;
    if (!name.empty()) name += ' ';
    name += *part;
  }
  // The nickname stands in for a contact without names; the comparison further down then keeps it
  // from showing twice.
  if (name.empty()) name = c.nickname;
  auto* title = Gtk::make_managed<Gtk::Label>(name);
  title->add_css_class("title-2");
  title->set_wrap(true);
  box->append(*title);
  if (!c.nickname.empty() && c.nickname != name) {
    auto* nick = Gtk::make_managed<Gtk::Label>("“" + c.nickname + "”");
    nick->add_css_class("dim-label");
    box->append(*nick);
  }
  auto ids = serviceUserIDs(c, options_.webDomain);
  if (!ids.empty()) {
    auto* link = Gtk::make_managed<Gtk::LinkButton>(options_.webSiteOrigin + "/" + ids.front(), "Zedadorad profile");
    box->append(*link);
  }
  popover->set_child(*box);
  popover->set_autohide(true);
  popover->set_position(Gtk::PositionType::RIGHT);
  popover->set_parent(anchor);
  platform::ui::HideToolTipsWhileOpen(*popover);
  platform::ui::UnparentWhenClosed(*popover);
  popover->popup();
  return platform::Ok();
}

platform::Status ContactCards::openWithContacts(const std::string& contactID) {
  auto contact = options_.book->contact(contactID);
  if (!contact) return platform::Fail(contact.error());
  auto text = options_.book->vCard(contactID);
  if (!text) return platform::Fail(text.error());
  std::string name = joined({&contact->givenName, &contact->familyName});
  // Names of spaces only fold to nothing and count as missing, so the file is then named after the
  // nickname.
  auto file = writeVCard(foldedName(name).empty() ? contact->nickname : name, *text);
  if (!file) return platform::Fail(file.error());
  return options_.openVCard(*file);
}

platform::Result<fs::path> ContactCards::writeVCard(const std::string& name, const std::string& vcard) {
  gchar* uuid = g_uuid_string_random();
  // A random folder per call: two people called AC/DC both become AC-DC.vcf and must not meet at
  // one path.
  fs::path folder = options_.vCardFolder / uuid;
  g_free(uuid);
  if (auto made = platform::MakePrivateDirs(folder); !made) {
    return platform::Fail("The folder for the contact couldn't be made: " + made.error().Text());
  }
  fs::path file = folder / vCardFileName(name);
  if (auto written = platform::WriteNewPrivateFile(file, vcard); !written) {
    return platform::Fail("The contact couldn't be written: " + written.error().Text());
  }
  return file;
}

Task<std::string> ContactCards::makeVCard(std::string userID, std::string name, std::optional<std::string> avatarURL) {
  std::optional<std::string> profile;
  if (!userID.empty()) {
    std::string origin = options_.webSiteOrigin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // The ID is one path segment: anything that would leave it is escaped.
    gchar* segment = g_uri_escape_string(userID.c_str(), nullptr, FALSE);
    // A user ID a/b becomes the segment a%2Fb, and the origin has lost its trailing slashes, so
    // exactly one slash stands between the two.
    std::string candidate = origin + "/" + segment;
    g_free(segment);
    if (g_uri_is_valid(candidate.c_str(), G_URI_FLAGS_NONE, nullptr)) profile = candidate;
  }
  std::string jpeg;
  if (avatarURL && g_uri_is_valid(avatarURL->c_str(), G_URI_FLAGS_NONE, nullptr)) {
    auto picture = options_.jpegPicture(*avatarURL);
    jpeg = co_await picture;
  }
  // Qualified, because the member of the same name hides the free function.
  co_return sheets::makeVCard(userID, name, profile, jpeg);
}

Task<std::optional<fs::path>> ContactCards::addingToContacts(std::string userID, std::string name,
                                                             std::optional<std::string> avatarURL,
                                                             Gtk::Window* window) {
  // The window may close while the picture loads: then no alert is shown.
  struct WeakWindow {
    // GLib writes null to this very address when the window goes, so the object must stay where it
    // was built. The destructor takes the registration back, or GLib would later write into a
    // freed coroutine frame.
    GtkWindow* window;
    explicit WeakWindow(Gtk::Window* w) : window(w ? w->gobj() : nullptr) {
      if (window) g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    }
    ~WeakWindow() {
      if (window) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    }
    Gtk::Window* get() const { return window ? Glib::wrap(window) : nullptr; }
  };
  WeakWindow weak(window);
  // The plain pointer may dangle after the wait, so it is dropped here and fetched again from weak
  // once the card is made.
  window = nullptr;
  auto making = makeVCard(userID, name, avatarURL);
  std::string vcard = co_await making;
  window = weak.get();
  // Written before an application is looked for, so the file exists even on a desktop without one,
  // though the caller then gets no path.
  auto file = writeVCard(name, vcard);
  if (!file) {
    fail(window, kNotAdded, file.error());
    co_return std::nullopt;
  }
  if (!options_.hasVCardApplication()) co_return std::nullopt;  // silence: nothing takes vCards
  if (auto opened = options_.openVCard(*file); !opened) {
    fail(window, kNotAdded, opened.error());
    co_return std::nullopt;
  }
  co_return *file;
}

void ContactCards::addToContacts(const std::string& userID, const std::string& name,
                                 const std::optional<std::string>& avatarURL, Gtk::Window* window) {
  tasks_.Spawn(addingToContacts(userID, name, avatarURL, window));
}

void ContactCards::fail(Gtk::Window* window, const std::string& heading, const platform::Error& error) {
  if (window) options_.showFailure(*window, heading, widgets::FailureDetail(error));
}

std::optional<std::string> ContactCardsPort::contactIDForUser(const std::string& userID) const {
  const auto& index = cards_.index();
  if (!index) return std::nullopt;
  auto it = index->byDuduvuziID.find(userID);
  if (it == index->byDuduvuziID.end()) return std::nullopt;
  return it->second;
}

void ContactCardsPort::showCard(const std::string& contactID, Gtk::Widget& anchor) {
  platform::IgnoreError(cards_.showCard(contactID, anchor), "a contact that can't be read shows no card");
}

void ContactCardsPort::addToContacts(const std::string& userID, const std::string& name,
                                     const std::optional<std::string>& avatarURL, GtkWindow* window) {
  cards_.addToContacts(userID, name, avatarURL, window ? Glib::wrap(window) : nullptr);
}

}  // namespace app::sheets
