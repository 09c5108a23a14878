// quorb-sign params sign <kt.ini> --cert CERT.pem --key KEY.pem --serial N --expires TIME|DAYS
//     [--setup FILE --roots ROOTS.pem --publisher NAME] [--client FILE] [--last-serial N | --previous OLD.ini]
//     [--force]
// quorb-sign params check <kt.ini> [--roots ROOTS.pem --publisher NAME] [--setup FILE] [--client FILE]
//     [--last-serial N | --previous OLD.ini]
//
// `sign` writes SERIAL, EXPIRES (and, with --setup, the SHA-256 of that whole file as SETUPSHA256;
// without it, no SETUPSHA256) into section [SIGNED] of kt.ini, checks what it is about to sign as
// `check` does, then writes kt.ini.sig beside it: a DER CMS SignedData with detached content over
// exactly the bytes of kt.ini, SHA-256, as `openssl cms -sign -binary -outform DER -md sha256
// -nosmimecap` makes it. `check` prints each problem as `kt.ini:<line>: <problem>`.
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
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/setup_signature.h"
#include "env/version_check.h"
#include "params/launcher_param.h"
#include "params/signed_params.h"
#include "platform/formats/profile_text.h"
#include "platform/opened_file.h"
#include "tools/param_check.h"
#include "tools/tool_arguments.h"

namespace quorb {
namespace {

// Prints this subcommand's usage to stderr and returns 2, the status that Sign, Check and
// ParamsCommand return unchanged for a command line they cannot use.
int Usage() {
  std::fputs(
      "usage: quorb-sign params sign KT.INI --cert CERT.pem --key KEY.pem --serial N --expires TIME|DAYS\n"
      "           [--setup FILE --roots ROOTS.pem --publisher NAME] [--client FILE]\n"
      "           [--last-serial N | --previous OLD.INI] [--force]\n"
      "       quorb-sign params check KT.INI [--roots ROOTS.pem --publisher NAME] [--setup FILE] [--client FILE]\n"
      "           [--last-serial N | --previous OLD.INI]\n"
      "TIME is UTC, YYYY-MM-DDTHH:MM:SSZ; DAYS a number of days from now. sign refuses a file with a problem\n"
      "unless --force is given.\n",
      stderr);
  return 2;
}

using quorb::ToolFail;

// Stores `bytes` at `path` through the temporary `path + ".new"` renamed over it, and returns
// false when writing, closing or renaming fails; on every failure the temporary is removed.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  // Written beside it and renamed over it: a failed write leaves the old file whole.
  const std::string temporary = path + ".new";
  {
    // The inner scope ends the stream before the rename, and `out` is tested after close() so that
    // an error while flushing also counts, and a short temporary is never renamed into place.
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

// The SHA-256 of the whole file at `path`, read in blocks of 1 MiB so that a setup program of any
// size hashes in that much memory; nothing when the file cannot be opened or read, or a digest
// step fails.
std::optional<std::array<std::uint8_t, 32>> Sha256OfFile(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::ifstream in(path, std::ios::binary);
  if (!context || !in || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1u << 20);
  // The loop ends after the first short read, since reaching the end of the file makes the stream
  // false; that last block is still hashed through gcount(). For example, a 2.5 MiB file takes two
  // full reads, then one of 0.5 MiB that ends the loop.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  // End of file also left the stream false, so only bad() tells a real read error apart from a
  // normal finish.
  if (in.bad()) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

// Seconds since the epoch as a UTC time in the TIME form the usage names, YYYY-MM-DDTHH:MM:SSZ;
// the text stays empty when gmtime_r cannot convert the value.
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
  // The content is signed from memory, the same string that Sign later stores in the parameter
  // file, so the signature covers exactly the bytes written.
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                 BIO_free);
  if (!cert || !key || !data) return std::nullopt;
  // CMS_BINARY keeps the bytes from any line-ending translation, CMS_DETACHED leaves the content
  // out of the DER, and CMS_PARTIAL lets the signer be added before CMS_final hashes the data;
  // unlike the setup program's signature, no chain certificates are put in.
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
  // The DER is copied out of OpenSSL's buffer, which is then freed, so the caller owns only the
  // string.
  std::string der(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(size));
  OPENSSL_free(raw);
  return der;
}

// True when every option given appears in `allowed`, and also when none is given; callers answer a
// false with the usage.
bool OnlyOptions(const Arguments& args, std::initializer_list<const char*> allowed) {
  for (const auto& [name, value] : args.options) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; })) return false;
  }
  return true;
}

