// The body of the web module (see web_module.h).
#include "app/web/web_module.h"

namespace app::web {
WebKitPage* NewWebKitPage(WebKitPageOptions options);
}

extern "C" __attribute__((visibility("default"))) app::web::WebKitPage* orvane_make_web_page(
    app::web::WebKitPageOptions* options) {
  return app::web::NewWebKitPage(std::move(*options));
}
