// The shared page over the web module's real WebKit view, for tests of the
// page's scripts: a loopback fixture server (`server`, whose handler the test
// sets), the page's folders in the test's temporary folder, and the page
// placed in a chat pane's host slot of a shown window, as in the application.
//
//   void SetUp() override {
//     if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK and WebKit are not instrumented";
//     ASSERT_TRUE(PrepareWebKit());
//     server.SetHandler(...);
//     settings = WebSettings{server.Origin(), ...};
//     ASSERT_NO_FATAL_FAILURE(MakeWebKitPage());
//     PresentInHostSlot(700, 500);
//     ASSERT_NO_FATAL_FAILURE(StartPage());
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include "app/chat/support_views.h"
#include "app/web/web_module.h"
#include "app/web/web_test_support.h"
#include "platform/loader/loader.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::web {

struct WebKitPageFixture : ::testing::Test, ScriptedWebPage {
  // GTK on the tests' display, and WebKit able to start its processes here.
  static ::testing::AssertionResult PrepareWebKit() {
    std::string why;
    if (!testkit::InitWidgetTests(&why)) return ::testing::AssertionFailure() << why;
#if defined(__SANITIZE_ADDRESS__)
    testkit::NoteWebKitLoaded();
#endif
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // bubblewrap refuses root
    return ::testing::AssertionSuccess();
  }

  // Starts the shared page over a view of the web module; `adjust` may change
  // the view's options, `made` sees the view as soon as it is built.
  void MakeWebKitPage(std::function<void(WebKitPageOptions&)> adjust = {},
                      std::function<void(WebKitPage&)> made = {}) {
    auto make = LoadWebModule(platform::loader::ProgramDirectory() / ORVANE_WEB_MODULE);
    ASSERT_TRUE(make) << make.error().Text();
    StartScriptedPage([this, make = *make, adjust, made](SharedWebPageOptions& o) {
      o.makeBackend = [this, make, adjust, made]() -> platform::Result<std::unique_ptr<PageBackend>> {
        WebKitPageOptions wo;
        wo.settings = settings;
        wo.dataDirectory = folder.path() / "web" / "data";
        wo.cacheDirectory = folder.path() / "web" / "cache";
        wo.rulesDirectory = folder.path() / "web" / "rules";
        wo.placeInHost = [](Gtk::Widget* host, Gtk::Widget* view) {
          if (auto* slot = dynamic_cast<chat::WebHostSlot*>(host)) slot->host(view);
        };
        if (adjust) adjust(wo);
        webkit = make(&wo);
        if (made) made(*webkit);
        return std::unique_ptr<PageBackend>(webkit);
      };
    });
    ASSERT_TRUE(defaults.SetJson("WebDataVersion.test", "2"));
  }

  // A shown window whose chat pane (`width` × `height`) holds the page's host slot.
  void PresentInHostSlot(int width, int height) {
    window = std::make_unique<Gtk::Window>();
    overlay = std::make_unique<Gtk::Overlay>();
    pane = std::make_unique<Gtk::Button>("pane");
    pane->set_size_request(width, height);
    slot = Gtk::make_managed<chat::WebHostSlot>();
    overlay->set_child(*pane);
    overlay->add_overlay(*slot);
    window->set_child(*overlay);
    window->present();
    host = slot;
  }

  void StartPage() {
    auto start = web->start(false);
    ASSERT_TRUE(testkit::RunUntil([&] { return start.Done(); }, 2 * testkit::kWaitDeadline));
    ASSERT_TRUE(start.Get());
  }

  // The page lets certificates of the test CA in for 127.0.0.1 (the TLS fixtures').
  void TrustTestCA() {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(testkit::TestCerts().cert_pem.c_str(), -1, &error);
    ASSERT_TRUE(cert) << (error ? error->message : "");
    webkit_network_session_allow_tls_certificate_for_host(
        webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(webkit->view().gobj())), cert, "127.0.0.1");
    g_object_unref(cert);
  }

  void TearDown() override {
    StopScriptedPage();
    if (window) window->destroy();
  }

  testkit::HTTPServer server{{.tls = false}};
  WebKitPage* webkit = nullptr;  // owned by the page
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<Gtk::Overlay> overlay;
  std::unique_ptr<Gtk::Button> pane;
  chat::WebHostSlot* slot = nullptr;  // owned by the overlay
};

}  // namespace app::web