// The SERIAL published last, from --last-serial or --previous (the higher of the two); false, with
// the cause shown, when one is given that does not read.
bool LastSerial(const Arguments& args, quorb::ParamCheckOptions& options) {
  if (args.options.count("last-serial")) {
    const auto serial = quorb::ParseSerial(args.options.at("last-serial"));
    if (!serial) {
      ToolFail("--last-serial must be a number from 1 to 9223372036854775807");
      return false;
    }
    options.last_serial = serial;
  }
  if (args.options.count("previous")) {
    const std::string& previous = args.options.at("previous");
    const auto text = quorb::ReadToolFile(previous);
    const auto value =
        text ? quorb::FindProfileValue(*text, quorb::kSignedSection, "SERIAL") : std::optional<std::string>();
    const auto serial = value ? quorb::ParseSerial(*value) : std::nullopt;
    if (!serial) {
      // The message tells an unreadable file apart from a readable one without a usable SERIAL in
      // [SIGNED].
      ToolFail(text ? previous + " holds no valid SERIAL in [SIGNED]" : "cannot read " + previous);
      return false;
    }
    // With both options given, the higher wins: --last-serial 7 and an OLD.ini whose SERIAL is 5
    // give 7. value_or(0) lets --previous set the value alone.
    options.last_serial = std::max(options.last_serial.value_or(0), *serial);
  }
  return true;
}

// Every problem of `text`, the parameter file at `path`, as `check` reports them. `signing`: the
// text is about to be signed, so there is no signature yet to check and its [SIGNED] keys were
// just written. Nothing, with the cause shown, when a file an option names cannot be read.
std::optional<std::vector<quorb::ParamProblem>> FindProblems(const std::string& path, const std::string& text,
                                                             const Arguments& args, bool signing) {
  quorb::ParamCheckOptions options;
  // Reading --last-serial and --previous comes first, so that a bad value stops the run before any
  // check is reported.
  if (!LastSerial(args, options)) return std::nullopt;
  quorb::ParamReading reading;
  std::vector<quorb::ParamProblem> problems = quorb::CheckParamText(text, options, reading);
  auto report = [&](std::size_t line, const std::string& problem) { problems.push_back({line, problem}); };

  const std::size_t version_line = reading.quorb_version ? reading.quorb_version->line : 1;
  const std::size_t setup_line = reading.quorb_setup ? reading.quorb_setup->line : 1;
  // Every signature check needs --roots; Sign and Check accept --roots only together with
  // --publisher, so the at("publisher") below always finds it.
  if (args.options.count("roots")) {
    const auto roots = quorb::ReadToolFile(args.options.at("roots"));
    if (!roots) {
      ToolFail("cannot read " + args.options.at("roots"));
      return std::nullopt;
    }
    const std::string& publisher = args.options.at("publisher");
    // While signing, the [SIGNED] keys were just written and no .sig matches the new text yet, so
    // these checks belong to `check` alone.
    if (!signing) {
      if (reading.signed_line == 0) {
        report(1, "no [SIGNED] section: a launcher built to require a signed parameter file refuses it");
      } else {
        if (!reading.serial) report(reading.signed_line, "[SIGNED] has no SERIAL");
        if (!reading.expires) report(reading.signed_line, "[SIGNED] has no EXPIRES");
      }
      if (reading.expires) {
        const auto at = quorb::ParseUtcTime(reading.expires->value);
        // An EXPIRES equal to the current second already counts as passed.
        if (at && *at <= static_cast<std::int64_t>(std::time(nullptr))) {
          report(reading.expires->line,
                 "EXPIRES " + reading.expires->value + " has passed: the launcher refuses the file");
        }
      }
      const auto signature = quorb::ReadToolFile(path + ".sig");
      if (!signature) {
        report(1, "no " + path + ".sig beside it");
      } else {
        // The signature is checked over `text` exactly as read, so any byte changed after signing,
        // down to a line ending, makes it fail.
        const quorb::SignatureCheck check = quorb::VerifyDetachedSignature(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
            {reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()}, publisher, *roots);
        if (check != quorb::SignatureCheck::kValid) {
          report(1, path + ".sig does not verify: " + quorb::DescribeSignatureCheck(check));
        }
      }
    }
    if (args.options.count("setup")) {
      const auto file = quorb::OpenedFile::OpenProgram(args.options.at("setup").c_str());
      const quorb::SignatureCheck check =
          file ? quorb::VerifySetupSignature(*file, publisher, *roots) : quorb::SignatureCheck::kUnreadable;
      if (check != quorb::SignatureCheck::kValid) {
        report(setup_line, "the setup program " + args.options.at("setup") +
                               " does not verify: " + quorb::DescribeSignatureCheck(check));
      }
    }
  }
  // The hash is compared only when the file holds SETUPSHA256; a value that does not parse as hex
  // is not compared here. When signing with --setup, this value was just written from the digest
  // of the same file.
  if (args.options.count("setup") && reading.setup_sha256) {
    const auto wanted = quorb::ParseSha256Hex(reading.setup_sha256->value);
    const auto digest = Sha256OfFile(args.options.at("setup"));
    if (!digest) {
      ToolFail("cannot read " + args.options.at("setup"));
      return std::nullopt;
    }
    if (wanted && *wanted != *digest) {
      report(reading.setup_sha256->line, "SETUPSHA256 is not the SHA-256 of " + args.options.at("setup") + " (" +
                                             quorb::FormatSha256Hex(*digest).data() +
                                             "): the launcher will not run it");
    }
  }
  if (args.options.count("client")) {
    const std::string& client = args.options.at("client");
    char installed[24] = "";
    if (!GetFileVersionString(client.c_str(), installed)) {
      report(version_line, client + " has no file version: every run updates it");
    } else {
      // The version the launcher requires: the one it reads, else its default.
      const quorb::ParamKey* row = quorb::FindParamKey("QUORBVERSION");
      // `required` is what the launcher reads for QUORBVERSION, else the key table's default;
      // snprintf cuts a longer value to fit the buffer.
      char required[256];
      std::snprintf(required, sizeof(required), "%s",
                    reading.quorb_version ? reading.quorb_version->value.c_str() : row->default_value);
      // CompareVersionTexts gets a copy, so the message below prints `installed` just as
      // GetFileVersionString filled it.
      char installed_copy[24];
      std::memcpy(installed_copy, installed, sizeof(installed));
      if (quorb::CompareVersionTexts(installed_copy, required) != 0) {
        const std::string above = " is above the version of " + client + " (" + installed +
                                  "): every run would download and run the setup program again and start the old "
                                  "client";
        // The wording depends on whether the version came from the file or from the launcher's
        // default.
        report(version_line, reading.quorb_version ? "QUORBVERSION" + above
                                                   : "no QUORBVERSION: the launcher requires " +
                                                         std::string(row->default_value) + ", which" + above);
      }
    }
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const quorb::ParamProblem& a, const quorb::ParamProblem& b) { return a.line < b.line; });
  return problems;
}

