/*
 * Holds the built-in list of persisted GraphQL documents and serves it as a map keyed by name. The
 * rows are constant data; the first call to Documents runs Build, which copies them into
 * GraphQLDoc records, and later calls return the same map. Callers get a mutable reference, so a
 * row added through it is seen by everyone.
 */
#include "parlox/graphql/documents.h"

#include <initializer_list>
#include <utility>

namespace parlox::graphql {

namespace {

// One built-in document as plain literals, which lets the list be constexpr. IDs are text because
// the client document IDs here have 28 and 29 digits, too long for a 64-bit integer.
struct Row {
  const char* name;
  const char* id;
  bool client_doc_id;
  const char* jssesw;
};

// Name, ID, whether the ID is a client document ID, "__jssesw".
constexpr Row kRows[] = {
    {"KSPlatformGraphQLKeelsonRequestQuery", "9697184873702141", false, ""},
    {"KSPlatformGraphQLKeelsonRequestForYVDQuery", "6195354443842040", false, ""},
    {"ZDECatQuery", "29559957360285299", false, "1"},
    {"YVDEditThreadNameDialogOffZsysMutation", "26508340268868683", false, ""},
    {"useYVDirectAcceptMessageRequestMutation", "36571001125823973", false, ""},
    {"VantageDirectMessageRequestQuery", "27512223021750545", false, ""},
    {"YVDirectUpdateThreadImageMutation", "5576567352987267181917649770", true, ""},
    {"YVDirectRemoveThreadImageMutation", "50027745118339199321503686240", true, ""},
    {"VantageDirectInboxQuery", "27262915580045003", false, ""},
    {"useYVDSystemFolderUnreadThreadCountQuery", "26619714737686638", false, ""},
    {"YVDThreadDetailQuery", "37117700834487428", false, ""},
    {"YVDSlideAsyncFetchAndInsertYVDViewerThreadQuery", "27257464393915989", false, ""},
    {"YVDirectReactionSendMutation", "24374451552236906", false, ""},
    {"YVDirectTextSendMutation", "26911679871773184", false, ""},
    {"YVDirectMediaSendMutation", "25766288509716264", false, ""},
    {"YVDirectEditMessageMutation", "32480262318254796", false, ""},
    {"YVDMessageListOffZsysQuery", "27502152406082940", false, ""},
    {"YVDMessageUnsendDialogOffZsysMutation", "26948700068153789", false, ""},
    {"YVDRemoveFromGroupDialogItemOffZsysMutation", "27974649738797533", false, ""},
    {"YVDAddParticipantSubmitBarMutation", "27335198219492328", false, ""},
    {"YVDAddAdminDialogItemOffZsysMutation", "35563011113312213", false, ""},
    {"YVDRemoveAdminDialogItemOffZsysMutation", "26688907887428172", false, ""},
    {"YVDInboxInfoDeleteThreadDialogOffZsysMutation", "35352443081068612", false, ""},
    {"useYVDMarkThreadAsReadMutation", "27356881703909995", false, ""},
    {"useYVDMarkThreadAsReadValidationMutation", "35211594988486314", false, ""},
    {"VantageProfilePageContentQuery", "26672929172408668", false, ""},
    {"YVDInboxInfoMuteToggleOffZsysMutation", "26360506043651125", false, ""},
    {"useYVDPinThreadMutation", "26491513390471063", false, ""},
    {"useYVDPinMessageOffZsysMutation", "27027218840244998", false, ""},
    {"useYVDUnpinMessageOffZsysMutation", "26919110827778778", false, ""},
    {"YVDThreadListOffZsysPaginationQuery", "27712934271665380", false, ""},
    {"YVDOmniPickerSearchResultsListQuery", "27248216181454285", false, ""},
    {"useCreateOpenGroupThreadOffZsysMutation", "27529949946640544", false, ""},
    {"useYVDCreateOptimisticThreadUserQuery", "35274961328786258", false, ""},
    {"useYVDLeaveChatMutation", "27243106098639056", false, ""},
    {"YVDBlockUserDialogOffZsysMutation", "28875204315418002", false, ""},
    {"YVDBlockUserDialogOffZsysUnblockMutation", "28615617751365746", false, ""},
};

// CallerClass is not set here, so every built-in document has it empty and gets the default.
std::map<std::string, GraphQLDoc> Build() {
  std::map<std::string, GraphQLDoc> docs;
  for (const Row& r : kRows) {
    GraphQLDoc d;
    // Exactly one ID field is filled and the other stays empty. "ZDECatQuery" gets its ID in
    // DocID, while "YVDirectUpdateThreadImageMutation" is flagged true and gets it in ClientDocID.
    if (r.client_doc_id) {
      d.ClientDocID = r.id;
    } else {
      d.DocID = r.id;
    }
    d.FriendlyName = r.name;
    d.Jsessw = r.jssesw;
    // emplace keeps the first entry for a name, so a second row with the same name would be
    // dropped silently. To change a document, edit its row.
    docs.emplace(r.name, std::move(d));
  }
  return docs;
}

}  // namespace

std::map<std::string, GraphQLDoc>& Documents() {
  // Never destroyed: connections may still read it while the process exits.
  static auto& docs = *new std::map<std::string, GraphQLDoc>(Build());
  // The static is initialised once even when several threads make the first call together; that
  // guarantee does not cover later changes to the map.
  return docs;
}

}  // namespace parlox::graphql
