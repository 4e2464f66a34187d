// The local files of a list model of GFile, as file choosers and drops give
// it. The items are read through the C interface: glibmm cannot wrap a
// GLocalFile as an object (only as the GFile interface), so casting the
// list's C++ objects would drop every local file. Main thread.
#pragma once

#include <filesystem>
#include <vector>

typedef struct _GListModel GListModel;

namespace platform::ui {

// The paths of the list's files that have one (other items are skipped), in order.
std::vector<std::filesystem::path> LocalPathsOf(GListModel* files);

}  // namespace platform::ui
