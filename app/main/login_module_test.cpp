// The login window's module as the program loads it: every symbol resolves
// (the module brings the code it needs; the program exports nothing), and the
// window it makes loads the service's login page (a loopback server here).
#include <gtest/gtest.h>
#include <unistd.h>


#include <gtkmm/window.h>

#include "app/main/login_module.h"
#include "testkit/deadline.h"
#include "testkit/http_server.h"
#include "testkit/main_loop.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::main {
namespace {

TEST(LoginModule, LoadsAndMakesALoginWindowThatLoadsThePage) {
  ORVANE_WIDGET_TEST();
#if defined(__SANITIZE_ADDRESS__)
  testkit::NoteWebKitLoaded();
#endif
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // bubblewrap refuses root
  EXPECT_FALSE(LoadLoginModule("/nonexistent/orvane-login.so"));
  auto make = LoadLoginModule(ORVANE_LOGIN_MODULE);
  ASSERT_TRUE(make) << make.error().Text();
  auto again = LoadLoginModule(ORVANE_LOGIN_MODULE);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *make);

  testkit::HTTPServer server({.tls = false});
  server.SetHandler([](const testkit::RecordedRequest&) {
    return testkit::Reply(200, "<html><body>login</body></html>", {{"Content-Type", "text/html"}});
  });
  shell::LoginWindowController::Options options;
  options.settings = shell::LoginSettings{server.Origin(), "127.0.0.1", "google.test"};
  std::function<void(const Cookies&)> onCookies = [](const Cookies&) {};
  std::unique_ptr<LoginWindow> login((*make)(&onCookies, &options));
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->window().get_title(), "Log in to Zedadorad");
  login->window().present();
  ASSERT_TRUE(testkit::RunUntil(
      [&] {
        for (const auto& r : server.Requests()) {
          if (r.path == "/login/") return true;
        }
        return false;
      },
      2 * testkit::kWaitDeadline));
  login->setStatus("Login failed: no", true);
  login->window().set_visible(false);
}

}  // namespace
}  // namespace app::main
