// The one way a failed action is told: an alert whose heading is the action's
// own sentence ("The chat couldn't be opened.") and whose body says what went
// wrong, by the kind of the failure (bridge::FailureKind): an answer that
// could not be read, no answer in time, no connection, the core's own
// refusal, or a failure of the app's own. The technical text never becomes
// the heading. A failure that may pass (no answer, no connection) offers
// "Try Again" when the caller can repeat the action. A link or file the
// desktop has no application for is told the same way. Main thread.
#pragma once

#include <functional>
#include <string>

#include "app/widgets/alert.h"
#include "platform/base/error.h"

namespace Gtk {
class Window;
}

namespace app::widgets {

// The response ids of a failure alert's buttons.
inline constexpr char kTryAgainResponse[] = "retry";
inline constexpr char kCloseResponse[] = "close";

// What the body of a failure alert says about `error`.
std::string FailureDetail(const platform::Error& error);

// The alert for `error` under `heading`: "Close", and "Try Again" after it
// when `canRetry` and the failure may pass.
Alert FailureAlert(std::string heading, const platform::Error& error, bool canRetry);

// Shows it modal on `parent` (may be null); "Try Again" runs `retry` while
// the handle is kept (a handle that goes takes `retry` along).
AlertHandle ShowFailure(Gtk::Window* parent, std::string heading, const platform::Error& error,
                        std::function<void()> retry = {});

// Opens `uri` in the desktop's default application for it. When there is
// none, or it cannot be started, an alert "No application can open <what>."
// with GIO's text shows modal on `parent` (may be null); false then.
// `what` names the thing: "this link", or a file's name in quotes.
bool OpenInDefaultApplication(Gtk::Window* parent, const std::string& uri, const std::string& what);

}  // namespace app::widgets
