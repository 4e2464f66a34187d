/*
 * Checks how a ModuleParser turns messages pages into client state, with fake fetches in place of
 * a network. A Harness owns the configs, client, table, fake script files and log sink; its Load
 * builds a parser over them, runs one page through it and leaves the results there for the test to
 * read. Client and parser share one Configs object, so a user record read during the walk also
 * decides whether the client counts as logged in, and with it whether script files are searched.
 * Settings such as logged_in and scripts must be in place before Load.
 */
#include "parlox/httpclient/moduleparser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "parlox/cookies/cookies.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/errors.h"
#include "parlox/keelson/keelson.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "testkit/testdata.h"

namespace parlox::httpclient {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::string text = testkit::ReadTestData(name);
  // EXPECT and not ASSERT, as the function returns a value: a missing file marks the test as
  // failed, but the caller still goes on with the empty text.
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The initial table: one list, "Things", of rows with one text column.
struct ThingRow {
  std::string Text;
};
constexpr keelson::FieldDescriptor kThingFields[] = {keelson::Field<&ThingRow::Text>("Text", 0)};
constexpr keelson::RowType kThingRow = keelson::MakeRowType<ThingRow>("ThingRow", kThingFields);

struct InitialTable : keelson::Table {
  std::vector<std::shared_ptr<ThingRow>> Things;
  // The returned reference leads to the member itself, so decoded rows land in Things, where the
  // tests read them after the load. Any other list name gets a default ListRef.
  keelson::ListRef FindList(std::string_view name) override {
    if (name == "Things") return keelson::MakeListRef(Things, kThingRow);
    return {};
  }
};

class PageClient : public Owner {
 public:
  PageClient(types::Platform p, const Configs* configs) : platform_(p), configs_(configs), cookies_(p) {}
  cookies::Cookies* GetCookies() override { return &cookies_; }
  std::string GetEndpoint(std::string_view) override { return ""; }
  platform::log::Logger GetLogger() override { return platform::log::Logger::Discard(); }
  types::Platform GetPlatform() override { return platform_; }
  // Read afresh from the shared configs on each call, so the answer can change while a page is
  // walked. Any account ID other than "0" counts as logged in, even one that no record has set
  // yet; the flag below overrides this.
  bool IsAuthenticated() override {
    return logged_in && configs_->BrowserConfigTable.CurrentUserInitialData.AccountID != "0";
  }

  // Cleared by tests that are not about the version search.
  bool logged_in = true;

 private:
  types::Platform platform_;
  const Configs* configs_;
  cookies::Cookies cookies_;
};

// One page load against fake fetches: the page text and script files by URL.
struct Harness {
  // The client gets the address of configs at once, and NewConfigs in turn takes the client, so
  // configs is filled in the body, once both exist. That assigns into the same object and leaves
  // the client's pointer valid.
  explicit Harness(types::Platform platform = types::Duduvuzi) : client(platform, &configs) {
    endpoints::Hosts hosts;
    hosts.DuduvuziDomain = "dv.test";
    endpoints::Configure(hosts);
    configs = NewConfigs(&client);
  }
  // The host table is shared by the whole process and is cleared here for the next test. Where
  // harnesses overlap, destroying one clears the hosts for the others too, so finish the loads
  // before the first goes out of scope.
  ~Harness() { endpoints::Configure(endpoints::Hosts{}); }

  // Each call makes a new parser. It holds references to the client, configs and table, so what it
  // reads outlives it. The fake page fetch gives the same text for whatever URL is asked; the URL
  // still matters to the parser, which treats login pages differently.
  platform::Status Load(std::string page, const std::string& url = "https://www.dv.test/messages") {
    auto sink = log_sink;
    ModuleParser parser(
        platform::log::Logger(sink, platform::log::Level::kTrace), client, configs,
        [page](const platform::Context&, const std::string&) -> platform::Result<std::string> { return page; },
        [this](const platform::Context&, const std::string& u, size_t) -> platform::Result<std::string> {
          // Recorded before the lookup, so requests that fail or run over the size limit are
          // listed too. An empty list therefore proves that no script was even asked for.
          fetched.push_back(u);
          // Stands for a fetcher that stops at the limit. The size argument is otherwise ignored,
          // so an overlong entry in scripts comes back whole, which is the other behaviour
          // ScriptFetchFunc permits.
          if (too_large.contains(u)) return platform::Fail(platform::http::ErrBodyTooLarge);
          auto it = scripts.find(u);
          if (it == scripts.end()) return platform::Fail("no such file");
          return it->second;
        },
        with_table ? &table : nullptr);
    return parser.Load(platform::Background(), url);
  }
  std::string Log() const {
    std::string all;
    // Lines are joined without a separator, so the result suits a substring search but not
    // counting or comparing lines.
    for (const auto& l : log_sink->Lines()) all += l;
    return all;
  }

