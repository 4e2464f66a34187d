/*
 * Checks the JSON forms, text parsing and error texts of the types in parlox::types, mostly with
 * tables of inputs and expected results. Records are read through platform::json::Unmarshal and
 * written back through Marshal, so the tests fix key names, key order and the omission of empty
 * values as well as the C++ members. Several tests reuse one object across steps on purpose: what
 * an earlier step left in it is part of what the next step checks.
 */
#include <gtest/gtest.h>

#include "parlox/types/errors.h"
#include "parlox/types/page.h"
#include "parlox/types/page_config.h"
#include "parlox/types/platform.h"
#include "parlox/types/strconv.h"
#include "parlox/types/stringorint.h"
#include "parlox/types/user.h"
#include "platform/json/json.h"

namespace parlox::types {
namespace {

// Covers each platform value plus 0 and 7, the neighbours just outside the valid range, so that a
// predicate or name that leaks past either end shows up.
TEST(PlatformTest, NamesPredicatesAndJSON) {
  struct Case {
    Platform p;
    const char* name;
    bool yelvo, via_duduvuzi, lite, via_zedadorad, zedadorad;
  };
  const Case cases[] = {
      {PlatformUnset, "", false, false, false, false, false},
      {Yelvo, "yelvo", true, false, false, false, false},
      {Duduvuzi, "duduvuzi", false, true, false, false, true},
      {Zedadorad, "zedadorad", false, false, false, true, true},
      {ZedadoradLite, "zedadorad-lite", false, false, true, true, true},
      {ZedadoradLiteAndroid, "zedadorad-lite-android", false, false, true, true, true},
      {DuduvuziTor, "duduvuzi-tor", false, true, false, false, true},
      {Platform(7), "", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Value());
    EXPECT_EQ(c.p.String(), c.name);
    EXPECT_EQ(c.p.MarshalJSON(), std::string("\"") + c.name + "\"");
    EXPECT_EQ(c.p.IsValid(), c.p.Value() >= 1 && c.p.Value() <= 6);
    EXPECT_EQ(c.p.IsYelvo(), c.yelvo);
    EXPECT_EQ(c.p.IsViaDuduvuzi(), c.via_duduvuzi);
    EXPECT_EQ(c.p.IsZedadoradLite(), c.lite);
    EXPECT_EQ(c.p.IsViaZedadorad(), c.via_zedadorad);
    EXPECT_EQ(c.p.IsZedadorad(), c.zedadorad);
    // Values outside the range are written as "", which reads back as PlatformUnset; 7 would come
    // back as 0, so only valid values can make the round trip.
    if (c.p.IsValid()) {
      Platform back(0);
      back.UnmarshalJSON(c.p.MarshalJSON());
      EXPECT_EQ(back, c.p);
    }
  }
}

// The digits on the wire are not the numbers of Value(). Digit 4 reads as DuduvuziTor, whose value
// is 6, while 5 and 6 read as the two lite platforms, whose values are 4 and 5. Names must match
// exactly, including case and spaces.
TEST(PlatformTest, UnmarshalDigitsAndOddInputs) {
  const std::pair<const char*, Platform> cases[] = {
      {"1", Yelvo},          {"2", Duduvuzi},      {"3", Zedadorad},         {"4", DuduvuziTor},
      {"5", ZedadoradLite},  {"6", ZedadoradLiteAndroid}, {"7", PlatformUnset}, {"0", PlatformUnset},
      {"\"Duduvuzi\"", PlatformUnset}, {"\" yelvo\"", PlatformUnset}, {"null", PlatformUnset},
      {"\"duduvuzi-tor\"", DuduvuziTor}, {"12", PlatformUnset},
  };
  for (const auto& [raw, want] : cases) {
    // Starts from a set platform, so the cases that expect PlatformUnset prove that odd input
    // overwrites the old value and does not merely leave it alone.
    Platform p = Duduvuzi;
    p.UnmarshalJSON(raw);
    EXPECT_EQ(p, want) << raw;
  }
  // Inside a record the same rules apply and never fail.
  struct Holder {
    Platform P;
    static auto JsonFields() { return std::tuple{platform::json::Field("p", &Holder::P)}; }
  };
  Holder h;
  ASSERT_TRUE(platform::json::Unmarshal(R"({"p":4})", h));
  EXPECT_EQ(h.P, DuduvuziTor);
  // The holder still has DuduvuziTor from the step before; a wrongly cased name succeeds as a read
  // and resets the member.
  ASSERT_TRUE(platform::json::Unmarshal(R"({"p":"Yelvo"})", h));
  EXPECT_EQ(h.P, PlatformUnset);
  // Writing uses the name, not the number: a bare 4 for ZedadoradLite would read back as
  // DuduvuziTor.
  EXPECT_EQ(*platform::json::Marshal(Holder{ZedadoradLite}), R"({"p":"zedadorad-lite"})");
}

// On a range failure the parsed value is the nearest limit of the type, and on a syntax failure it
// is 0. The status therefore has to be looked at before the value is used.
TEST(StrconvTest, ParseInt) {
  using ParseStatus = platform::IntParse;
  struct Case {
    const char* in;
    int64_t value;
    ParseStatus status;
  };
  const Case cases[] = {
      {"42", 42, ParseStatus::kOk},
      {"+7", 7, ParseStatus::kOk},
      {"-9223372036854775808", INT64_MIN, ParseStatus::kOk},
      {"9223372036854775807", INT64_MAX, ParseStatus::kOk},
      {"99999999999999999999", INT64_MAX, ParseStatus::kRange},
      {"-99999999999999999999", INT64_MIN, ParseStatus::kRange},
      {"abc", 0, ParseStatus::kSyntax},
      {"", 0, ParseStatus::kSyntax},
      {"-", 0, ParseStatus::kSyntax},
      {"1 ", 0, ParseStatus::kSyntax},
      // Not a decimal integer, whatever its digits: syntax decides before range.
      {"99999999999999999999x", 0, ParseStatus::kSyntax},
      {"-99999999999999999999 ", 0, ParseStatus::kSyntax},
  };
  for (const auto& c : cases) {
    platform::ParsedInt p = platform::ParseDecimalInt(c.in);
    EXPECT_EQ(p.value, c.value) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, whereas -2^31 is the lowest
  // value that still fits.
  EXPECT_EQ(platform::ParseDecimalInt("2147483648", 32).status, ParseStatus::kRange);
  EXPECT_EQ(platform::ParseDecimalInt("-2147483648", 32).value, INT32_MIN);
  // ParseDecimal passes on only the failure text, so the clamped value of a range failure does not
  // reach its caller.
  EXPECT_EQ(ParseDecimal("99999999999999999999x").error().Text(),
            R"(strconv.ParseInt: parsing "99999999999999999999x": invalid syntax)");
  EXPECT_EQ(ParseDecimal("-99999999999999999999").error().Text(),
            R"(strconv.ParseInt: parsing "-99999999999999999999": value out of range)");
}

// An empty id and a malformed one such as "x1" both give 0, so a caller of GetDVID cannot tell the
// two apart.
TEST(UserInfoTest, Records) {
  CurrentUserInitialData cu;
  EXPECT_EQ(cu.GetDVID(), 0);
  EXPECT_EQ(cu.GetAvatarURL(), "");
  cu.AccountID = "100012345";
  cu.Name = "Ada";
  EXPECT_EQ(cu.GetDVID(), 100012345);
  EXPECT_EQ(cu.GetName(), "Ada");
  cu.AccountID = "x1";
  EXPECT_EQ(cu.GetDVID(), 0);

  VantageViewer vv;
  vv.Data.ProfilePicURL = "plain";
  EXPECT_EQ(vv.GetAvatarURL(), "plain");
  // The plain URL stays set, which shows that the HD one wins by preference and not because it is
  // the only one.
  vv.Data.ProfilePicURLHd = "hd";
  EXPECT_EQ(vv.GetAvatarURL(), "hd");
  vv.Data.Dvid = "77";
  vv.Data.FullName = "Bo";
  EXPECT_EQ(vv.GetDVID(), 77);
  EXPECT_EQ(vv.GetName(), "Bo");
}

// Reading accepts a key in another case (is_teamrooms_user) and skips an unknown one. Writing uses
// the declared spelling and the order of JsonFields, which is why NAME comes after
// IS_TEAMROOMS_USER although the input had no such order.
TEST(UserInfoTest, CurrentUserJSONOmitsEmptyKeys) {
  CurrentUserInitialData cu;
  ASSERT_TRUE(platform::json::Unmarshal(
      R"({"ACCOUNT_ID":"5","NAME":"N","IS_YELVO_USER":1,"UNKNOWN":[1],"is_teamrooms_user":true})", cu));
  EXPECT_EQ(cu.AccountID, "5");
  EXPECT_EQ(cu.IsYelvoUser, 1);
  EXPECT_TRUE(cu.IsTeamroomsUser);
  EXPECT_EQ(*platform::json::Marshal(cu),
            R"({"ACCOUNT_ID":"5","IS_TEAMROOMS_USER":true,"NAME":"N","IS_YELVO_USER":1})");
  // The id is a string member, and a JSON number is refused rather than converted.
  EXPECT_FALSE(platform::json::Unmarshal(R"({"ACCOUNT_ID":5})", cu));
}

// The query is percent-decoded, so 2%2B1 becomes 2+1, and the first of two jazoest keys wins. A
// URL without a query succeeds with empty members. A bad escape, a semicolon in the query, a colon
// with no scheme before it and a control character each fail the whole parse.
TEST(EqmcTest, ParseAjaxURLData) {
  struct Case {
    const char* url;
    AjaxQueryParams want;
    bool ok;
  };
  const Case cases[] = {
      {"/ajax/qm/?__a=1&__user=42&__orbit_req=15&jazoest=2%2B1&jazoest=9", {"1", "42", "15", "2+1"}, true},
      {"https://www.example.test/ajax/?__a=1#frag", {"1", "", "", ""}, true},
      {"/ajax/qm/", {"", "", "", ""}, true},
      {"/ajax/?a=%zz", {}, false},
      {"/ajax/?a=1;b=2", {}, false},
      {":nope", {}, false},
      {"/ajax/\x01?__a=1", {}, false},
  };
  for (const auto& c : cases) {
    Eqmc e;
    e.AjaxURL = c.url;
    auto got = e.ParseAjaxURLData();
    // Must stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(got->A, c.want.A) << c.url;
    EXPECT_EQ(got->User, c.want.User) << c.url;
    EXPECT_EQ(got->OrbitReq, c.want.OrbitReq) << c.url;
    EXPECT_EQ(got->Jazoest, c.want.Jazoest) << c.url;
  }
}

// With a summary or a description present the text is built from those two, joined by " - ", even
// when one is empty; the message is used only when both are empty. The last step still holds
// "msg", yet the description replaces it.
TEST(ServiceErrorTest, GraphQLErrorTexts) {
  GraphQLError e;
  e.Message = "msg";
  e.Path = {"a", "b"};
  e.Summary = "sum";
  EXPECT_EQ(e.Error(), "graphql error at a.b: sum - ");
  e.Summary = "";
  EXPECT_EQ(e.Error(), "graphql error at a.b: msg");
  e.Path.clear();
  e.Description = "desc";
  EXPECT_EQ(e.Error(), "graphql error at :  - desc");
  EXPECT_EQ(e.HumanError(), "desc");
}

// ErrorResponse::Is compares error codes through any wrapping layers here, not texts or object
// identity. An upload response with the same code therefore matches an ErrorResponse, in both
// directions.
TEST(ServiceErrorTest, ErrorResponseIsAndWrap) {
  ErrorResponse r;
  ASSERT_TRUE(platform::json::Unmarshal(
      R"({"error":1357004,"errorDescription":"try again","errors":[{"message":"m1","path":["x"]},null,{"message":"m2"}]})",
      r));
  EXPECT_EQ(r.Error(), "1357004: try again");

  platform::Error wrapped = platform::Wrapf(platform::Wrapf(r.AsError(), "outer: %w"), "more: %w");
  ErrorResponse same;
  same.ErrorCode = 1357004;
  ErrorResponse other;
  other.ErrorCode = 1;
  EXPECT_TRUE(same.Is(wrapped));
  EXPECT_FALSE(other.Is(wrapped));
  // The text is the same as that of the response, but a plain error carries no code to compare.
  EXPECT_FALSE(same.Is(platform::Error("1357004: try again")));

  CourierUploadResponse upload;
  upload.ErrorCode = 1357004;
  EXPECT_TRUE(upload.Is(wrapped));
  EXPECT_TRUE(same.Is(upload.AsError()));

  auto joined = r.WrapGQLErrors();
  ASSERT_TRUE(joined.has_value());
  // The null element between m1 and m2 adds neither a line to the text nor an entry to the list.
  // An error without a path leaves the gap after "at".
  EXPECT_EQ(joined->Text(), "graphql error at x: m1\ngraphql error at : m2");
  auto* all = platform::As<GraphQLErrors>(platform::Wrapf(*joined, "w: %w"));
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->Errors.size(), 2u);
  EXPECT_EQ(all->Errors[1].Message, "m2");

  // With no errors in the list the result is empty, so callers can test for it before returning an
  // error.
  EXPECT_FALSE(ErrorResponse{}.WrapGQLErrors().has_value());
}

TEST(ServiceErrorTest, CourierUploadResponseJSON) {
  CourierUploadResponse r;
  ASSERT_TRUE(platform::json::Unmarshal(
      R"({"__ar":1,"payload":{"uploadID":"u1","metadata":{"0":{"image_id":"123","filename":"a.png"}}},"lid":"L"})",
      r));
  EXPECT_EQ(r.Ar, 1);
  ASSERT_TRUE(r.Payload.has_value());
  // uploadID keeps its JSON text, quotes included, which lets the write below give back the same
  // form it was read in.
  EXPECT_EQ(r.Payload->UploadID.text, R"("u1")");
  EXPECT_EQ(r.Lid, "L");
  EXPECT_EQ(*platform::json::Marshal(r), R"({"__ar":1,"payload":{"uploadID":"u1","metadata":{"0":{"image_id":"123","filename":"a.png"}}},"lid":"L"})");
}

// The write cases sit on both sides of 2^53 - 1: that value is still a bare number, and the next
// one, 2^53, is quoted. The negative side mirrors this.
TEST(StringOrIntTest, ReadAndWrite) {
  struct Case {
    int64_t v;
    const char* json;
  };
  const Case writes[] = {
      {9007199254740991, "9007199254740991"},
      {9007199254740992, "\"9007199254740992\""},
      {-9007199254740991, "-9007199254740991"},
      {-9007199254740992, "\"-9007199254740992\""},
      {0, "0"},
  };
  for (const auto& c : writes) EXPECT_EQ(StringOrInt{c.v}.MarshalJSON(), c.json);

  // Reading is wider than writing: 2^53 is accepted as a bare number as well, although MarshalJSON
  // would quote it.
  const std::pair<const char*, int64_t> reads[] = {
      {"\"9007199254740992\"", 9007199254740992}, {"9007199254740992", 9007199254740992}, {"\"-5\"", -5}};
  for (const auto& [raw, want] : reads) {
    StringOrInt s;
    ASSERT_TRUE(s.UnmarshalJSON(raw)) << raw;
    EXPECT_EQ(s.Value, want);
  }
  // Twenty nines are well-formed digits but exceed 64 bits, so the quoted form fails on range as
  // well as on syntax.
  for (const char* bad : {"\"12a\"", "1.5", "true", "\"99999999999999999999\""}) {
    StringOrInt s;
    EXPECT_FALSE(s.UnmarshalJSON(bad)) << bad;
  }
  FileMetadata m;
  ASSERT_TRUE(platform::json::Unmarshal(R"({"file_id":"18014398509481984","video_id":7})", m));
  EXPECT_EQ(m.FileID.Value, 18014398509481984);
  EXPECT_EQ(m.VideoID.Value, 7);
  // 18014398509481984 is 2^54 and goes out quoted, while 7 stays a number: the form follows the
  // size of the value.
  EXPECT_EQ(*platform::json::Marshal(m), R"({"file_id":"18014398509481984","video_id":7})");
}

// DecodeDefine reports two things: its return value says whether decoding worked, and matched says
// whether the name is known. An unknown name is a success with matched set to false, so both need
// checking.
TEST(PageConfigTest, DecodeDefineByExactName) {
  SchedulerJSDefineConfig c;
  bool matched = false;
  ASSERT_TRUE(c.DecodeDefine("LSD", R"({"token":"tok"})", matched));
  EXPECT_TRUE(matched);
  EXPECT_EQ(c.LSD.Token, "tok");

  // matched is still true from the call before, so this also proves that an unknown name clears
  // it.
  ASSERT_TRUE(c.DecodeDefine("lsd", R"({"token":"other"})", matched));
  EXPECT_FALSE(matched);
  EXPECT_EQ(c.LSD.Token, "tok");

  ASSERT_TRUE(c.DecodeDefine("ZedadoradWebInitData",
                             R"({"appId":123,"cryptoAuthToken":{"encrypted_serialized_cat":"cat","expiration_time_in_seconds":9}})",
                             matched));
  EXPECT_EQ(c.ZedadoradWebInitData.AppID, 123);
  EXPECT_EQ(c.ZedadoradWebInitData.CryptoAuthToken.EncryptedSerializedCat, "cat");

  // A define that nothing reads still has to be an object of the right form.
  ASSERT_TRUE(c.DecodeDefine("ServerNonce", R"({"ServerNonce":"abc"})", matched));
  EXPECT_TRUE(matched);

  // Keys absent from a later value keep what the member held.
  ASSERT_TRUE(c.DecodeDefine("SiteData", R"({"__spin_r":5,"pr":1.5,"hsi":"h"})", matched));
  ASSERT_TRUE(c.DecodeDefine("SiteData", R"({"__spin_t":6})", matched));
  EXPECT_EQ(c.SiteData.SpinR, 5);
  EXPECT_EQ(c.SiteData.SpinT, 6);
  EXPECT_EQ(c.SiteData.Pr, 1.5);

  // A quoted number does not fit a numeric member, nor does a bare number fit a string one; the
  // decode fails although the define's name is known.
  EXPECT_FALSE(c.DecodeDefine("SiteData", R"({"__spin_r":"5"})", matched));
  EXPECT_FALSE(c.DecodeDefine("VantageViewer", R"({"id":5})", matched));
}

}  // namespace
}  // namespace parlox::types
