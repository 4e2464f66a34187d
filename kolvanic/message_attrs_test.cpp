/*
 * Checks the classifiers and the marshalling against messages written in protobuf text form. One
 * table runs each sample through five functions at once, so a row also pins down how their answers
 * relate, such as a list that has a media type but no button type. The second test parses the
 * marshalled bytes back and compares fields, and covers how the kind of destination server changes
 * the result.
 */
#include "kolvanic/message_attrs.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace kolvanic {
namespace {

// EXPECT_TRUE is used since ASSERT macros need a function returning void. A sample that fails to
// parse is therefore reported with its text, and the caller goes on with whatever message came
// out.
OXE2E::Message Parse(const std::string& text) {
  OXE2E::Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Feeds each row to the type, media type, button type, button attribute and edit functions, and
// expects an empty string or map where a function has nothing to say.
TEST(MessageAttrs, ClassifiersByMessage) {
  // The fields are filled by position in the rows below, so a new field or a changed order has to
  // be carried through the whole table.
  struct Row {
    const char* name;
    std::string message;  // in text form
    std::string type, mediaType, buttonType;
    binary::AttrMap buttonAttrs;
    std::string edit;
  };
  // Stands for "no button attributes" in the rows; getButtonAttributes returns such an empty map
  // for all but a list without a template.
  const binary::AttrMap none;
  // Several rows guard the order of checks. With a key and type EPHEMERAL_SETTING, the protocol
  // message ends the edit lookup with "", though the empty reaction beside it would alone give
  // "7". A REVOKE without a key falls through to the pin and gives "2". Other rows guard presence
  // against content: a title set to "" is still "url", and a protocol message with a key but no
  // type counts as a revoke, "8" when fromMe is false.
  const std::vector<Row> rows = {
      {"plain text", R"(conversation: "hi")", "text", "", "", none, ""},
      {"extended text without title", R"(extendedTextMessage { text: "a" })", "text", "", "", none, ""},
      {"extended text with title", R"(extendedTextMessage { text: "a" title: "" })", "media", "url", "", none, ""},
      {"image", R"(imageMessage {})", "media", "image", "", none, ""},
      {"voice note", R"(audioMessage { PTT: true })", "media", "ptt", "", none, ""},
      {"audio", R"(audioMessage { PTT: false })", "media", "audio", "", none, ""},
      {"view-once gif", R"(viewOnceMessage { message { videoMessage { gifPlayback: true } } })", "media", "gif", "",
       none, ""},
      {"video inside two wrappers",
       R"(ephemeralMessage { message { viewOnceMessageV2 { message { videoMessage {} } } } })", "media", "video", "",
       none, ""},
      {"first wrapper wins",
       R"(viewOnceMessage { message { stickerMessage {} } } documentWithCaptionMessage { message { documentMessage {} } })",
       "media", "sticker", "", none, ""},
      {"document with caption", R"(documentWithCaptionMessage { message { documentMessage {} } })", "media",
       "document", "", none, ""},
      {"lottie sticker", R"(lottieStickerMessage { message { stickerMessage {} } })", "media", "sticker", "", none, ""},
      {"contact", R"(contactMessage {})", "media", "vcard", "", none, ""},
      {"contacts", R"(contactsArrayMessage {})", "media", "contact_array", "", none, ""},
      {"order", R"(orderMessage {})", "media", "order", "", none, ""},
      {"product", R"(productMessage {})", "media", "product", "", none, ""},
      {"reaction", R"(reactionMessage { text: "+" })", "reaction", "", "", none, ""},
      {"removal of a reaction", R"(reactionMessage { text: "" })", "reaction", "", "", none, "7"},
      {"encrypted reaction", R"(encReactionMessage {})", "reaction", "", "", none, ""},
      {"poll creation", R"(pollCreationMessage {})", "poll", "", "", none, ""},
      {"poll vote", R"(pollUpdateMessage {})", "poll", "", "", none, ""},
      {"revoke of an own message", R"(protocolMessage { key { fromMe: true } type: REVOKE })", "text", "", "", none,
       "7"},
      {"revoke of another's message", R"(protocolMessage { key { fromMe: false } })", "text", "", "", none, "8"},
      {"edit", R"(protocolMessage { key {} type: MESSAGE_EDIT editedMessage { conversation: "b" } })", "text", "", "",
       none, "1"},
      {"edit without the new message", R"(protocolMessage { key {} type: MESSAGE_EDIT })", "text", "", "", none, ""},
      {"protocol message of another type", R"(protocolMessage { key {} type: EPHEMERAL_SETTING })", "text", "", "",
       none, ""},
      {"protocol message without key", R"(protocolMessage { type: REVOKE } pinInChatMessage {})", "text", "", "", none,
       "2"},
      {"protocol message decides before a reaction", R"(protocolMessage { key {} type: EPHEMERAL_SETTING }
         reactionMessage {})", "reaction", "", "", none, ""},
      {"edited wrapper", R"(editedMessage { message { protocolMessage { key { fromMe: true } } } })", "text", "", "",
       none, "7"},
      {"undo keep for all by me", R"(keepInChatMessage { key { fromMe: true } keepType: UNDO_KEEP_FOR_ALL })", "text",
       "", "", none, "7"},
      {"undo keep for all by another", R"(keepInChatMessage { key { fromMe: false } keepType: UNDO_KEEP_FOR_ALL })",
       "text", "", "", none, ""},
      {"keep for all", R"(keepInChatMessage { key { fromMe: true } keepType: KEEP_FOR_ALL })", "text", "", "", none,
       ""},
      {"pin", R"(pinInChatMessage {})", "text", "", "", none, "2"},
      {"list", R"(listMessage { listType: SINGLE_SELECT })", "media", "list", "list",
       {{"v", std::string("2")}, {"type", std::string("single_select")}}, ""},
      {"product list in a view-once", R"(viewOnceMessage { message { listMessage { listType: PRODUCT_LIST } } })",
       "media", "list", "list", {{"v", std::string("2")}, {"type", std::string("product_list")}}, ""},
      {"list in a template", R"(listMessage {} templateMessage {})", "media", "list", "list", none, ""},
      {"list behind a wrapper buttons skip", R"(documentWithCaptionMessage { message { listMessage {} } })", "media",
       "list", "", none, ""},
      {"list response", R"(listResponseMessage {})", "media", "list_response", "list_response", none, ""},
      {"buttons", R"(buttonsMessage {})", "text", "", "buttons", none, ""},
      {"buttons response", R"(buttonsResponseMessage {})", "media", "buttons_response", "buttons_response", none, ""},
      {"interactive response", R"(interactiveResponseMessage {})", "media", "native_flow_response",
       "interactive_response", none, ""},
  };
  for (const auto& r : rows) {
    // Adds the row's name to failure output, since the expectations below share their line numbers
    // across all rows.
    SCOPED_TRACE(r.name);
    const OXE2E::Message m = Parse(r.message);
    EXPECT_EQ(getTypeFromMessage(m), r.type);
    EXPECT_EQ(getMediaTypeFromMessage(m), r.mediaType);
    EXPECT_EQ(getButtonTypeFromMessage(m), r.buttonType);
    // Compares whole maps, so an extra attribute fails as well as a missing or wrong one.
    EXPECT_EQ(getButtonAttributes(m), r.buttonAttrs);
    EXPECT_EQ(getEditAttribute(m), r.edit);
  }
}

// Goes from a direct chat to one without context info, then to group and newsletter, and last to a
// newsletter send with no message at all.
TEST(MessageAttrs, MarshalGivesACopyForOwnDevicesButForGroupsAndChannels) {
  // The secret is there to show that context info reaches the outer level of the device-sent copy.
  const OXE2E::Message m = Parse(R"(conversation: "hi" messageContextInfo { messageSecret: "s" })");
  const types::JID user{"5551", 0, 0, 0, std::string(types::DefaultUserServer)};
  auto direct = marshalMessage(user, &m);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(direct.has_value());
  OXE2E::Message plain, copy;
  ASSERT_TRUE(plain.ParseFromString(direct->plaintext));
  EXPECT_EQ(plain.conversation(), "hi");
  ASSERT_TRUE(copy.ParseFromString(direct->deviceSentPlaintext));
  EXPECT_EQ(copy.devicesentmessage().destinationjid(), user.String());
  // The nested message must serialise to the same bytes as the plain one, which shows that
  // wrapping neither drops nor adds a field.
  EXPECT_EQ(copy.devicesentmessage().message().SerializeAsString(), direct->plaintext);
  EXPECT_EQ(copy.messagecontextinfo().messagesecret(), "s");
  // The content belongs only inside deviceSentMessage; at the outer level just the context info is
  // repeated.
  EXPECT_FALSE(copy.has_conversation());

  const OXE2E::Message noContext = Parse(R"(conversation: "hi")");
  auto bare = marshalMessage(user, &noContext);
  ASSERT_TRUE(bare.has_value());
  // ParseFromString clears the message first, so the context info of the earlier parse cannot
  // linger in the reused copy.
  ASSERT_TRUE(copy.ParseFromString(bare->deviceSentPlaintext));
  // Absent context info must stay absent, not turn into an empty but present submessage.
  EXPECT_FALSE(copy.has_messagecontextinfo());

  for (const auto server : {types::GroupServer, types::NewsletterServer}) {
    auto out = marshalMessage(types::JID{"1", 0, 0, 0, std::string(server)}, &m);
    ASSERT_TRUE(out.has_value());
    // The destination affects only the copy, so the plaintext equals that of the direct chat.
    EXPECT_EQ(out->plaintext, direct->plaintext);
    EXPECT_EQ(out->deviceSentPlaintext, "");
  }
  // A channel send without a message (an admin's revoke) has no plaintext.
  auto nothing = marshalMessage(types::JID{"1", 0, 0, 0, std::string(types::NewsletterServer)}, nullptr);
  // Success with two empty strings, as opposed to an error, is the expected answer for a null
  // message to a newsletter.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->plaintext, "");
  EXPECT_EQ(nothing->deviceSentPlaintext, "");
}

}  // namespace
}  // namespace kolvanic
