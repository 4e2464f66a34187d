// The body of the login module (see login_module.h): the real login window
// behind the delegate's LoginWindow interface.
#include "app/main/login_module.h"

namespace {

class ModuleLoginWindow : public app::main::LoginWindow {
 public:
  ModuleLoginWindow(std::function<void(const app::main::Cookies&)> onCookies,
                    app::shell::LoginWindowController::Options options)
      : controller_(std::move(onCookies), std::move(options)) {}
  Gtk::Window& window() override { return controller_.window(); }
  void setDidSubmit(bool value) override { controller_.setDidSubmit(value); }
  void setStatus(const std::string& text, bool failure) override { controller_.setStatus(text, failure); }

 private:
  app::shell::LoginWindowController controller_;
};

}  // namespace

// The loader looks this function up by the string in kLoginModuleSymbol, so the name must stay
// unmangled, exported and equal to that constant.
extern "C" __attribute__((visibility("default"))) app::main::LoginWindow* orvane_make_login_window(
    std::function<void(const app::main::Cookies&)>* onCookies, app::shell::LoginWindowController::Options* options) {
  // Moves out of both pointers, so neither may be null, and the caller must fill its callback and
  // options again before making another window.
  return new ModuleLoginWindow(std::move(*onCookies), std::move(*options));
}
