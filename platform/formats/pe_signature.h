// Where a Windows program keeps its Authenticode signature: the certificate table that its
// headers name. The signature's hash covers the whole program except that table, and the system
// accepts a table with bytes after the signature in it, so that bytes added there after signing
// would reach a setup program that reads its own file's end. Like the system's own padding check,
// this allows the signature and the zeros that align it, nothing more. (What the signature holds
// unsigned by its nature, its certificates and its unsigned attributes, stays: a setup program
// must not trust data it reads from its certificate table.) Outside bytes in, a range out.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/formats/resource_data.h"

namespace quorb {

// The one signature of the PE image (PE32 or PE32+) of `file_size` bytes, as the range of its
// DER PKCS#7 SignedData, when the image's certificate table holds that signature and nothing
// else: the table ends the file, it is one entry of revision 2.0 and type PKCS_SIGNED_DATA, and
// the entry is the signature's one DER SEQUENCE followed by fewer than 8 zero bytes that round
// it up to 8 (counted in the entry's length or not, as signing tools differ). Nothing otherwise:
// the file is no such image, names no table, or the table holds more.
[[nodiscard]] std::optional<FileRange> FindSoleAuthenticodeSignature(std::uint64_t file_size,
                                                                     const ReadAtFunction& read_at);

}  // namespace quorb
