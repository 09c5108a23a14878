/*
 * Reads and edits INI-style profile text through one line model: Classify sorts each line into a
 * section header, a key=value pair or anything else, and every public function builds on it.
 * FindProfileValue and HasProfileSection stream the lines and stop early. ProfileIndex makes the
 * same pass once and keeps maps for repeated lookups. WalkProfileText reports for each line
 * whether a lookup would use it, and EditProfileText classifies the whole text up front, edits the
 * list of lines and joins them again. All of them except EditProfileText read nothing from a text
 * that starts with a UTF-16 byte-order mark.
 */
#include "platform/formats/profile_text.h"

#include <vector>

#include "platform/formats/text_rules.h"

namespace quorb {
namespace {

// Line ends are split off before trimming, so only these three count as blanks; a UTF-8 byte-order
// mark is not one, so a header behind it is not seen.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One physical line of a profile file, classified.
struct Line {
  enum class Kind { kOther, kSection, kKey };
  Kind kind = Kind::kOther;
  std::string_view raw;    // without its line end
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
};

Line Classify(std::string_view raw) {
  Line line;
  line.raw = raw;
  const std::string_view body = Trim(raw);
  // A ';' starts a comment only at the line's start; after a key's '=' it stays part of the value.
  if (body.empty() || body.front() == ';') return line;
  if (body.front() == '[') {
    // For example "[ Main ] tail" gives the name "Main", and "[Main" gives "Main" as well.
    std::string_view name = body.substr(1);
    // The name ends at the first ']'; a missing one is tolerated.
    if (const auto close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close);
    line.kind = Line::Kind::kSection;
    line.name = Trim(name);
    return line;
  }
  // The first '=' splits, so "a = b = c" gives key "a" with value "b = c"; a line with neither a
  // leading '[' nor an '=' is kOther.
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = Line::Kind::kKey;
  line.name = Trim(body.substr(0, eq));
  line.value = Trim(body.substr(eq + 1));
  return line;
}

// Calls `visit` with each line (without its line end) until it returns false; the same lines as
// SplitLines gives.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (!visit(text.substr(start, end - start))) return;
    start = (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? end + 2 : end + 1;
  }
}

std::vector<Line> ClassifyLines(std::string_view text) {
  std::vector<Line> lines;
  // Unlike the streaming readers this keeps every line, as EditProfileText needs indexes into the
  // whole text.
  for (std::string_view raw : SplitLines(text)) lines.push_back(Classify(raw));
  return lines;
}

std::string LowerAscii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII letters are folded; other bytes, including those of UTF-8 names, stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Unquote(std::string_view value) {
  // Only a matching outer pair is removed: 'x' gives x, a value opened by one kind of quote and
  // closed by the other stays whole, a lone quote stays, and an empty pair gives an empty value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The lines of the first section named `section`: [begin, end) indexes after its header.
struct SectionSpan {
  std::size_t header;
  std::size_t begin;
  std::size_t end;
};

std::optional<SectionSpan> FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the first header whose name matches counts; its span runs to the next header of any
    // name, so blank and comment lines before that header belong to it.
    if (lines[i].kind != Line::Kind::kSection || !EqualsNoCase(lines[i].name, section)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end].kind != Line::Kind::kSection) ++end;
    return SectionSpan{i, i + 1, end};
  }
  return std::nullopt;
}

}  // namespace

bool IsUtf16Text(std::string_view text) {
  // Either byte order of the UTF-16 mark counts.
  return text.size() >= 2 &&
         ((static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) ||
          (static_cast<unsigned char>(text[0]) == 0xFE && static_cast<unsigned char>(text[1]) == 0xFF));
}

std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section, std::string_view key) {
  if (IsUtf16Text(text)) return std::nullopt;
  // One pass, line by line, with nothing kept per line: a file of a million blank lines costs
  // no more than reading it.
  bool in_section = false;
  bool seen_section = false;
  std::optional<std::string> found;
  ForEachLine(text, [&](std::string_view raw) {
    const Line line = Classify(raw);
    if (line.kind == Line::Kind::kSection) {
      // Only the first section of the name is searched.
      in_section = !seen_section && EqualsNoCase(line.name, section);
      seen_section = seen_section || in_section;
      return !seen_section || in_section;
    }
    // Keys before any header are never matched, as in_section is still false there.
    if (in_section && line.kind == Line::Kind::kKey && EqualsNoCase(line.name, key)) {
      found = std::string(Unquote(line.value));
      // Returning false ends the walk at the first key of the name.
      return false;
    }
    return true;
  });
  return found;
}

bool HasProfileSection(std::string_view text, std::string_view section) {
  if (IsUtf16Text(text)) return false;
  bool found = false;
  ForEachLine(text, [&](std::string_view raw) {
    const Line line = Classify(raw);
    // Reassigned on every line, but the walk stops as soon as it is true, so it ends true only
    // when a matching header was reached.
    found = line.kind == Line::Kind::kSection && EqualsNoCase(line.name, section);
    return !found;
  });
  return found;
}

