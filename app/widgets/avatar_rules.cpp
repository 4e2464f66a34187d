/*
 * Decides what an avatar shows without drawing anything. planConversationAvatar picks between one
 * face and several, taking its members from orderedMembers, and memberFrames turns the resulting
 * count into squares. The functions keep no state and return copies, so the two halves are linked
 * by the member count alone: 0, 2 or 3.
 */
#include "app/widgets/avatar_rules.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app::widgets {

std::string initials(std::string_view name) {
  std::string out;
  int words = 0;
  size_t i = 0;
  while (i < name.size() && words < 2) {
    while (i < name.size() && name[i] == ' ') ++i;
    // Reached when trailing spaces end the name before a second word was found.
    if (i >= name.size()) break;
    size_t end = name.find(' ', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(i, end - i);
    // Moves on before the checks below, so a skipped word cannot be looked at again.
    i = end;
    // g_utf8_get_char needs valid UTF-8, so the word is validated first; a bad one costs no
    // initial and the search goes on.
    if (!g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) continue;
    gunichar first = g_utf8_get_char(word.data());
    if (!g_unichar_isalpha(first)) continue;
    const char* next = g_utf8_next_char(word.data());
    out.append(word.data(), static_cast<size_t>(next - word.data()));
    ++words;
  }
  if (out.empty()) return "?";
  // Upper-casing can lengthen the text (ß becomes SS), so the result may hold more than two
  // letters.
  gchar* upper = g_utf8_strup(out.data(), static_cast<gssize>(out.size()));
  std::string result(upper);
  g_free(upper);
  return result;
}

std::vector<model::Participant> orderedMembers(const model::Conversation& c,
                                               const std::optional<std::string>& excluding) {
  std::vector<model::Participant> people;
  for (const auto& p : c.participants) {
    if (excluding && p.id == *excluding) continue;
    people.push_back(p);
  }
  auto isSender = [&](const model::Participant& p) { return c.snippetSenderID && p.id == *c.snippetSenderID; };
  auto hasPicture = [](const model::Participant& p) { return p.avatarURL && !p.avatarURL->empty(); };
  // The sender comes first even without a picture. Equal members must compare false both ways, and
  // the stable sort then keeps them in conversation order.
  std::stable_sort(people.begin(), people.end(), [&](const auto& a, const auto& b) {
    if (isSender(a) != isSender(b)) return isSender(a);
    return hasPicture(a) && !hasPicture(b);
  });
  return people;
}

ConversationAvatarPlan planConversationAvatar(const model::Conversation& c,
                                              const std::optional<std::string>& excluding) {
  ConversationAvatarPlan plan;
  if (!c.isGroup || (c.avatarURL && !c.avatarURL->empty())) {
    plan.single = {c.name, c.avatarURL};
    return plan;
  }
  auto people = orderedMembers(c, excluding);
  size_t shown = std::min<size_t>(people.size(), 3);
  // One or two people give 2, three or more give 3. A count of 1 never occurs: a lone member is
  // paired with a face made from the group's name.
  plan.memberCount = people.empty() ? 0 : shown == 3 ? 3 : 2;
  if (people.empty()) {
    plan.single = {c.name, std::nullopt};
    return plan;
  }
  for (int i = 0; i < plan.memberCount; ++i) {
    if (static_cast<size_t>(i) < shown) {
      plan.members.push_back({people[i].name, people[i].avatarURL});
    } else {
      plan.members.push_back({c.name, std::nullopt});  // one member left: the group's initials beside them
    }
  }
  return plan;
}

// Faces sit on a circle round the centre. Three faces in 100 × 100 are 52 wide at distance 24, the
// first at (24, 0). Distance plus half the size is 0.50 d for three and 0.48 d for two, so the
// faces stay within the disc. Other counts give no frames.
std::vector<FaceFrame> memberFrames(int memberCount, double width, double height) {
  double d = std::min(width, height);
  double size, distance;
  std::vector<double> angles;
  if (memberCount == 3) {
    size = 0.52 * d, distance = 0.24 * d, angles = {90, 210, 330};
  } else if (memberCount == 2) {
    size = 0.56 * d, distance = 0.20 * d, angles = {135, -45};
  } else {
    return {};
  }
  std::vector<FaceFrame> frames;
  for (double a : angles) {
    double r = a * std::numbers::pi / 180;
    // Angles are measured with y growing upwards (90 degrees is straight above the centre).
    frames.push_back({width / 2 + distance * std::cos(r) - size / 2, height / 2 - distance * std::sin(r) - size / 2,
                      size});
  }
  return frames;
}

}  // namespace app::widgets