// One line per problem on stdout, as `path:line: text`.
void PrintProblems(const std::string& path, const std::vector<quorb::ParamProblem>& problems) {
  for (const quorb::ParamProblem& problem : problems) {
    std::printf("%s:%zu: %s\n", path.c_str(), problem.line, problem.text.c_str());
  }
}

// `force` signs even a file with problems; the four options in the loop are required, and --roots
// and --publisher must come together.
int Sign(const Arguments& args, bool force) {
  for (const char* needed : {"cert", "key", "serial", "expires"}) {
    if (!args.options.count(needed)) return Usage();
  }
  if (args.files.size() != 1 || args.options.count("roots") != args.options.count("publisher") ||
      !OnlyOptions(args, {"cert", "key", "serial", "expires", "setup", "roots", "publisher", "client", "last-serial",
                          "previous"})) {
    return Usage();
  }
  // A pinned setup program that does not verify would stop every player's update: with the roots
  // it is checked below; without them the operator is told that it was not.
  if (args.options.count("setup") && !args.options.count("roots")) {
    std::fputs("quorb-sign: note: the setup program's signature was not checked (give --roots and --publisher)\n",
               stderr);
  }
  const std::string& path = args.files[0];
  const std::string& serial = args.options.at("serial");
  if (!quorb::ParseSerial(serial)) return ToolFail("--serial must be a number from 1 to 9223372036854775807");
  const std::string& expires_arg = args.options.at("expires");
  std::string expires;
  // --expires is either a UTC time taken as given or a number of days from now, at most 100000: 30
  // gives now + 2592000 seconds.
  if (quorb::ParseUtcTime(expires_arg)) {
    expires = expires_arg;
  } else if (const auto days = quorb::ParseSerial(expires_arg); days && *days <= 100000) {
    expires = FormatUtc(static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(*days) * 86400);
  } else {
    return ToolFail("--expires must be a UTC time YYYY-MM-DDTHH:MM:SSZ or a number of days");
  }
  // Both forms have to land after the current second, or nothing is written.
  if (!quorb::ParseUtcTime(expires) || *quorb::ParseUtcTime(expires) <= static_cast<std::int64_t>(std::time(nullptr))) {
    return ToolFail("--expires lies in the past: " + expires);
  }
  auto text = quorb::ReadToolFile(path);
  if (!text) return ToolFail("cannot read " + path);
  // The keys are set in [SIGNED] of a copy; `edited` is what gets checked, signed and written, and
  // the original text is never changed on disk before that.
  std::string edited = quorb::EditProfileText(*text, quorb::kSignedSection, "SERIAL", serial.c_str());
  edited = quorb::EditProfileText(edited, quorb::kSignedSection, "EXPIRES", expires.c_str());
  std::string setup_hash = "none";
  if (args.options.count("setup")) {
    const auto digest = Sha256OfFile(args.options.at("setup"));
    if (!digest) return ToolFail("cannot read " + args.options.at("setup"));
    setup_hash = quorb::FormatSha256Hex(*digest).data();
    edited = quorb::EditProfileText(edited, quorb::kSignedSection, "SETUPSHA256", setup_hash.c_str());
  } else {
    // A hash left from an earlier signing names another setup program: every copy of it goes.
    for (int i = 0; i < 1000 && quorb::FindProfileValue(edited, quorb::kSignedSection, "SETUPSHA256"); ++i) {
      edited = quorb::EditProfileText(edited, quorb::kSignedSection, "SETUPSHA256", nullptr);
    }
  }
  // `signing` is true, so the missing .sig and the just-written [SIGNED] keys are not reported;
  // LastSerial and the setup checks still are.
  const auto problems = FindProblems(path, edited, args, true);
  if (!problems) return 1;
  PrintProblems(path, *problems);
  if (!problems->empty()) {
    if (!force) {
      std::fprintf(stderr, "quorb-sign: %s has %zu problem(s) and was not signed (--force signs it anyway)\n",
                   path.c_str(), problems->size());
      return 1;
    }
    std::fprintf(stderr, "quorb-sign: signing %s anyway (--force), with %zu problem(s)\n", path.c_str(),
                 problems->size());
  }
  // The signature covers `edited`, the same string WriteBytes stores in the file below.
  const auto der = SignDetached(edited, args.options.at("cert"), args.options.at("key"));
  if (!der) return ToolFail("signing failed");
  // Should the second write fail, the two files do not match: the launcher refuses them and
  // `params check` says so, until the operator signs again.
  if (!WriteBytes(path + ".sig", *der)) return ToolFail("cannot write " + path + ".sig");
  if (!WriteBytes(path, edited)) return ToolFail("cannot write " + path);
  std::printf("%s: signed with SERIAL %s, EXPIRES %s, SETUPSHA256 %s; wrote %s.sig\n", path.c_str(), serial.c_str(),
              expires.c_str(), setup_hash.c_str(), path.c_str());
  return 0;
}