ProfileIndex::ProfileIndex(std::string text) : m_text(std::move(text)) {
  if (IsUtf16Text(m_text)) return;
  // Keys of a section's later occurrences, and lines before the first section, are not read.
  std::unordered_map<std::string, std::string_view>* current = nullptr;
  ForEachLine(m_text, [&](std::string_view raw) {
    const Line line = Classify(raw);
    if (line.kind == Line::Kind::kSection) {
      const auto [at, fresh] = m_sections.try_emplace(LowerAscii(line.name));
      // A repeated header sets current to null, so its keys are skipped until a header of a new
      // name appears.
      current = fresh ? &at->second : nullptr;
    } else if (line.kind == Line::Kind::kKey && current != nullptr) {
      current->try_emplace(LowerAscii(line.name), line.value);  // the first key of a name wins
    }
    return true;
  });
}

std::optional<std::string> ProfileIndex::Find(std::string_view section, std::string_view key) const {
  // Both names are lowered as at construction, so "MAIN" and "main" find the same section.
  const auto s = m_sections.find(LowerAscii(section));
  if (s == m_sections.end()) return std::nullopt;
  const auto k = s->second.find(LowerAscii(key));
  if (k == s->second.end()) return std::nullopt;
  return std::string(Unquote(k->second));
}

void WalkProfileText(std::string_view text, const std::function<void(const ProfileLine&)>& visit) {
  if (IsUtf16Text(text)) return;
  struct Seen {
    std::size_t header = 0;
    std::unordered_map<std::string, std::size_t> keys;  // lower-case name -> line
  };
  std::unordered_map<std::string, Seen> sections;  // lower-case name -> its first occurrence
  Seen* first = nullptr;                           // the current section's first occurrence
  bool current_is_first = false;
  std::string_view current;
  bool in_section = false;
  std::size_t number = 0;
  ForEachLine(text, [&](std::string_view raw) {
    const Line line = Classify(raw);
    ProfileLine out;
    // Every line counts, blanks and comments too, so numbers match the lines as ForEachLine splits
    // them.
    out.number = ++number;
    out.raw = raw;
    if (line.kind == Line::Kind::kSection) {
      const auto [at, fresh] = sections.try_emplace(LowerAscii(line.name));
      // Only the first header of a name records its number; later ones point back to it through
      // used_instead.
      if (fresh) at->second.header = number;
      first = &at->second;
      current_is_first = fresh;
      current = line.name;
      in_section = true;
      out.kind = ProfileLine::Kind::kSection;
      out.section = line.name;
      out.read = fresh;
      out.used_instead = fresh ? 0 : at->second.header;
    } else if (line.kind == Line::Kind::kKey) {
      out.kind = ProfileLine::Kind::kKey;
      out.section = current;
      out.in_section = in_section;
      out.name = line.name;
      out.value = Unquote(line.value);
      if (in_section) {
        const std::string name = LowerAscii(line.name);
        if (current_is_first) {
          const auto [at, fresh] = first->keys.try_emplace(name, number);
          out.read = fresh;
          out.used_instead = fresh ? 0 : at->second;
        } else if (const auto found = first->keys.find(name); found != first->keys.end()) {
          out.used_instead = found->second;
        }
      }
    }
    visit(out);
    return true;
  });
}

std::string EditProfileText(std::string_view text, std::string_view section, const char* key, const char* value) {
  const std::vector<Line> lines = ClassifyLines(text);
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  // Every line, old or new, is rewritten with CR LF below, so LF or CR ends become CR LF and a
  // final line end is added; only the early return for a missing section gives the text back as it
  // was.
  for (const Line& line : lines) out.emplace_back(line.raw);

  const auto span = FindSection(lines, section);
  if (!span) {
    // With the section absent, a null key or a null value asks to remove something that is not
    // there.
    if (key == nullptr || value == nullptr) return std::string(text);  // nothing to remove
    std::string header = "[";
    header.append(section);
    header += ']';
    out.push_back(std::move(header));
    out.push_back(std::string(key) + "=" + value);
  } else if (key == nullptr) {
    // Removes the header and every line up to the next header, comments and blank lines included.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(span->header),
              out.begin() + static_cast<std::ptrdiff_t>(span->end));
  } else {
    std::optional<std::size_t> found;
    // Starting at the header means a section without keys gets a new key right after its header;
    // otherwise it goes after the last key, ahead of trailing blanks or comments.
    std::size_t last_key = span->header;
    for (std::size_t i = span->begin; i < span->end; ++i) {
      if (lines[i].kind != Line::Kind::kKey) continue;
      last_key = i;
      // Only the first key of the name is matched, the one lookups read; later duplicates stay as
      // they are.
      if (!found && EqualsNoCase(lines[i].name, key)) found = i;
    }
    // Indexes into out equal those into lines, as out was copied one to one and this is its only
    // change. An absent key with a null value takes no branch, so only line ends change.
    if (found && value == nullptr) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(*found));
    } else if (found) {
      out[*found] = std::string(lines[*found].name) + "=" + value;  // the file's spelling stays
    } else if (value != nullptr) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(last_key + 1), std::string(key) + "=" + value);
    }
  }

  std::string result;
  for (const std::string& line : out) {
    result += line;
    result += "\r\n";
  }
  return result;
}

}  // namespace quorb
