/*
 * Backs the task contract with a JSON value written on demand and a lookup from task names to
 * their decimal labels.
 */
#include "parlox/socket/task.h"

namespace parlox::socket {

AnyJSON AnyJSON::Raw(std::string json) {
  AnyJSON a;
  // The lambda owns the text, so Marshal can be called more than once and returns a copy each
  // time.
  a.marshal_ = [text = std::move(json)]() -> platform::Result<std::string> { return text; };
  return a;
}

platform::Result<std::string> AnyJSON::Marshal() const {
  // Calling an empty std::function would throw, so a default-made value is caught here.
  if (!marshal_) return std::string("null");
  return marshal_();
}

// Keys and labels are views of string literals, which live as long as the program; a view of a
// temporary string would dangle.
const std::unordered_map<std::string_view, std::string_view> TaskLabels = {
    {"UpdatePresence", "3"},
    {"ThreadMarkRead", "21"},
    {"AcceptMessageRequestTask", "66"},
    {"AddParticipantsTask", "23"},
    {"UpdateAdminTask", "25"},
    {"SendReactionTask", "29"},
    {"SearchUserTask", "30"},
    {"SearchUserSecondaryTask", "31"},
    {"RenameThreadTask", "32"},
    {"DeleteMessageTask", "33"},
    {"SetThreadImageTask", "37"},
    {"SendMessageTask", "46"},
    {"ReportAppStateTask", "123"},
    {"CreateGroupTask", "130"},
    {"RemoveParticipantTask", "140"},
    {"DeleteCommunitySubThread", "639"},
    {"FetchAdditionalThreadData", "733"},
    {"MuteThreadTask", "144"},
    {"FetchThreadsTask", "145"},
    {"DeleteThreadTask", "146"},
    {"DeleteMessageMeOnlyTask", "155"},
    {"CreatePollTask", "163"},
    {"UpdatePollTask", "164"},
    {"GetContactsFullTask", "207"},
    {"CreateThreadTask", "209"},
    {"FetchMessagesTask", "228"},
    {"FetchCommunityMemberList", "355"},
    {"CreateOmbrixThreadTask", "388"},
    {"GetContactsTask", "452"},
    {"CommunityThreadHoleDetection", "501"},
    {"FetchReactionsV2UserList", "577"},
    {"SendReactionV2", "604"},
    {"CreateCommunitySubThread", "665"},
    {"EditMessageTask", "742"},
};

// "SendMessageTask" gives "46". An unknown name gives an empty text, and TaskData leaves an empty
// label out of its JSON.
std::string LabelOf(std::string_view name) {
  auto it = TaskLabels.find(name);
  return it == TaskLabels.end() ? std::string() : std::string(it->second);
}

}  // namespace parlox::socket