  // A harness whose page walk is all that matters: no version search.
  static std::unique_ptr<Harness> WalkOnly() {
    // Built on the heap because the client keeps a pointer to the configs inside the same harness,
    // and so the harness must stay at one address.
    auto h = std::make_unique<Harness>();
    // Makes IsAuthenticated false whatever the account ID, so a page without a schema version can
    // still load successfully.
    h->client.logged_in = false;
    return h;
  }

  Configs configs;
  PageClient client;
  InitialTable table;
  bool with_table = true;
  std::map<std::string, std::string> scripts;
  // Script URLs whose fetch stops at the size limit.
  std::set<std::string> too_large;
  std::vector<std::string> fetched;
  std::shared_ptr<platform::log::MemorySink> log_sink = std::make_shared<platform::log::MemorySink>();
};

// A page whose one script hands `value` to the server-side JS handler.
std::string SSJSPage(std::string_view value) {
  // The value is spliced in as raw JSON, as the one element of the handler's argument list:
  // "[1,2]" gives "handle",null,[[1,2]]. Strings therefore need their own quotes, as in the "text"
  // case further down.
  return R"(<html><body><script type="application/json">{"require":[["ScheduledServerJS","handle",null,[)" +
         std::string(value) + "]]]}</script></body></html>";
}

// A page with the user record (so the version search runs) and `scripts`.
std::string PageWith(std::string_view scripts) {
  // Account ID "7" is not "0", so the client stays logged in. The page itself gives no schema
  // version, which leaves the search through the added tags as the one way to find it.
  return std::string(R"(<html><head><script>{"require":[["ScheduledServerJS","handle",null,[{"__bbox":{"define":[["CurrentUserInitialData",{"ACCOUNT_ID":"7"},[],270]]}}]]]}</script>)") +
         std::string(scripts) + "</head></html>";
}

TEST(ModuleParserTest, FullPage) {
  Harness h;
  ASSERT_TRUE(h.Load(ReadTestdata("messages_page.html"))) ;
  const Configs& c = h.configs;
  EXPECT_EQ(c.RoutingNamespace, "dv_web");
  EXPECT_EQ(c.Jazoest, "25461");
  EXPECT_EQ(c.OrbitReq, "15");
  EXPECT_EQ(c.BrowserConfigTable.LSD.Token, "lsd-token");
  EXPECT_EQ(c.BrowserConfigTable.CurrentUserInitialData.AccountID, "100004");
  EXPECT_EQ(c.BrowserConfigTable.CurrentUserInitialData.Name, "Ada Lovelace");
  EXPECT_EQ(c.BrowserConfigTable.DGWWebConfig.AppID, "2220391788200892");
  EXPECT_EQ(c.BrowserConfigTable.MqttWebDeviceID.ClientID, "device-1");
  // Every positive ID in page order, configuration fields or not.
  EXPECT_EQ(c.RawDyn, (std::vector<int64_t>{323, 77, 270, 5, 1}));
  // csrUpgrade first, then the resources with "c" non-zero while phdOn is off.
  EXPECT_EQ(c.RawCSR, (std::vector<int64_t>{5, 9, 11, 12}));
  EXPECT_EQ(c.VersionID, 8123456789012345);
  // The page supplies the version itself, so the search is not started although the session is
  // logged in.
  EXPECT_TRUE(h.fetched.empty());
  // Fatal on a mismatch, because the next lines index into the list.
  ASSERT_EQ(h.table.Things.size(), 2u);
  EXPECT_EQ(h.table.Things[0]->Text, "first");
  EXPECT_EQ(h.table.Things[1]->Text, "second");
  // A script that cannot be parsed is logged and passed over; the load above succeeded in spite of
  // it.
  EXPECT_NE(h.Log().find("Failed to parse script tag into bbox"), std::string::npos);

  // Without a table the prefetched result is skipped and the rest is the same.
  Harness no_table;
  no_table.with_table = false;
  ASSERT_TRUE(no_table.Load(ReadTestdata("messages_page.html")));
  EXPECT_TRUE(no_table.table.Things.empty());
  // The version must not depend on the table: it is still picked up when the prefetched rows have
  // nowhere to go.
  EXPECT_EQ(no_table.configs.VersionID, 8123456789012345);
}

TEST(ModuleParserTest, ModuleBitmapsFromThePage) {
  auto walk = Harness::WalkOnly();
  Harness& h = *walk;
  ASSERT_TRUE(h.Load(SSJSPage(R"([["A",{},[],1],["B",{},[],2],["C",{},[],4],["D",{},[],2]])") +
                     R"(<script>{"require":[["Bootloader","handlePayload",null,[{"csrUpgrade":":3"}]]]}</script>)",
                     "https://www.dv.test/login/"));
  // Setup builds the bitmaps from the raw lists, so it has to follow the load. The page gives the
  // module IDs 1, 2, 4 and 2 again, which also sends a duplicate through the encoding, and the
  // resource bit 3.
  h.configs.Setup(false);
  EXPECT_EQ(h.configs.Bitmap.CompressedStr, "lw");
  EXPECT_EQ(h.configs.CSRBitmap.CompressedStr, "e");

  auto walk_none = Harness::WalkOnly();
  Harness& none = *walk_none;
  // ID 0 is not positive, so it does not enter RawDyn and there is nothing to encode.
  ASSERT_TRUE(none.Load(SSJSPage(R"([["A",{},[],0]])"), "https://www.dv.test/login/"));
  none.configs.Setup(false);
  EXPECT_EQ(none.configs.Bitmap.CompressedStr, "");
}

TEST(ModuleParserTest, ZeroUserIDMeansTheLoginIsLost) {
  const std::string page = R"(<html><script>{"USER_ID":"0"}</script></html>)";
  struct Case {
    types::Platform platform;
    const char* url;
    bool lost;
  };
  // The first two rows load the messages page. The third has "messages" in its query but a login
  // path, so a plain search of the URL for that word would get it wrong. The last has the same URL
  // as the first and differs by platform alone.
  const Case cases[] = {
      {types::Duduvuzi, "https://www.dv.test/messages", true},
      {types::ZedadoradLite, "https://www.dv.test/messages", true},
      {types::Duduvuzi, "https://www.dv.test/login/?next=messages", false},
      {types::Yelvo, "https://www.dv.test/messages", false},
  };
  for (const auto& c : cases) {
    Harness h(c.platform);
    auto st = h.Load(page, c.url);
    // The error is read only after a failed load. A load that fails for another reason, such as a
    // missing version, does not count as a lost login.
    bool lost = !st && platform::Is(st.error(), ErrAccessTokenInvalid);
    EXPECT_EQ(lost, c.lost) << c.platform.String() << " " << c.url;
    if (c.lost) {
      // The error matches ErrAccessTokenInvalid for callers that test the kind, while its text is
      // that of the more exact ErrZeroUserID.
      EXPECT_EQ(st.error().Text(), ErrZeroUserID.Text());
    }
  }
}

// The tokens are looked for in the query of "u". Here it has just __a, and their absence leaves
// the fields unset without failing the load.
TEST(ModuleParserTest, EqmcWithoutTokens) {
  auto walk = Harness::WalkOnly();
  Harness& h = *walk;
  ASSERT_TRUE(h.Load(R"(<script id="__eqmc">{"u":"/ajax/qm/?__a=1"}</script>)", "https://www.dv.test/login"));
  EXPECT_EQ(h.configs.Jazoest, "");
  EXPECT_EQ(h.configs.OrbitReq, "");
}

TEST(ModuleParserTest, RequireLazyScripts) {
  auto walk = Harness::WalkOnly();
  Harness& h = *walk;
  ASSERT_TRUE(h.Load(ReadTestdata("require_lazy_page.html"), "https://www.dv.test/login"));
  EXPECT_EQ(h.configs.BrowserConfigTable.LSD.Token, "from-serverjs");
  EXPECT_EQ(h.configs.BrowserConfigTable.DTSGInitData.Token, "dtsg-token");
  // The short page pipe is not read.
  EXPECT_EQ(h.configs.BrowserConfigTable.SiteData.SpinR, 0);
  // Modules reached through requireLazy add their IDs to RawDyn just as those in plain JSON
  // scripts do.
  EXPECT_EQ(h.configs.RawDyn, (std::vector<int64_t>{41, 42}));

  // A page pipe of full size with bare object keys.
  std::string padding(5000, 'x');
  // After the object come another argument and a nested requireLazy call, so the parser has to cut
  // the object out of running code and cope with its unquoted keys. The SiteData entry should give
  // SpinR 77 and module ID 43.
  std::string pipe = R"(<script>requireLazy(["__pagePipe"],function(p){pagePipe.onPageletArrive({jsmods:{define:[["X",[],{},[["SiteData",{"__spin_r":77},[],43]]]]}, pad:")" +
                     padding + R"("},false);requireLazy(["a"],function(){});});</script>)";
  auto walk_pipe = Harness::WalkOnly();
  Harness& long_pipe = *walk_pipe;
  ASSERT_TRUE(long_pipe.Load(pipe, "https://www.dv.test/login"));
  EXPECT_EQ(long_pipe.configs.BrowserConfigTable.SiteData.SpinR, 77);
  EXPECT_EQ(long_pipe.configs.RawDyn, (std::vector<int64_t>{43}));
}

