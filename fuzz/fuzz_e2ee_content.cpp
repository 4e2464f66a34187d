// Reads the input as the decrypted content of an encrypted message the way
// the core stores it: as a consumer message, whose content becomes a row's
// text and attachments (media records decoded inside), and as a bastion
// message, whose shared card's previews give its picture. Seeds:
// fuzz/seeds/fuzz_e2ee_content (the messages of the core's encrypted-message
// tests).
#include <cstdint>

#include "core/e2ee_content.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int length = static_cast<int>(size);
  OXConsumerApplication::ConsumerApplication consumer;
  if (consumer.ParseFromArray(data, length)) {
    core::messageRow row;
    row.ID = "m1";
    row.ThreadID = "t1";
    (void)core::fillConsumerContent(row, consumer.payload().content());
  }
  OXBastionApplication::Bastion bastion;
  if (bastion.ParseFromArray(data, length)) {
    const auto& card = bastion.payload().content().extendedcontentmessage();
    if (auto image = core::xmaPreviewImage(card.previews())) {
      (void)core::mediaInfo(image->integral().transport(), core::kOXImageKeys);
    }
  }
  return 0;
}
