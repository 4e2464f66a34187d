/*
 * Builds vCard 3.0 text for a chat person or a contact record, and the file name for such a card.
 * Both card builders append CRLF-ended lines to one string between BEGIN and END and share the
 * helpers for the name lines and the social profile line. Property text passes through
 * vCardEscape, which first repairs the UTF-8; parameter values take paramValue instead, because
 * they are protected by quotes, not backslashes.
 */
#include "app/sheets/vcard.h"

#include <glib.h>

#include <vector>

namespace app::sheets {

namespace {

constexpr size_t kMaxFileNameBytes = 100;

// Blank runs at either end or between words give no empty entry: "  Ann  Lee " yields "Ann" and
// "Lee". Only ASCII white space separates, so a multi-byte character is not split.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && g_ascii_isspace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !g_ascii_isspace(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// A parameter value in quotes: quotes and control characters cannot be
// written inside one, so they are left out.
std::string paramValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  return out + "\"";
}

// Valid UTF-8, with NUL (which the UTF-8 check would turn into a
// replacement character) kept as a control character for the callers' rules.
std::string valid(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == '\0') c = '\x01';
  }
  gchar* made = g_utf8_make_valid(copy.data(), static_cast<gssize>(copy.size()));
  // Reads up to the terminating NUL, which loses nothing because the loop above has replaced the
  // inner ones.
  std::string out(made);
  g_free(made);
  return out;
}

// Writes `value` as it is, so the caller escapes text first; N needs its separating semicolons
// left bare.
void line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(":").append(value).append("\r\n");
}

std::string socialProfileLine(const SocialProfile& p) {
  std::string name = "X-SOCIALPROFILE;TYPE=" + paramValue(p.service);
  if (!p.userIdentifier.empty()) name += ";X-USERID=" + paramValue(p.userIdentifier);
  if (!p.username.empty()) name += ";X-USER=" + paramValue(p.username);
  return name + ":" + vCardEscape(p.url) + "\r\n";
}

// Each part is escaped alone, so a semicolon inside a name becomes "\;" while the separators stay.
// The two empty fields at the end are N's prefixes and suffixes.
void names(std::string& out, const NameParts& n, std::string_view fullName) {
  line(out, "N", vCardEscape(n.family) + ";" + vCardEscape(n.given) + ";" + vCardEscape(n.middle) + ";;");
  line(out, "FN", vCardEscape(fullName));
}

}  // namespace

std::string vCardEscape(std::string_view value) {
  std::string v = valid(value);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\r':
        // Skips the LF of a CRLF pair, so the pair gives one escaped break, not two.
        if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be dropped as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
        out += c;
    }
  }
  return out;
}

NameParts splitName(std::string_view name) {
  auto w = words(name);
  NameParts n;
  if (w.empty()) return n;
  n.given = w.front();
  if (w.size() == 1) return n;
  n.family = w.back();
  // Stops before the last word, which is the family name: "Ann Mary Jane Lee" gives the middle
  // name "Mary Jane".
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (!n.middle.empty()) n.middle += ' ';
    n.middle += w[i];
  }
  return n;
}

std::string vCardFileName(std::string_view name) {
  std::string v = valid(name);
  std::string out;
  bool leading = true;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    bool replace = c == '/' || u < 0x20 || u == 0x7f || (leading && c == '.');
    // Ends at the first character that is not a dot: "..a.b" becomes "--a.b".
    if (c != '.') leading = false;
    out += replace ? '-' : c;
  }
  if (out.size() > kMaxFileNameBytes) {
    // out[cut] is the first byte dropped. If a three-byte character fills bytes 99 to 101, the cut
    // moves back to 99 and the whole character goes.
    size_t cut = kMaxFileNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
  }
  if (out.empty()) out = "Contact";
  return out + ".vcf";
}

std::string makeVCard(std::string_view userID, std::string_view name, const std::optional<std::string>& profileURL,
                      std::string_view jpeg) {
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  names(out, splitName(name), name);
  out += socialProfileLine({kSocialProfileService, std::string(userID), "", profileURL.value_or("")});
  if (!jpeg.empty()) {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
    line(out, "PHOTO;ENCODING=b;TYPE=JPEG", b64);
    g_free(b64);
  }
  return out + "END:VCARD\r\n";
}

std::string recordVCard(const ContactRecord& r) {
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  std::string full;
  for (const auto* part : {&r.givenName, &r.middleName, &r.familyName}) {
    if (part->empty()) continue;
    if (!full.empty()) full += ' ';
    full += *part;
  }
  // NameParts is filled by position, so the order must stay given, middle, family. With no name
  // part at all, FN falls back to the nickname.
  names(out, {r.givenName, r.middleName, r.familyName}, full.empty() ? r.nickname : full);
  if (!r.nickname.empty()) line(out, "NICKNAME", vCardEscape(r.nickname));
  for (const auto& url : r.urlAddresses) line(out, "URL", vCardEscape(url));
  for (const auto& p : r.socialProfiles) out += socialProfileLine(p);
  return out + "END:VCARD\r\n";
}

}  // namespace app::sheets
