/*
 * Reads a registry export text into the keys and values of one root, replaying it line by line so
 * that later lines override earlier ones. ParseRegistryFile checks the header and joins continued
 * lines. Each bracketed line goes to HiveBuilder::Key or RemoveTree; each name=data line, after
 * ParseQuoted and ParseData, goes to SetValue on the key last opened. HiveBuilder indexes keys by
 * ASCII-folded path and marks deletions instead of erasing, so the slot index held for the current
 * key stays valid. Finish, called once at the end, drops the marks and moves the survivors out.
 */
#include "platform/formats/registry_file.h"

#include <map>
#include <optional>
#include <unordered_map>

#include "platform/formats/text_rules.h"

namespace quorb {
namespace {

// Value type numbers for RegistryValue::type; a hex(n) data form can give any other number.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text with \\ and \" escapes, starting at s[0] == '"'. On success returns the text and
// advances `s` past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  // A backslash takes the next character literally, so \n gives n. A backslash as the last
  // character is kept as itself, and the text then has no closing quote.
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Hex pairs separated by commas, spaces or tabs: "01,ab, 7" gives 0x01 0xAB 0x07, a lone digit
// being one byte. "abc" fails because the byte "ab" is not followed by a separator. Empty input
// gives empty data.
std::optional<std::string> ParseHexBytes(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    const int hi = HexDigit(s[i]);
    const int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) return std::nullopt;
    if (lo < 0) {
      out += static_cast<char>(hi);
      i += 1;
    } else {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return std::nullopt;
  }
  return out;
}

struct ParsedData {
  bool remove = false;
  std::uint32_t type = 0;
  std::string data;
};

std::optional<ParsedData> ParseData(std::string_view s) {
  s = TrimBlanks(s);
  ParsedData parsed;
  if (s == "-") {
    parsed.remove = true;
    return parsed;
  }
  // A quoted text becomes kRegSz with a NUL appended, so "abc" is stored as 4 bytes; anything but
  // blanks after the closing quote fails.
  if (!s.empty() && s.front() == '"') {
    auto text = ParseQuoted(s);
    if (!text || !TrimBlanks(s).empty()) return std::nullopt;
    parsed.type = kRegSz;
    parsed.data = std::move(*text);
    parsed.data += '\0';
    return parsed;
  }
  if (StartsWithNoCase(s, "dword:")) {
    const std::string_view digits = s.substr(6);
    // One to eight hex digits, stored little-endian: dword:00000102 gives the bytes 02 01 00 00.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    parsed.type = kRegDword;
    for (int i = 0; i < 4; ++i) parsed.data += static_cast<char>((v >> (8 * i)) & 0xFF);
    return parsed;
  }
  if (StartsWithNoCase(s, "hex")) {
    std::string_view rest = s.substr(3);
    parsed.type = kRegBinary;
    // close == 1 is an empty "()" and close > 9 means more than eight digits. So hex(2):41,00
    // gives type 2 and the bytes 41 00, while plain hex: keeps kRegBinary.
    if (!rest.empty() && rest.front() == '(') {
      const auto close = rest.find(')');
      if (close == std::string_view::npos || close == 1 || close > 9) return std::nullopt;
      std::uint32_t t = 0;
      for (char c : rest.substr(1, close - 1)) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        t = t * 16 + static_cast<std::uint32_t>(d);
      }
      parsed.type = t;
      rest = rest.substr(close + 1);
    }
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    auto bytes = ParseHexBytes(rest.substr(1));
    if (!bytes) return std::nullopt;
    parsed.data = std::move(*bytes);
    return parsed;
  }
  return std::nullopt;
}

