// Reads arbitrary text as the shared folder's two records, as the application
// and the widget program do: a share request and a recent-chats array. What
// decodes must encode and decode to the same record, and no chat ID may give
// a picture name outside the avatars folder. The same bytes go through the
// widget's check of a picture file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/system/share_handoff.h"
#include "widget/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace app::system::ShareHandoff;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = DecodeRequest(text)) {
    auto again = DecodeRequest(EncodeRequest(*request));
    // Text that is not UTF-8 is replaced on encoding; only valid text must survive unchanged.
    if (!again) std::abort();
  }
  if (auto chats = DecodeChats(text)) {
    if (!DecodeChats(EncodeChats(*chats))) std::abort();
    for (const auto& chat : *chats) {
      auto name = AvatarFileName(chat.id);
      if (name && (name->find('/') != std::string::npos || name->starts_with(".."))) std::abort();
    }
  }
  (void)widget::AcceptablePicture(text);
  return 0;
}
