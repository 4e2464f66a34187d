// The members sheet's rules as plain values: the order of the rows, the
// count text and the address of a member's profile page. Main thread (the
// collator is shared).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"

namespace app::sheets {

inline constexpr const char* kMembersTitle = "Members";
inline constexpr const char* kMembersYou = "You";
inline constexpr const char* kAddMemberText = "Add member";
inline constexpr const char* kAddMembersTitle = "Add Members";
inline constexpr const char* kAddMembersAction = "Add";
inline constexpr const char* kAddMembersNote = "Search for people to add to this group.";

// The members in row order: names ascending by the locale's collation,
// ignoring case; equal names keep their order; the account (`me`) last.
std::vector<model::Participant> memberOrder(std::vector<model::Participant> members,
                                            const std::optional<std::string>& me);
// "3 people" (also "1 people").
std::string memberCountText(size_t count);

}  // namespace app::sheets