TEST(ModuleParserTest, VersionFromScriptFiles) {
  Harness h;
  // A file that is fetched but holds no version is no error; the search moves on to the next one.
  h.scripts["https://static.dv.test/rsrc/first.js"] = "__d(\"Other\",[],(function(){}),null);";
  h.scripts["https://static.dv.test/rsrc/with-version.js"] = ReadTestdata("version_bundle.js");
  ASSERT_TRUE(h.Load(ReadTestdata("crawl_page.html")));
  EXPECT_EQ(h.configs.VersionID, 9001234567);
  // Off-host and relative links are never fetched; the search stops at the version.
  EXPECT_EQ(h.fetched, (std::vector<std::string>{"https://static.dv.test/rsrc/first.js",
                                                 "https://static.dv.test/rsrc/with-version.js"}));
  // Shows that the version came from the fallback, after the page walk had ended without one.
  EXPECT_NE(h.Log().find("Version ID not found in index page"), std::string::npos);
}

TEST(ModuleParserTest, VersionSearchOutcomes) {
  // Script elements are searched after the links.
  Harness from_src;
  from_src.scripts["https://www.dv.test/s.js"] = ReadTestdata("version_bundle.js");
  // The first script has a good host but uses http, so it must be skipped. It has no entry in
  // scripts: asking for it would both show up in fetched and fail the load.
  ASSERT_TRUE(from_src.Load(PageWith(R"(<script src="http://www.dv.test/plain.js"></script><script src="https://www.dv.test/s.js"></script>)")));
  EXPECT_EQ(from_src.configs.VersionID, 9001234567);
  EXPECT_EQ(from_src.fetched, std::vector<std::string>{"https://www.dv.test/s.js"});

  // The service's script CDN is searched too; user information never passes.
  Harness from_cdn;
  from_cdn.scripts["https://static.xx.dvcdn.net/rsrc/v.js"] = ReadTestdata("version_bundle.js");
  // In the first link static.dv.test is just user information before the "@". The real host is
  // evil.dvcdn.net.test, which contains the CDN's name without ending in it, so neither a prefix
  // nor a substring check of the URL would be enough.
  ASSERT_TRUE(from_cdn.Load(PageWith(R"(<link as="script" href="https://static.dv.test@evil.dvcdn.net.test/x.js">)"
                                     R"(<link as="script" href="https://static.xx.dvcdn.net/rsrc/v.js">)")));
  EXPECT_EQ(from_cdn.configs.VersionID, 9001234567);
  EXPECT_EQ(from_cdn.fetched, std::vector<std::string>{"https://static.xx.dvcdn.net/rsrc/v.js"});

  Harness nothing;
  // The file is fetched without trouble but has no version. Running out of files is an error for a
  // logged-in session.
  nothing.scripts["https://www.dv.test/s.js"] = "no version here";
  auto st = nothing.Load(PageWith(R"(<script src="https://www.dv.test/s.js"></script>)"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "version ID not found");

  Harness failing;
  // No entry exists for this URL, so the fake fetch fails. Unlike an oversized file, such a
  // failure ends the load, and the error carries both the URL and the cause.
  st = failing.Load(PageWith(R"(<link as="script" href="https://www.dv.test/missing.js">)"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parlox-moduleparser: failed to crawl js file https://www.dv.test/missing.js (no such file)");

  Harness oversized;
  // The limit is 16 << 20 = 16777216 bytes; the body opens with 16777217 spaces and has a real
  // version after them. The fake hands it over whole, so the parser must check the length itself.
  // With its one file skipped, the search ends without a version.
  oversized.scripts["https://www.dv.test/big.js"] = std::string(kMaxScriptFileBytes + 1, ' ') + ReadTestdata("version_bundle.js");
  st = oversized.Load(PageWith(R"(<link as="script" href="https://www.dv.test/big.js">)"));
  ASSERT_FALSE(st);
  EXPECT_EQ(oversized.configs.VersionID, 0);

  // A fetch that stopped at the limit skips the file; the search goes on.
  Harness cut_off;
  cut_off.too_large.insert("https://www.dv.test/big.js");
  cut_off.scripts["https://www.dv.test/s.js"] = ReadTestdata("version_bundle.js");
  ASSERT_TRUE(cut_off.Load(PageWith(R"(<link as="script" href="https://www.dv.test/big.js">)"
                                    R"(<link as="script" href="https://www.dv.test/s.js">)")));
  EXPECT_EQ(cut_off.configs.VersionID, 9001234567);
  EXPECT_NE(cut_off.Log().find("Skipping oversized script file"), std::string::npos);

  // Logged out (account ID "0") or on Yelvo, nothing is searched.
  Harness logged_out;
  // The "0" arrives with the page, so the login check has to come after the walk. The script has
  // no entry in scripts, and a search would therefore fail the load as well.
  ASSERT_TRUE(logged_out.Load(SSJSPage(R"({"__bbox":{"define":[["CurrentUserInitialData",{"ACCOUNT_ID":"0"},[],270]]}})") +
                              R"(<script src="https://www.dv.test/s.js"></script>)"));
  EXPECT_TRUE(logged_out.fetched.empty());
  Harness yelvo(types::Yelvo);
  // Account ID "7" counts as logged in here, so it is the platform alone that rules out the
  // search.
  ASSERT_TRUE(yelvo.Load(PageWith(R"(<script src="https://www.dv.test/s.js"></script>)")));
  EXPECT_TRUE(yelvo.fetched.empty());
}

TEST(ModuleParserTest, MalformedModulesFailTheLoad) {
  struct Case {
    std::string page;
    const char* error;  // empty: the load succeeds
  };
  // Known modules with broken contents fail the load, while unfamiliar shapes are passed over. For
  // example, [1,2] fails but ["a","b"] loads, and so do an object without "__bbox", an unknown
  // Orbit command such as "refresh" and a script that is plain code. Types are strict as well: the
  // config ID "323" in quotes is refused where 323 is accepted.
  const Case cases[] = {
      {R"(<script>{"require":[["Bootloader","handlePayload"]]}</script>)", "module Bootloader has less than 3 data elements"},
      {R"(<script>{"require":[["Bootloader","other",null,[]]]}</script>)", R"(unexpected Bootloader command "other")"},
      {R"(<script>{"require":[["ScheduledServerJS","run",null,[]]]}</script>)", R"(unexpected SSJS command "run")"},
      {R"(<script>{"require":[["ScheduledServerJS","handle",null,{}]]}</script>)", "failed to unmarshal ssjs list: "},
      {R"(<script>{"require":[["Bootloader","handlePayload",null,[{"csrUpgrade":":1,x"}]]]}</script>)",
       R"(failed to handle bootloader payload: parlox-moduleparser: failed to parse csrbit: parsing "x": invalid syntax)"},
      {SSJSPage(R"([["LSD",{"token":"t"},[],"323"]])"), "error handling ssjs default define: failed to parse config id from config data LSD: "},
      {SSJSPage(R"([["LSD",{"token":5},[],323]])"), "error handling ssjs default define: failed to parse config data LSD: "},
      {SSJSPage("[[1,2,3]]"), "failed to unmarshal ssjs data into default_define module entries: failed to unmarshal ssjs entry name: "},
      {SSJSPage("[1,2]"), "failed to unmarshal ssjs data into default_define module entries: "},
      {SSJSPage(R"(["a","b"])"), ""},
      {SSJSPage(R"("text")"), "failed to unmarshal ssjs data into bbox container: "},
      {SSJSPage(R"({"other":1})"), ""},
      {SSJSPage(R"({"__bbox":{"require":[["OrbitPlatformRootClient","init",[],[1,2,3]]]}})"),
       "error handling ssjs require: inner array from OrbitPlatformRootClient init has less than 5 elements"},
      {SSJSPage(R"({"__bbox":{"require":[["OrbitPlatformRootClient","init",[],[1,2,3,4,[{"preloaderID":5}]]]]}})"),
       "error handling ssjs require: failed to parse graphql preload requests from OrbitPlatformRootClient: "},
      {SSJSPage(R"({"__bbox":{"require":[["OrbitPlatformRootClient","init",[],[1,2,3,4,[{"preloaderID":"adp_KSPlatformGraphQLKeelsonRequest1","variables":{"requestPayload":"{\"version\":\"x\"}"}}]]]]}})"),
       "error handling ssjs require: failed to parse graphql keelson preload request payload: "},
      {SSJSPage(R"({"__bbox":{"require":[["OrbitPlatformRootClient","refresh",[],[]],["OrbitPlatformRootClient","initialize",[],[{}]],["OrbitPlatformRootClient",[]]]}})"), ""},
      {SSJSPage(R"({"__bbox":{"require":[["OrbitPlatformRootClient",1,[],[]]]}})"),
       "error handling ssjs require: failed to parse orbit type from OrbitPlatformRootClient: "},
      {SSJSPage(R"({"__bbox":{"require":[["ConduitPrefetchedStreamCache","get",[],["only-id"]]]}})"),
       "error handling ssjs require: ConduitPrefetchedStreamCache array has less than 2 elements"},
      {SSJSPage(R"({"__bbox":{"require":[["ConduitPrefetchedStreamCache","get",[],["adp_KSPlatformGraphQLKeelsonRequestQueryConduitPreloader_1",{"__bbox":{"complete":true,"result":{"data":{"viewer":{"keelson_web_request":{"payload":"not json"}}}}}}]]]}})"),
       "error handling ssjs require: parlox-moduleparser: failed to marshal lsPayloadStr into KeelsonData: "},
      {SSJSPage(R"({"__bbox":{"require":[["ConduitPrefetchedStreamCache","get",[],["adp_KSPlatformGraphQLKeelsonRequestForYVDQueryConduitPreloader_1",{"__bbox":{"result":{"data":[]}}}]]]}})"),
       "error handling ssjs require: parlox-moduleparser: failed to parse KeelsonQLRequest data from html (YELVO): "},
      {R"(<script>requireLazy("broken</script>)", "parlox-moduleparser: failed to get module names from requireLazy module ("},
      {R"(<script>requireLazy(["ServerJS"],function(S){S.run({});});</script>)",
       "parlox-moduleparser: failed to unmarshal handleData[0] into struct *ModuleData ("},
      {R"(<script>requireLazy(["ServerJS"],function(S){S.handle({"define":[["D",[],{},"text"]]});requireLazy([],function(){});});</script>)",
       "parlox-moduleparser: failed to handle serverjs module (failed to unmarshal ssjs data into bbox container: "},
      {R"(<script>requireLazy(["bootstrapWebSession"],function(){});</script><script>if (a) { b(); }</script>)", ""},
      {R"(<script id="envjson">{"routing_namespace":5}</script>)", "failed to handle raw JSON: failed to parse data from types.EnvJSON: "},
      {R"(<script id="__eqmc">{"u":"/ajax/?a=%zz"}</script>)", "failed to handle raw JSON: failed to parse ajax url data from types.Eqmc: "},
      {R"(<script id="__eqmc">{"u":"/x", "w":"str"}</script>)", "failed to handle raw JSON: failed to parse data from types.Eqmc: "},
  };
  // Nesting far beyond any page is refused as JSON, never decoded.
  Case deep{SSJSPage(R"({"__bbox":{"define":[["VantageViewer",{"data":{"business_address_json":)" + std::string(3000, '[') +
                     std::string(3000, ']') + "}},[],5]]}}"),
            ""};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Has 3000 nested arrays. The script is refused but the load goes on, so it joins the rows that
  // expect success.
  all.push_back(deep);
  for (const auto& c : all) {
    // A new harness for each row keeps one page's state out of the next. Without the version
    // search, a row that expects success needs no version in its page.
    auto walk = Harness::WalkOnly();
    auto st = walk->Load(c.page, "https://www.dv.test/login");
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.page << "\n" << (st ? "" : st.error().Text());
    } else {
      // Fatal, so that the error is not read from a load that succeeded; it also ends the loop,
      // leaving later rows unchecked.
      ASSERT_FALSE(st) << c.page;
      // A substring match: many rows end at the colon, which leaves the wording of the underlying
      // cause open.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.page << "\n" << st.error().Text();
    }
  }
}

TEST(ModuleParserTest, BootloaderResourceSelection) {
  // csrUpgrade ":5,0,9" gives 5 and 9, dropping the zero. Of the resources, "z" is left out for
  // its "c" of 0 and "e" has no bits to give. With phdOn off, "a" and "b" add 11 and 12; with it
  // on, "a" with "c" 1 drops out and just 12 is added.
  const std::string payload = R"([{"rsrcMap":{"a":{"c":1,"p":":11"},"b":{"c":2,"p":":12"},"z":{"c":0,"p":":13"},"e":{"c":1,"p":""}},"csrUpgrade":":5,0,9"}])";
  for (bool phd_on : {false, true}) {
    Harness h;
    // Null fetchers and a null table will do, because this step is called directly and needs none
    // of them.
    ModuleParser parser(platform::log::Logger::Discard(), h.client, h.configs, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parser.HandleBootloaderPayload(payload, types::BootLoaderConfig{phd_on}));
    EXPECT_EQ(h.configs.RawCSR, phd_on ? (std::vector<int64_t>{5, 9, 12}) : (std::vector<int64_t>{5, 9, 11, 12}));
  }
}

TEST(ModuleParserTest, Helpers) {
  // Both markers are optional, as "PlainName" shows. The last row doubles each: both "adp_" go,
  // and the cut falls at the first "ConduitPreloader_", which leaves "X".
  const std::pair<const char*, const char*> names[] = {
      {"adp_KSPlatformGraphQLKeelsonRequestQueryConduitPreloader_123", "KSPlatformGraphQLKeelsonRequestQuery"},
      {"adp_KSPlatformGraphQLKeelsonRequestForYVDQueryConduitPreloader_1", "KSPlatformGraphQLKeelsonRequestForYVDQuery"},
      {"PlainName", "PlainName"},
      {"adp_adp_XConduitPreloader_ConduitPreloader_", "X"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(parseGraphMethodName(in), want);

  // Empty text is valid and gives an empty list, and negative numbers are kept. The last row is
  // the largest signed 32-bit value, which is the upper limit even though the results are int64_t.
  const std::pair<const char*, std::vector<int64_t>> bits[] = {
      {":12,0,7", {12, 7}}, {"", {}}, {":-3", {-3}}, {":2147483647", {2147483647}}};
  for (const auto& [in, want] : bits) {
    auto got = parseCSRBit(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A colon with nothing after it and a trailing comma each leave an empty number, which is an
  // error, unlike wholly empty text. 2147483648 is one past the limit and is refused, not wrapped
  // or clamped.
  for (const char* bad : {":", ":1,", ":2147483648", ":a"}) EXPECT_FALSE(parseCSRBit(bad)) << bad;
}

}  // namespace
}  // namespace parlox::httpclient
