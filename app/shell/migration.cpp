/*
 * Takes over data stored under earlier identifiers by renaming items into free destinations and
 * copying missing defaults keys. migrateLegacyData moves the shared data folder, then calls
 * migrateFromBundle for the earlier identifiers in list order, so the first source found claims a
 * destination. The moves are attempted on every such call; only the defaults copy is guarded by a
 * marker.
 */
#include "app/shell/migration.h"

#include <set>
#include <system_error>

#include "platform/base/private_files.h"

namespace app::shell {

namespace fs = std::filesystem;

namespace {
bool Exists(const fs::path& p) {
  std::error_code ec;
  // Examines a link itself, not its target, so a dangling symlink at a destination still counts as
  // occupied.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}
}  // namespace

std::vector<std::string> EarlierIdentifiers(std::string_view current) {
  std::vector<std::string> ids = {"hu.zem.qv.Orvane", "com.tamberlo.Orvane", "com.tamberlo.Quorvel"};
  // Swaps the last six characters, the length of "Orvane": "hu.sollberk.Orvane" gives
  // "hu.sollberk.Quorvel".
  if (current.size() >= 6) ids.push_back(std::string(current.substr(0, current.size() - 6)) + "Quorvel");
  return ids;
}

std::string MigrationMarker(std::string_view earlier) {
  if (earlier.ends_with(".Quorvel")) return "MigratedFromQuorvel";
  return "MigratedFrom " + std::string(earlier);
}

void moveItemIfMissing(const fs::path& from, const fs::path& to) {
  if (!Exists(from) || Exists(to)) return;
  if (!platform::MakePrivateDirs(to.parent_path())) return;  // best effort: the old item stays where it was
  std::error_code ec;
  fs::rename(from, to, ec);
}

void migrateLegacyData(const MigrationOptions& o) {
  if (o.identifier.empty() || !o.identifier.ends_with(".Orvane")) return;
  moveItemIfMissing(o.applicationSupport / "Quorvel", o.accountsBase);
  // Seeded with the current identifier, so a build never migrates from itself; repeats in the list
  // are skipped too.
  std::set<std::string> seen{o.identifier};
  for (const auto& earlier : EarlierIdentifiers(o.identifier)) {
    if (seen.insert(earlier).second) migrateFromBundle(o, earlier);
  }
}

void migrateFromBundle(const MigrationOptions& o, std::string_view earlier) {
  const std::string old(earlier);
  const std::string& cur = o.identifier;
  moveItemIfMissing(o.library / "WebKit" / old, o.library / "WebKit" / cur);
  moveItemIfMissing(o.library / "HTTPStorages" / old, o.library / "HTTPStorages" / cur);
  moveItemIfMissing(o.library / "HTTPStorages" / (old + ".binarycookies"),
                    o.library / "HTTPStorages" / (cur + ".binarycookies"));

  const std::string marker = MigrationMarker(earlier);
  if (o.defaults->Bool(marker) == true) return;
  if (auto domain = platform::defaults::Defaults::OpenExisting(platform::defaults::Defaults::FileFor(o.configDir, old))) {
    o.defaults->FillMissingFrom(*domain);
  }
  // Set even when no earlier domain was found, so one that appears later is not copied.
  o.defaults->SetBool(marker, true);
}

}  // namespace app::shell
