// quorb-sign params sign <kt.ini> --cert CERT.pem --key KEY.pem --serial N --expires TIME|DAYS [--setup FILE]
// quorb-sign params check <kt.ini> [--roots ROOTS.pem --publisher NAME] [--setup FILE] [--client FILE]
//
// `sign` writes SERIAL, EXPIRES (and, with --setup, the SHA-256 of that whole file as SETUPSHA256)
// into section [SIGNED] of kt.ini, then kt.ini.sig beside it: a DER CMS SignedData with detached
// content over exactly the bytes of kt.ini, SHA-256, as `openssl cms -sign -binary -outform DER
// -md sha256 -nosmimecap` makes it. `check` prints each problem as `kt.ini:<line>: <problem>`.
#include "tools/quorb_sign_params.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/setup_signature.h"
#include "env/version_check.h"
#include "params/signed_params.h"
#include "platform/formats/profile_text.h"
#include "platform/opened_file.h"
#include "tools/tool_arguments.h"

namespace quorb {
namespace {

// The launcher's eighteen keys of [PARAM].
constexpr const char* kParamKeys[] = {
    "PROTOCOL",  "BROKER",       "PROVIDER",   "SKINURL",      "SKINPATH",  "SKINVERSION",
    "MAXSPEED",  "LIMITSENDBPS", "MINRECVBPS", "HASH",         "TITLE",     "DEFAULTDIR",
    "AUTOSTART", "AUTOCLOSE",    "AUTORUN",    "QUORBVERSION", "SUPERPEER", "QUORBSETUP",
};
constexpr const char* kSignedKeys[] = {"SERIAL", "EXPIRES", "SETUPSHA256"};
constexpr std::size_t kLongestValue = 255;

int Usage() {
  std::fputs(
      "usage: quorb-sign params sign KT.INI --cert CERT.pem --key KEY.pem --serial N --expires TIME|DAYS [--setup "
      "FILE]\n"
      "       quorb-sign params check KT.INI [--roots ROOTS.pem --publisher NAME] [--setup FILE] [--client FILE]\n"
      "TIME is UTC, YYYY-MM-DDTHH:MM:SSZ; DAYS a number of days from now.\n",
      stderr);
  return 2;
}

using quorb::ToolFail;

bool WriteBytes(const std::string& path, const std::string& bytes) {
  // Written beside it and renamed over it: a failed write leaves the old file whole.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 32>> Sha256OfFile(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::ifstream in(path, std::ios::binary);
  if (!context || !in || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1u << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

std::string FormatUtc(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "";
  if (gmtime_r(&time, &tm) != nullptr) std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

using Arguments = quorb::ToolArguments;

// The detached signature of `content` by the certificate and key, in DER.
std::optional<std::string> SignDetached(const std::string& content, const std::string& cert_path,
                                        const std::string& key_path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(cert_path.c_str(), "r"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_file(key_path.c_str(), "r"), BIO_free);
  if (!cert_bio || !key_bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                 BIO_free);
  if (!cert || !key || !data) return std::nullopt;
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
  if (!cms || CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) == nullptr ||
      CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
    return std::nullopt;
  }
  unsigned char* raw = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &raw);
  if (size <= 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(size));
  OPENSSL_free(raw);
  return der;
}

int Sign(const Arguments& args) {
  for (const char* needed : {"cert", "key", "serial", "expires"}) {
    if (!args.options.count(needed)) return Usage();
  }
  if (args.files.size() != 1) return Usage();
  const std::string& path = args.files[0];
  const std::string& serial = args.options.at("serial");
  if (!quorb::ParseSerial(serial)) return ToolFail("--serial must be a number from 1 to 9223372036854775807");
  const std::string& expires_arg = args.options.at("expires");
  std::string expires;
  if (quorb::ParseUtcTime(expires_arg)) {
    expires = expires_arg;
  } else if (const auto days = quorb::ParseSerial(expires_arg); days && *days <= 100000) {
    expires = FormatUtc(static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(*days) * 86400);
  } else {
    return ToolFail("--expires must be a UTC time YYYY-MM-DDTHH:MM:SSZ or a number of days");
  }
  if (!quorb::ParseUtcTime(expires) || *quorb::ParseUtcTime(expires) <= static_cast<std::int64_t>(std::time(nullptr))) {
    return ToolFail("--expires lies in the past: " + expires);
  }
  auto text = quorb::ReadToolFile(path);
  if (!text) return ToolFail("cannot read " + path);
  std::string edited = quorb::EditProfileText(*text, quorb::kSignedSection, "SERIAL", serial.c_str());
  edited = quorb::EditProfileText(edited, quorb::kSignedSection, "EXPIRES", expires.c_str());
  if (args.options.count("setup")) {
    const auto digest = Sha256OfFile(args.options.at("setup"));
    if (!digest) return ToolFail("cannot read " + args.options.at("setup"));
    edited =
        quorb::EditProfileText(edited, quorb::kSignedSection, "SETUPSHA256", quorb::FormatSha256Hex(*digest).data());
  }
  const auto der = SignDetached(edited, args.options.at("cert"), args.options.at("key"));
  if (!der) return ToolFail("signing failed");
  // Should the second write fail, the two files do not match: the launcher refuses them and
  // `params check` says so, until the operator signs again.
  if (!WriteBytes(path + ".sig", *der)) return ToolFail("cannot write " + path + ".sig");
  if (!WriteBytes(path, edited)) return ToolFail("cannot write " + path);
  return 0;
}

// One key line of the file, as the profile reader finds it.
struct KeyLine {
  std::string section;  // as written
  std::string key;
  std::string value;
  int line = 0;
};

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Every key of the first occurrence of each section, with its line, by the profile reading
// rules (CR LF, LF or CR end a line; `;` starts a comment; one outer pair of quotes goes).
std::vector<KeyLine> ReadKeyLines(const std::string& text, std::map<std::string, int>& section_lines) {
  std::vector<KeyLine> keys;
  std::string section;
  bool counted = false;  // the current section is the first of its name
  bool in_section = false;
  int line = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    ++line;
    const std::string_view raw = Trim(std::string_view(text).substr(at, end - at));
    if (!raw.empty() && raw[0] == '[') {
      const std::size_t close = raw.find(']');
      section = std::string(Trim(raw.substr(1, close == std::string_view::npos ? raw.npos : close - 1)));
      in_section = true;
      counted = section_lines.emplace(Upper(section), line).second;
    } else if (in_section && counted && !raw.empty() && raw[0] != ';') {
      const std::size_t equals = raw.find('=');
      if (equals != std::string_view::npos) {
        std::string_view value = Trim(raw.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        keys.push_back({section, std::string(Trim(raw.substr(0, equals))), std::string(value), line});
      }
    }
    if (end >= text.size()) break;
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return keys;
}

// 1 to 4 comma-separated decimal numbers of at most 65535, as a file version has.
bool IsWellFormedVersion(std::string_view text) {
  int pieces = 0;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    const std::string_view piece = text.substr(at, comma == std::string_view::npos ? text.npos : comma - at);
    if (piece.empty() || piece.size() > 5) return false;
    for (const char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoul(std::string(piece)) > 65535 || ++pieces > 4) return false;
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

bool IsWebUrl(std::string_view url) {
  const std::string upper = Upper(url.substr(0, 8));
  return (upper.starts_with("HTTP://") && url.size() > 7) || (upper.starts_with("HTTPS://") && url.size() > 8);
}

int Check(const Arguments& args) {
  if (args.files.size() != 1 || args.options.count("roots") != args.options.count("publisher")) return Usage();
  for (const auto& [name, value] : args.options) {
    if (name != "roots" && name != "publisher" && name != "setup" && name != "client") return Usage();
  }
  const std::string& path = args.files[0];
  const auto text = quorb::ReadToolFile(path);
  if (!text) return ToolFail("cannot read " + path);
  int problems = 0;
  auto report = [&](int line, const std::string& problem) {
    std::printf("%s:%d: %s\n", path.c_str(), line, problem.c_str());
    ++problems;
  };

  std::map<std::string, int> section_lines;
  const std::vector<KeyLine> keys = ReadKeyLines(*text, section_lines);
  std::map<std::string, const KeyLine*> found;  // "SECTION/KEY" of the first of each
  for (const KeyLine& key : keys) {
    const std::string section = Upper(key.section);
    const std::string name = Upper(key.key);
    const bool in_param = section == "PARAM";
    const bool in_signed = section == quorb::kSignedSection;
    if (!in_param && !in_signed) continue;  // the launcher reads no other section
    const auto& known = in_param ? std::vector<std::string>(std::begin(kParamKeys), std::end(kParamKeys))
                                 : std::vector<std::string>(std::begin(kSignedKeys), std::end(kSignedKeys));
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      report(key.line, "unknown key " + key.key + " in [" + key.section + "]: the launcher ignores it");
      continue;
    }
    if (!found.emplace(section + "/" + name, &key).second) {
      report(key.line, name + " is given again: only the first one counts");
      continue;
    }
    if (key.value.size() > kLongestValue) {
      report(key.line, name + " is " + std::to_string(key.value.size()) +
                           " characters long: the launcher reads only the first 255");
    }
  }
  auto value_of = [&](const std::string& at) -> const KeyLine* {
    const auto it = found.find(at);
    return it == found.end() ? nullptr : it->second;
  };
  const KeyLine* version = value_of("PARAM/QUORBVERSION");
  if (version != nullptr && !IsWellFormedVersion(version->value)) {
    report(version->line,
           "QUORBVERSION \"" + version->value + "\" is not one to four numbers (0-65535) separated by commas");
  }
  const KeyLine* setup_url = value_of("PARAM/QUORBSETUP");
  if (setup_url != nullptr && !IsWebUrl(setup_url->value)) {
    report(setup_url->line, "QUORBSETUP \"" + setup_url->value + "\" is not an http or https URL");
  }

  const KeyLine* serial = value_of("SIGNED/SERIAL");
  const KeyLine* expires = value_of("SIGNED/EXPIRES");
  const KeyLine* setup_sha256 = value_of("SIGNED/SETUPSHA256");
  const int signed_line = section_lines.count(quorb::kSignedSection) ? section_lines.at(quorb::kSignedSection) : 1;
  if (serial != nullptr && !quorb::ParseSerial(serial->value)) {
    report(serial->line, "SERIAL \"" + serial->value + "\" is not a number from 1 to 9223372036854775807");
  }
  if (expires != nullptr) {
    const auto at = quorb::ParseUtcTime(expires->value);
    if (!at) {
      report(expires->line, "EXPIRES \"" + expires->value + "\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    } else if (args.options.count("roots") && *at <= static_cast<std::int64_t>(std::time(nullptr))) {
      report(expires->line, "EXPIRES " + expires->value + " has passed: the launcher refuses the file");
    }
  }
  if (setup_sha256 != nullptr && !quorb::ParseSha256Hex(setup_sha256->value)) {
    report(setup_sha256->line, "SETUPSHA256 is not 64 hexadecimal digits");
  }

  if (args.options.count("roots")) {
    const auto roots = quorb::ReadToolFile(args.options.at("roots"));
    if (!roots) return ToolFail("cannot read " + args.options.at("roots"));
    const std::string& publisher = args.options.at("publisher");
    if (section_lines.count(quorb::kSignedSection) == 0) {
      report(1, "no [SIGNED] section: a launcher built to require a signed parameter file refuses it");
    } else {
      if (serial == nullptr) report(signed_line, "[SIGNED] has no SERIAL");
      if (expires == nullptr) report(signed_line, "[SIGNED] has no EXPIRES");
    }
    const auto signature = quorb::ReadToolFile(path + ".sig");
    if (!signature) {
      report(1, "no " + path + ".sig beside it");
    } else {
      const quorb::SignatureCheck check = quorb::VerifyDetachedSignature(
          {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
          {reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()}, publisher, *roots);
      if (check != quorb::SignatureCheck::kValid) {
        report(1, path + ".sig does not verify: " + quorb::DescribeSignatureCheck(check));
      }
    }
    if (args.options.count("setup")) {
      const auto file = quorb::OpenedFile::OpenProgram(args.options.at("setup").c_str());
      const quorb::SignatureCheck check =
          file ? quorb::VerifySetupSignature(*file, publisher, *roots) : quorb::SignatureCheck::kUnreadable;
      if (check != quorb::SignatureCheck::kValid) {
        report(setup_url != nullptr ? setup_url->line : 1,
               "the setup program " + args.options.at("setup") +
                   " does not verify: " + quorb::DescribeSignatureCheck(check));
      }
    }
  }
  if (args.options.count("setup") && setup_sha256 != nullptr) {
    const auto wanted = quorb::ParseSha256Hex(setup_sha256->value);
    const auto digest = Sha256OfFile(args.options.at("setup"));
    if (!digest) return ToolFail("cannot read " + args.options.at("setup"));
    if (wanted && *wanted != *digest) {
      report(setup_sha256->line, "SETUPSHA256 is not the SHA-256 of " + args.options.at("setup") + " (" +
                                     quorb::FormatSha256Hex(*digest).data() + "): the launcher will not run it");
    }
  }
  if (args.options.count("client")) {
    const std::string& client = args.options.at("client");
    char installed[24] = "";
    if (!GetFileVersionString(client.c_str(), installed)) {
      report(version != nullptr ? version->line : 1, client + " has no file version: every run updates it");
    } else {
      char required[256];
      std::snprintf(required, sizeof(required), "%s", version != nullptr ? version->value.c_str() : "1,0,0,1");
      char installed_copy[24];
      std::memcpy(installed_copy, installed, sizeof(installed));
      if (quorb::CompareVersionTexts(installed_copy, required) != 0) {
        report(version != nullptr ? version->line : 1,
               std::string("QUORBVERSION is above the version of ") + client + " (" + installed +
                   "): every run would download and run the setup program again and start the old client");
      }
    }
  }
  if (problems == 0) std::printf("%s: no problems\n", path.c_str());
  return problems == 0 ? 0 : 1;
}

}  // namespace

int ParamsCommand(int argc, char** argv) {
  if (argc < 3) return Usage();
  Arguments args;
  if (!quorb::ParseToolArguments(argc, argv, 3, args)) return Usage();
  const std::string command = argv[2];
  if (command == "sign") return Sign(args);
  if (command == "check") return Check(args);
  return Usage();
}

}  // namespace quorb
