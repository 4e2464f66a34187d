// Attachments of messages, with their call, place and poll records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"

namespace app::model {

// Equality compares options and their voters in order, so the same votes listed differently make
// two polls unequal.
struct Poll {
  struct Option {
    std::string id;
    std::string text;
    int64_t voteCount = 0;
    int64_t percent = 0;  // 0 to 100
    // Three states: none is left out of the JSON, while false is written as false.
    std::optional<bool> voted;
    std::vector<Participant> voters;

    bool operator==(const Option&) const = default;
    // The names are the exact JSON keys. A default in the struct does not make a key optional: an
    // option without "voteCount" fails to read although the member starts at 0.
    static auto ModelFields() {
      return std::tuple{Field("id", &Option::id),           Field("text", &Option::text),
                        Field("voteCount", &Option::voteCount), Field("percent", &Option::percent),
                        Field("voted", &Option::voted),     Field("voters", &Option::voters)};
    }
  };

  std::string id;
  std::optional<std::string> question;
  // The key is required, but an empty array is accepted.
  std::vector<Option> options;
  std::optional<int64_t> moreCount;
  std::optional<std::string> buttonTitle;
  std::optional<bool> isComplete;

  bool operator==(const Poll&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("id", &Poll::id),           Field("question", &Poll::question),
                      Field("options", &Poll::options), Field("moreCount", &Poll::moreCount),
                      Field("buttonTitle", &Poll::buttonTitle), Field("isComplete", &Poll::isComplete)};
  }
};

// A choice the person adds while voting.
struct NewPollOption {
  std::string text;
  // Reading needs this key too; the default serves only options built in code.
  bool voted = false;

  bool operator==(const NewPollOption&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("text", &NewPollOption::text), Field("voted", &NewPollOption::voted)};
  }
};

// Nothing here ties `kind` to `call`, `poll` or `location`: a record of kind poll can be read with
// no poll in it. Test the optional before using it.
struct Attachment {
  // The values index both EnumTexts below and the table in Label. A new case needs an entry at the
  // same position in both, or later kinds get the wrong text.
  enum class Kind { image, gif, video, audio, sticker, file, link, call, poll, location };

  struct Location {
    // Whole numbers are accepted when reading a double, so 52 works as well as 52.0.
    double latitude = 0;
    double longitude = 0;
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<bool> live;

    bool operator==(const Location&) const = default;
    static auto ModelFields() {
      return std::tuple{Field("latitude", &Location::latitude), Field("longitude", &Location::longitude),
                        Field("name", &Location::name), Field("address", &Location::address),
                        Field("live", &Location::live)};
    }
  };

  struct Call {
    // Same order as the texts of EnumTexts<Attachment::Call::Outcome>.
    enum class Outcome { started, ended, missed };
    bool isVideo = false;
    Outcome outcome = Outcome::started;
    std::optional<int64_t> duration;  // seconds
    std::optional<std::string> durationText;

    bool operator==(const Call&) const = default;
    static auto ModelFields() {
      return std::tuple{Field("isVideo", &Call::isVideo), Field("outcome", &Call::outcome),
                        Field("duration", &Call::duration), Field("durationText", &Call::durationText)};
    }
  };

  std::string id;
  Kind kind = Kind::image;
  std::optional<std::string> url;
  std::optional<std::string> previewURL;
  std::optional<std::string> localPath;
  // Width and height are independent optionals, so one can be present without the other.
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> filename;
  std::optional<std::string> mimeType;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> source;
  std::optional<Call> call;
  std::optional<Poll> poll;
  std::optional<Location> location;

  bool operator==(const Attachment&) const = default;
  // Only "id" and "kind" are required: {"id":"a","kind":"gif"} reads, and the other thirteen
  // fields stay none. A member missing from this tuple would still count in operator== but would
  // be skipped by reading, writing and hashing.
  static auto ModelFields() {
    using A = Attachment;
    return std::tuple{Field("id", &A::id),           Field("kind", &A::kind),         Field("url", &A::url),
                      Field("previewURL", &A::previewURL), Field("localPath", &A::localPath),
                      Field("width", &A::width),     Field("height", &A::height),     Field("filename", &A::filename),
                      Field("mimeType", &A::mimeType), Field("title", &A::title),     Field("subtitle", &A::subtitle),
                      Field("source", &A::source),   Field("call", &A::call),         Field("poll", &A::poll),
                      Field("location", &A::location)};
  }
};

template <>
struct EnumTexts<Attachment::Kind> {
  // The JSON spelling, matched exactly and apart from the display name: Kind::audio has value 3,
  // so it is written as "audio" while Label shows "Voice Message". Any other text fails the read.
  static constexpr std::array<std::string_view, 10> texts{"image", "gif",  "video", "audio", "sticker",
                                                          "file",  "link", "call",  "poll",  "location"};
};
template <>
struct EnumTexts<Attachment::Call::Outcome> {
  // Found by position: Outcome::missed has value 2 and so gives "missed".
  static constexpr std::array<std::string_view, 3> texts{"started", "ended", "missed"};
};

// The text that names an attachment by its kind ("Photo", "Voice Message" ...).
std::string_view Label(Attachment::Kind kind);

}  // namespace app::model
