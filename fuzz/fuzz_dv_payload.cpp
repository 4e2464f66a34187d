// Decodes the input as the decrypted plaintext of a version 3 message (the
// transport envelope and the chain below it), then, as the core does for
// consumer content, the media records of a media message. Seeds:
// fuzz/seeds/fuzz_dv_payload (the envelopes of the decoding tests, and media
// messages of each kind).
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "kolvanic/internals.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bastionutil = kolvanic::proto::bastionutil;
  auto event = kolvanic::decodeBastion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event || !event->Message) return 0;
  const auto* consumer =
      std::get_if<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>>(&*event->Message);
  if (!consumer) return 0;
  const auto& content = (*consumer)->payload().content();
  switch (content.content_case()) {
    case OXConsumerApplication::ConsumerApplication_Content::kImageMessage:
      (void)bastionutil::Decode(content.imagemessage());
      break;
    case OXConsumerApplication::ConsumerApplication_Content::kVideoMessage:
      (void)bastionutil::Decode(content.videomessage());
      break;
    case OXConsumerApplication::ConsumerApplication_Content::kAudioMessage:
      (void)bastionutil::Decode(content.audiomessage());
      break;
    case OXConsumerApplication::ConsumerApplication_Content::kDocumentMessage:
      (void)bastionutil::Decode(content.documentmessage());
      break;
    case OXConsumerApplication::ConsumerApplication_Content::kStickerMessage:
      (void)bastionutil::Decode(content.stickermessage());
      break;
    default:
      break;
  }
  return 0;
}
