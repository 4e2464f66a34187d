// The contract between the app's requests and the core: every request the app
// declares names a method of the core's method table, and every parameter key
// the app writes is one the core reads.
#include "app/model/requests.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "core/core.h"
#include "core/core_test_peer.h"
#include "core/params.h"
#include "testkit/temp_dir.h"

namespace app::model {
namespace {

template <class Fields>
std::set<std::string> Names(const Fields& fields) {
  std::set<std::string> names;
  std::apply([&](const auto&... f) { (names.insert(f.name), ...); }, fields);
  return names;
}

TEST(Requests, EveryMethodIsInTheCoresTableWithKeysTheCoreReads) {
  testkit::TempDir dir{"orvane-requests"};
  auto core = core::Core::NewCore(dir.str());
  core::CoreTestPeer peer(*core);
  const std::set<std::string> coreKeys = Names(core::requestParams::JsonFields());
  std::set<std::string_view> methods;
  std::apply(
      [&](const auto&... request) {
        auto check = [&](const auto& r) {
          std::string method(r.method);
          EXPECT_TRUE(methods.insert(r.method).second) << method << " is declared twice";
          bool known = true;
          try {
            (void)peer.method(method);
          } catch (const std::out_of_range&) {
            known = false;
          }
          EXPECT_TRUE(known) << "the core has no method " << method;
          using Params = typename std::decay_t<decltype(r)>::Params;
          for (const auto& key : Names(Params::ModelFields())) {
            EXPECT_TRUE(coreKeys.contains(key)) << method << " sends \"" << key << "\", which the core does not read";
          }
        };
        (check(request), ...);
      },
      requests::kAll);
}

}  // namespace
}  // namespace app::model