// Exit status 0 only when no problem is found; 1 for problems or a file that cannot be read; 2 for
// a command line it cannot use.
int Check(const Arguments& args) {
  if (args.files.size() != 1 || args.options.count("roots") != args.options.count("publisher") ||
      !OnlyOptions(args, {"roots", "publisher", "setup", "client", "last-serial", "previous"})) {
    return Usage();
  }
  const std::string& path = args.files[0];
  const auto text = quorb::ReadToolFile(path);
  if (!text) return ToolFail("cannot read " + path);
  const auto problems = FindProblems(path, *text, args, false);
  if (!problems) return 1;
  PrintProblems(path, *problems);
  if (problems->empty()) std::printf("%s: no problems\n", path.c_str());
  return problems->empty() ? 0 : 1;
}

}  // namespace

int ParamsCommand(int argc, char** argv) {
  if (argc < 3) return Usage();
  // --force is the one option without a value.
  std::vector<char*> rest(argv, argv + argc);
  const auto forced =
      std::remove_if(rest.begin() + 3, rest.end(), [](const char* a) { return std::strcmp(a, "--force") == 0; });
  // remove_if moved any --force to the end, so a non-end `forced` means one was given; erase then
  // drops every copy.
  const bool force = forced != rest.end();
  rest.erase(forced, rest.end());
  Arguments args;
  if (!quorb::ParseToolArguments(static_cast<int>(rest.size()), rest.data(), 3, args)) return Usage();
  const std::string command = argv[2];
  if (command == "sign") return Sign(args, force);
  // Only `sign` accepts --force; with any other subcommand it is a usage error.
  if (force) return Usage();
  if (command == "check") return Check(args);
  return Usage();
}

}  // namespace quorb