// "\Software\A\" and "Software\A" name the same key; inner doubled backslashes are kept.
std::string NormaliseKeyPath(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

const RegistryValue* RegistryKey::FindValue(std::string_view name) const {
  for (const RegistryValue& value : values) {
    if (EqualsNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

const RegistryKey* RegistryHive::FindKey(std::string_view path) const {
  const std::string wanted = NormaliseKeyPath(path);
  for (const RegistryKey& key : keys) {
    if (EqualsNoCase(key.path, wanted)) return &key;
  }
  return nullptr;
}

namespace {

// ASCII lower case: the form in which names are looked up while the file is read.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The hive as it is built: each key and value found by its folded name, so that reading a file
// takes time in proportion to its size, however many keys it holds.
class HiveBuilder {
 public:
  // The key, made when it is new.
  std::size_t Key(const std::string& path) {
    // A path known in any letter case returns its existing slot and keeps its first spelling. A
    // key removed by RemoveTree is no longer indexed, so defining it again makes a fresh, empty
    // entry at the end.
    const auto [it, inserted] = m_index.try_emplace(Folded(path), m_keys.size());
    if (inserted) m_keys.push_back(Entry{RegistryKey{path, {}}, {}, true});
    return it->second;
  }

  // Deletes `path` and every key below it.
  void RemoveTree(const std::string& path) {
    const std::string folded = Folded(path);
    // Keys below `path` sort right after it, among the keys that start with its text.
    for (auto it = m_index.lower_bound(folded); it != m_index.end() && it->first.starts_with(folded);) {
      // The prefix must end at a backslash: removing "a\b" takes "a\b" and "a\b\c" but keeps
      // "a\bc". The empty path, from [-ROOT], takes every key.
      if (folded.empty() || it->first.size() == folded.size() || it->first[folded.size()] == '\\') {
        // The entry stays in m_keys so slot indices already handed out remain valid; Finish skips
        // it.
        m_keys[it->second].live = false;
        it = m_index.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Setting a known name overwrites it in place, keeping its position and first spelling. Deleting
  // marks it dead and unindexes it, so a later set appends a new value at the end. Deleting an
  // absent name does nothing.
  void SetValue(std::size_t key, std::string name, ParsedData data) {
    Entry& entry = m_keys[key];
    auto& values = entry.key.values;
    const std::string folded = Folded(name);
    const auto found = entry.value_index.find(folded);
    if (data.remove) {
      if (found == entry.value_index.end()) return;
      values[found->second].type = kDeadValue;
      entry.value_index.erase(found);
    } else if (found != entry.value_index.end()) {
      values[found->second].type = data.type;
      values[found->second].data = std::move(data.data);
    } else {
      entry.value_index.emplace(folded, values.size());
      values.push_back(RegistryValue{std::move(name), data.type, std::move(data.data)});
    }
  }

  // The keys that are left, in the order they were first defined, each with its values in theirs.
  RegistryHive Finish() {
    // Keys and values are moved out, so this is called once, after the last line.
    RegistryHive hive;
    for (Entry& entry : m_keys) {
      if (!entry.live) continue;
      std::erase_if(entry.key.values, [](const RegistryValue& v) { return v.type == kDeadValue; });
      hive.keys.push_back(std::move(entry.key));
    }
    return hive;
  }

 private:
  // Marks a deleted value until Finish drops it (no real type has this number).
  static constexpr std::uint32_t kDeadValue = 0xFFFFFFFFu;
  struct Entry {
    RegistryKey key;
    std::unordered_map<std::string, std::size_t> value_index;
    bool live;
  };
  std::vector<Entry> m_keys;
  std::map<std::string, std::size_t> m_index;  // live keys only; ordered, for RemoveTree
};

}  // namespace

RegistryHive ParseRegistryFile(std::string_view text, std::string_view root) {
  const std::vector<std::string_view> lines = SplitLines(text);
  // Empty text, or a first line that is neither header after trimming, gives an empty hive.
  if (lines.empty()) return {};
  const std::string_view header = TrimBlanks(lines[0]);
  if (header != "REGEDIT4" && header != "Windows Registry Editor Version 5.00") return {};

  HiveBuilder hive;
  std::optional<std::size_t> current;  // nothing: outside any key of `root`
  std::size_t i = 1;
  while (i < lines.size()) {
    // A value line may continue on the next ones after a trailing backslash.
    std::string line(TrimBlanks(lines[i++]));
    while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos && i < lines.size() &&
           line.front() != '[') {
      line.pop_back();
      line += TrimBlanks(lines[i++]);
    }
    std::string_view s = line;
    if (s.empty() || s.front() == ';') continue;

    if (s.front() == '[') {
      // Every key line closes the current key first, so values after a key of another root, or
      // after a deletion, are dropped until the next key of `root`.
      current.reset();
      // The last ']' ends the path, so a ']' inside the name is kept.
      const auto close = s.rfind(']');
      if (close == std::string_view::npos) continue;
      std::string_view full = s.substr(1, close - 1);
      const bool remove = !full.empty() && full.front() == '-';
      if (remove) full.remove_prefix(1);
      const auto slash = full.find('\\');
      // [HKEY_LOCAL_MACHINE\Software\A\] gives root_name HKEY_LOCAL_MACHINE and path Software\A;
      // naming only the root gives the empty path.
      const std::string_view root_name = full.substr(0, slash);
      if (!EqualsNoCase(root_name, root)) continue;
      const std::string path =
          NormaliseKeyPath(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1));
      if (remove) {
        hive.RemoveTree(path);
      } else {
        current = hive.Key(path);
      }
      continue;
    }

    if (!current) continue;
    std::string name;
    if (s.front() == '@') {
      s.remove_prefix(1);
    } else {
      auto quoted = ParseQuoted(s);
      if (!quoted) continue;
      name = std::move(*quoted);
    }
    s = TrimBlanks(s);
    if (s.empty() || s.front() != '=') continue;
    auto data = ParseData(s.substr(1));
    if (!data) continue;
    // `current` is live here because every removal line reset it first.
    hive.SetValue(*current, std::move(name), std::move(*data));
  }
  return hive.Finish();
}

}  // namespace quorb
