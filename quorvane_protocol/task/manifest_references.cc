/*
 * Sorts a body's leading bytes into HLS, DASH, another XML playlist or none, and lists the
 * references that an HLS playlist or a DASH manifest makes its reader request. It does this by
 * scanning the text by hand rather than fully parsing it. Anonymous helpers trim blanks, search
 * without case, take an HLS tag's URI attribute, read XML entities and CDATA, and strip namespace
 * prefixes; hls_references and dash_references are built from them. No function keeps state
 * between calls.
 */
#include "quorvane_protocol/task/manifest_references.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quorvane_protocol::task {

namespace {

// The unsigned char casts keep isspace defined for bytes above 0x7F; the result is a view into
// `text`, empty when it is all blanks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// std::search compares each byte pair after tolower, so "<mpd" in the text matches the word
// "<MPD".
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// The value of the URI attribute of an HLS tag's attribute list ("METHOD=AES-128,URI=\"k.key\""),
// quoted or not; empty when there is none.
std::string_view uri_attribute(std::string_view attributes) {
  // Each match of "URI=" is tried in turn, searching again from one past it, so a URI that is a
  // whole attribute still counts after an earlier match that ended another name.
  for (size_t at = attributes.find("URI="); at != std::string_view::npos; at = attributes.find("URI=", at + 1)) {
    // A whole attribute name, not the end of another ("SERVER-URI").
    if (at > 0 && attributes[at - 1] != ',' && attributes[at - 1] != ':' && attributes[at - 1] != ' ') continue;
    // Skips the four bytes of "URI=".
    std::string_view value = attributes.substr(at + 4);
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      // A quoted value runs to the next quote, or to the end of the list when the quote never
      // closes: "METHOD=AES-128,URI=\"k.key\",IV=0x1" gives "k.key".
      return value.substr(0, value.find('"'));
    }
    // An unquoted value runs to the next comma or to the end of the list.
    return value.substr(0, value.find(','));
  }
  return {};
}

// `text` with XML's entities read: the five named ones and numeric character references.
std::string xml_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only an '&' that has a ';' somewhere after it is tried as an entity; any other byte is
    // copied as it is.
    const size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    uint32_t code = 0;
    if (name == "amp") {
      code = '&';
    } else if (name == "lt") {
      code = '<';
    } else if (name == "gt") {
      code = '>';
    } else if (name == "quot") {
      code = '"';
    } else if (name == "apos") {
      code = '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      for (char c : name.substr(hex ? 2 : 1)) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : hex && std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        // Checking the bound before each multiply keeps `code` within uint32_t. A digit that does
        // not fit the base zeroes the code, which drops the reference.
        if (digit < 0 || code > 0x10FFFF) {
          code = 0;
          break;
        }
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      }
    }
    // A zero code (an unknown name, no digits as in "&#x;", a bad digit, or "&#0;") or an
    // out-of-range code keeps the '&' as text; the bytes after it are then copied one at a time.
    if (code == 0 || code > 0x10FFFF) {
      out += text[i];
      continue;
    }
    // As UTF-8.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    // The loop's ++i then resumes after the ';'.
    i = end;
  }
  return out;
}

// An element's or attribute's name without its namespace prefix ("mpd:BaseURL" -> "BaseURL").
std::string_view local_name(std::string_view name) {
  // Cuts at the last colon, so any prefix before it is dropped.
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The text content that starts at `at` up to the next tag, CDATA sections read as text.
std::string element_text(std::string_view xml, size_t at) {
  // Text before each '<' is unescaped. A CDATA section is appended raw and scanning goes on after
  // its "]]>". Any other tag, or running out of '<', ends the text, and an unterminated CDATA
  // section takes the rest.
  std::string text;
  while (at < xml.size()) {
    const size_t tag = xml.find('<', at);
    text += xml_unescaped(xml.substr(at, tag == std::string_view::npos ? std::string_view::npos : tag - at));
    if (tag == std::string_view::npos || xml.substr(tag, 9) != "<![CDATA[") break;
    const size_t end = xml.find("]]>", tag + 9);
    text.append(xml.substr(tag + 9, end == std::string_view::npos ? std::string_view::npos : end - tag - 9));
    if (end == std::string_view::npos) break;
    at = end + 3;
  }
  return text;
}

}  // namespace

ManifestKind manifest_kind(std::string_view head) {
  std::string_view start = head;
  // Skips a UTF-8 byte-order mark and then blanks, so "#EXTM3U" or '<' must be the first visible
  // character.
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  start = trimmed(start);
  if (start.substr(0, 7) == "#EXTM3U") return ManifestKind::kHls;
  // An XML document; media that happens to hold the bytes of "<MPD" is none.
  if (start.substr(0, 1) != "<") return ManifestKind::kNone;
  if (contains_ignoring_case(start, "<MPD")) return ManifestKind::kDash;
  if (contains_ignoring_case(start, "<CompositionPlaylist")) return ManifestKind::kOther;
  return ManifestKind::kNone;
}

