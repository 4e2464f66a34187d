// The app's page scripts (app/web/scripts/*.js), built into the web module.
#pragma once

#include <string_view>

namespace app::web {

// The text of the built-in script `name` (its file name without ".js"); empty when there is none.
std::string_view BuiltInScript(std::string_view name);

}  // namespace app::web
