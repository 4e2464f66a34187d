// Poll options and votes, and the assembly of a poll's state for the app.
#include <algorithm>
#include <set>

#include "core/store.h"
#include "core/store_internal.h"

namespace core {

using namespace storeimpl;

// Merges into an existing row field by field: an empty text or a zero creation time keeps what is
// stored, while the voting time is overwritten even by an older one. Writing ("Yes", 10, 100) and
// then ("", 20, 0) leaves "Yes", 20, 100.
void Store::PutPollOption(const std::string& pollID, const std::string& optionID, const std::string& text,
                          int64_t votingTS, int64_t creationTS) {
  auto lock = db_->Lock();
  Write(*db_,
        "INSERT INTO poll_options (poll_id, option_id, text, voting_ts, creation_ts) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(poll_id, option_id) DO UPDATE SET "
        "text = CASE WHEN excluded.text <> '' THEN excluded.text ELSE poll_options.text END, "
        "voting_ts = excluded.voting_ts, "
        "creation_ts = CASE WHEN excluded.creation_ts <> 0 THEN excluded.creation_ts "
        "ELSE poll_options.creation_ts END",
        pollID, optionID, text, votingTS, creationTS);
}

// Adds to the voter's choices without touching votes for other options. The option need not have a
// row yet; until it has one, pollOptions leaves the vote out.
void Store::AddPollVote(const std::string& pollID, const std::string& optionID, const std::string& voterID,
                        int64_t ts) {
  auto lock = db_->Lock();
  Write(*db_, "INSERT OR REPLACE INTO poll_votes (poll_id, option_id, voter_id, timestamp) VALUES (?, ?, ?, ?)",
        pollID, optionID, voterID, ts);
}

// The map is the voter's whole choice in this poll: options missing from it lose the voter, and an
// empty map withdraws every vote.
void Store::SetPollVotes(const std::string& pollID, const std::string& voterID,
                         const std::map<std::string, int64_t>& votes) {
  // Held over the delete and the inserts, so that pollOptions, which takes the same lock, does not
  // see the voter between the old choice and the new.
  auto lock = db_->Lock();
  Write(*db_, "DELETE FROM poll_votes WHERE poll_id = ? AND voter_id = ?", pollID, voterID);
  for (const auto& [optionID, ts] : votes) {
    Write(*db_,
          "INSERT OR REPLACE INTO poll_votes (poll_id, option_id, voter_id, timestamp) VALUES (?, ?, ?, ?)",
          pollID, optionID, voterID, ts);
  }
}

// Makes the option's voters equal to the list by writing only the difference, so voters who stay
// keep their first vote time. With a and b stored at 100, the list {b, c} at 300 leaves b at 100
// and c at 300.
void Store::SetOptionVoters(const std::string& pollID, const std::string& optionID,
                            const std::vector<std::string>& voterIDs, int64_t ts) {
  auto lock = db_->Lock();
  std::set<std::string> keep(voterIDs.begin(), voterIDs.end());
  // Filled first and deleted later, so the rows are not changed while the SELECT still walks them;
  // the inner scope ends that statement.
  std::vector<std::string> removed;
  {
    auto st = Query(*db_, "SELECT voter_id FROM poll_votes WHERE poll_id = ? AND option_id = ?", pollID, optionID);
    if (!st) return;
    for (;;) {
      auto r = st->Step();
      // A failed read ends here, before the first write, so the stored list stays as it was.
      if (!r) return;
      if (!*r) break;
      std::string voter = st->ColumnText(0);
      if (!keep.contains(voter)) removed.push_back(std::move(voter));
    }
  }
  for (const auto& voter : removed) {
    Write(*db_, "DELETE FROM poll_votes WHERE poll_id = ? AND option_id = ? AND voter_id = ?", pollID, optionID,
          voter);
  }
  // OR IGNORE is what keeps the older time of a voter already stored, and it also lets the list
  // name a voter twice.
  for (const auto& voter : voterIDs) {
    Write(*db_,
          "INSERT OR IGNORE INTO poll_votes (poll_id, option_id, voter_id, timestamp) VALUES (?, ?, ?, ?)",
          pollID, optionID, voter, ts);
  }
}

std::vector<pollOptionRow> Store::pollOptions(const std::string& pollID) {
  auto lock = db_->Lock();
  std::vector<pollOptionRow> out;
  {
    auto st = Query(*db_, "SELECT option_id, text, voting_ts, creation_ts FROM poll_options WHERE poll_id = ?", pollID);
    if (!st) return out;
    while (Next(*st)) {
      pollOptionRow o;
      o.ID = st->ColumnText(0);
      o.Text = st->ColumnText(1);
      o.VotingTS = st->ColumnInt64(2);
      o.CreationTS = st->ColumnInt64(3);
      out.push_back(std::move(o));
    }
  }
  if (out.empty()) return out;
  // Gives each option's Voters newest first; votes with equal times come in no set order.
  auto st = Query(*db_, "SELECT option_id, voter_id FROM poll_votes WHERE poll_id = ? ORDER BY timestamp DESC", pollID);
  if (!st) return out;
  while (Next(*st)) {
    std::string optionID = st->ColumnText(0);
    // A vote whose option has no row matches nothing here and is dropped.
    for (auto& o : out) {
      if (o.ID == optionID) {
        o.Voters.push_back(st->ColumnText(1));
        break;
      }
    }
  }
  return out;
}

// Replaces the poll's options with the stored ones. Without an ID or stored options it returns
// early and leaves the poll as the caller built it, isComplete included.
void Store::completePoll(const std::string& threadID, apiPoll& poll, const std::string& selfID) {
  if (poll.id.empty()) return;
  // pollOptions locks again on this thread, so the lock has to be re-entrant. Holding it here
  // keeps options, votes and names from one state.
  auto lock = db_->Lock();
  auto options = pollOptions(poll.id);
  if (options.empty()) return;
  // The query sets no order, so the ID decides between options created at the same time and keeps
  // their places stable from call to call.
  std::stable_sort(options.begin(), options.end(), [](const pollOptionRow& a, const pollOptionRow& b) {
    if (a.CreationTS != b.CreationTS) return a.CreationTS < b.CreationTS;
    return a.ID < b.ID;
  });
  std::map<std::string, apiParticipant> people;
  for (auto& p : Participants(threadID)) {
    apiParticipant a;
    a.id = p.UserID;
    a.name = std::move(p.Name);
    a.avatarURL = std::move(p.AvatarURL);
    people.emplace(p.UserID, std::move(a));
  }
  // Counted before the loop below, which adds voters from outside the chat to the same map and
  // would otherwise raise the divisor.
  const int64_t members = static_cast<int64_t>(people.size());
  poll.options.clear();
  for (const auto& o : options) {
    apiPollOption opt;
    opt.id = o.ID;
    opt.text = o.Text;
    opt.voteCount = static_cast<int64_t>(o.Voters.size());
    for (const auto& voter : o.Voters) {
      auto it = people.find(voter);
      // A voter who is not a participant is built from the contacts and kept in the map, so a vote
      // on a second option needs no new look-up.
      if (it == people.end()) {
        apiParticipant a;
        a.id = voter;
        a.name = ContactName(voter);
        a.avatarURL = ContactAvatarURL(voter);
        it = people.emplace(voter, std::move(a)).first;
      }
      opt.voters.push_back(it->second);
      if (voter == selfID) opt.voted = true;
    }
    // Integer division rounds down: 2 votes of 3 members give 66. Votes from outside the chat can
    // exceed the members, so 5 of 3 would be 166 and is cut to 100.
    opt.percent = members == 0 ? 0 : std::min<int64_t>(100, opt.voteCount * 100 / members);
    poll.options.push_back(std::move(opt));
  }
  poll.moreCount = 0;
  poll.isComplete = true;
}

// Turns the stored pairs round: key "pollcard:p1" with value "m1" becomes m1 -> p1. If two keys
// hold the same value, the row read last wins.
std::map<std::string, std::string> Store::pollCardMessages() {
  constexpr std::string_view kPrefix = "pollcard:";
  // A key range (";" follows ":") that the primary key serves, not a scan of the table.
  auto lock = db_->Lock();
  std::map<std::string, std::string> out;
  auto st = Query(*db_, "SELECT key, value FROM kv WHERE key >= 'pollcard:' AND key < 'pollcard;' AND value <> ''");
  if (!st) return out;
  for (;;) {
    auto r = st->Step();
    // A failed step discards what was read so far, so the caller gets no partial map.
    if (!r) return {};
    if (!*r) break;
    std::string key = st->ColumnText(0);
    out[st->ColumnText(1)] = key.size() >= kPrefix.size() ? key.substr(kPrefix.size()) : std::string();
  }
  return out;
}

namespace {

// Some marks stand in both this set and the closing one: 0x201C opens an English quotation but
// closes a German one, and the straight marks do both.
bool OpensQuote(char32_t r) {
  switch (r) {
    case 0x201E: case 0x201C: case 0x22: case 0xAB: case 0x300C: case 0x300E: case 0x27: case 0x2018:
      return true;
    default:
      return false;
  }
}

bool ClosesQuote(char32_t r) {
  switch (r) {
    case 0x201D: case 0x201C: case 0x22: case 0xBB: case 0x300D: case 0x300F: case 0x27: case 0x2019:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Takes the text from the first opening mark to the last closing mark after it; the two need not
// be a pair. So x "a" and "b" y yields a" and "b.
std::string quotedText(std::string_view text) {
  size_t open_end = std::string_view::npos;  // byte just after the opening mark
  size_t close_begin = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t r = DecodeRune(text, i, &len);
    if (open_end == std::string_view::npos) {
      // The mark that opens is not also tried as a closing one, so a lone apostrophe, as in "Let's
      // vote", yields no quotation.
      if (OpensQuote(r)) open_end = i + len;
    } else if (ClosesQuote(r)) {
      // Overwritten at each further closing mark, so the last one counts.
      close_begin = i;
    }
    i += len;
  }
  if (open_end == std::string_view::npos || close_begin == std::string_view::npos) return "";
  return TrimUnicodeSpace(text.substr(open_end, close_begin - open_end));
}

}  // namespace core
