/*
 * Turns an error into an alert according to its failure kind. FailureAlert only builds the alert,
 * so its wording and buttons can be checked without a display; ShowFailure puts it up and ties the
 * retry to its button. OpenInDefaultApplication sends a failed launch down the same path, without
 * a retry.
 */
#include "app/widgets/failure_alert.h"

#include <gio/gio.h>

#include "app/bridge/core_bridge.h"

namespace app::widgets {

using bridge::FailureKind;

namespace {

// Whether trying the same action again may succeed.
bool MayPass(const platform::Error& error) {
  FailureKind kind = bridge::FailureKindOf(error);
  // Undecodable answers, refusals and the app's own failures get no retry button.
  return kind == FailureKind::timeOut || kind == FailureKind::notConnected;
}

}  // namespace

std::string FailureDetail(const platform::Error& error) {
  switch (bridge::FailureKindOf(error)) {
    case FailureKind::decode:
      return "Orvane couldn't read the answer it got (" + error.Text() + ").";
    case FailureKind::timeOut:
      return "Zedadorad didn't answer in time. Try again in a moment.";
    case FailureKind::notConnected:
      return "Orvane isn't connected to Zedadorad. Check your internet connection, then try again.";
    // Both kinds leave the switch and show the error's own text unchanged.
    case FailureKind::coreError:
    case FailureKind::local:
      break;
  }
  return error.Text();
}


Alert FailureAlert(std::string heading, const platform::Error& error, bool canRetry) {
  Alert alert;
  alert.heading = std::move(heading);
  alert.body = FailureDetail(error);
  if (canRetry && MayPass(error)) {
    // The last two values of a button are destructive and suggested, so "Try Again" is the
    // suggested one.
    alert.buttons = {{kCloseResponse, "Close"}, {kTryAgainResponse, "Try Again", false, true}};
    alert.defaultResponse = kTryAgainResponse;
  } else {
    alert.buttons = {{kCloseResponse, "Close"}};
    alert.defaultResponse = kCloseResponse;
  }
  alert.closeResponse = kCloseResponse;
  return alert;
}

AlertHandle ShowFailure(Gtk::Window* parent, std::string heading, const platform::Error& error,
                        std::function<void()> retry) {
  // An empty `retry` converts to false and so leaves "Close" alone.
  Alert alert = FailureAlert(std::move(heading), error, static_cast<bool>(retry));
  return ShowAlert(parent, std::move(alert), [retry = std::move(retry)](std::string_view response, Gtk::Window*) {
    if (response == kTryAgainResponse && retry) retry();
  });
}

bool OpenInDefaultApplication(Gtk::Window* parent, const std::string& uri, const std::string& what) {
  // GLib wants this null beforehand. The message is copied into `text` before g_clear_error frees
  // it.
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
  std::string text = error ? error->message : "no application is registered for it";
  g_clear_error(&error);
  // Nothing to retry: the dialog goes once it is answered.
  (void)ShowFailure(parent, "No application can open " + what + ".", platform::Error(text + " (" + uri + ")"));
  return false;
}

}  // namespace app::widgets