HlsReferences hls_references(std::string_view playlist) {
  HlsReferences references;
  // The kind of playlist is decided over the whole text before the loop, so a URI line that comes
  // before the first "#EXT-X-STREAM-INF" still counts as a playlist.
  const bool master = playlist.find("#EXT-X-STREAM-INF") != std::string_view::npos;
  while (!playlist.empty()) {
    // Lines end at CR or LF, and the min turns npos into the size. A CRLF leaves an empty line
    // that the check below skips.
    const size_t end = std::min(playlist.find_first_of("\r\n"), playlist.size());
    const std::string_view line = trimmed(playlist.substr(0, end));
    playlist.remove_prefix(std::min(end + 1, playlist.size()));
    if (line.empty()) continue;
    if (line.front() != '#') {
      (master ? references.playlists : references.media).emplace_back(line);
      continue;
    }
    const size_t colon = line.find(':');
    // A tag with no colon, such as "#EXT-X-ENDLIST", has no attributes to read.
    if (colon == std::string_view::npos) continue;
    const std::string_view uri = uri_attribute(line.substr(colon + 1));
    // Tags without a URI attribute, such as "#EXTINF:10,", are passed over.
    if (uri.empty()) continue;
    const std::string_view tag = line.substr(0, colon);
    const bool playlist_tag = tag == "#EXT-X-MEDIA" || tag == "#EXT-X-I-FRAME-STREAM-INF";
    (playlist_tag ? references.playlists : references.media).emplace_back(uri);
  }
  return references;
}

std::vector<std::string> dash_references(std::string_view xml) {
  static constexpr std::string_view kTextElements[] = {"BaseURL", "Location", "PatchLocation"};
  static constexpr std::string_view kAttributes[] = {"media", "initialization", "sourceURL", "href"};
  std::vector<std::string> references;
  for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    if (xml.substr(at, 4) == "<!--") {
      // `at` is left on "-->", and the loop's next find starts one byte past it.
      at = xml.find("-->", at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (xml.substr(at, 9) == "<![CDATA[") {
      at = xml.find("]]>", at);
      if (at == std::string_view::npos) break;
      continue;
    }
    const size_t name_start = at + 1;
    // Closing tags, processing instructions and declarations name no references.
    if (name_start >= xml.size() || xml[name_start] == '/' || xml[name_start] == '?' || xml[name_start] == '!') {
      continue;
    }
    size_t i = name_start;
    while (i < xml.size() && !std::isspace(static_cast<unsigned char>(xml[i])) && xml[i] != '>' && xml[i] != '/') ++i;
    const std::string_view name = local_name(xml.substr(name_start, i - name_start));
    // The attributes, up to the tag's end.
    for (;;) {
      while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      // A '/' ends the scan, which covers the "/>" of an empty element.
      if (i >= xml.size() || xml[i] == '>' || xml[i] == '/') break;
      const size_t attribute_start = i;
      while (i < xml.size() && xml[i] != '=' && xml[i] != '>' && !std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      const std::string_view attribute = local_name(xml.substr(attribute_start, i - attribute_start));
      while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      // An attribute without '=' is passed over, and an unquoted value below is scanned on the
      // next pass as if it were another attribute's name.
      if (i >= xml.size() || xml[i] != '=') continue;
      ++i;
      while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) continue;
      const char quote = xml[i];
      const size_t value_end = xml.find(quote, i + 1);
      // An unclosed quote ends this tag's attributes.
      if (value_end == std::string_view::npos) break;
      if (std::find(std::begin(kAttributes), std::end(kAttributes), attribute) != std::end(kAttributes)) {
        // For example, "seg.mp4?a=1&amp;b=2" is listed as "seg.mp4?a=1&b=2".
        references.push_back(xml_unescaped(xml.substr(i + 1, value_end - i - 1)));
      }
      i = value_end + 1;
    }
    if (std::find(std::begin(kTextElements), std::end(kTextElements), name) != std::end(kTextElements)) {
      const size_t content = xml.find('>', i);
      // A self-closing "<BaseURL/>" has no content. `content` is at least `i`, which is past the
      // '<', so content - 1 stays in range.
      if (content != std::string_view::npos && xml[content - 1] != '/') {
        references.push_back(std::string(trimmed(element_text(xml, content + 1))));
      }
    }
    // Moving `at` to just before where the attribute scan stopped makes the next search begin at
    // `i`, so a '<' inside a quoted value is not read as a tag; max keeps `at` from moving back.
    at = std::max(at, i > 0 ? i - 1 : 0);
  }
  return references;
}

}  // namespace quorvane_protocol::task
