// VerifyDatabase: a reader of a record database file that needs no
// RecordDatabase. It walks the whole file (magic, version, header CRC, blob
// CRC, every block's sizes and CRC, the zlib streams, the record framing, the
// keys block, duplicate keys) and returns the header fields and every record
// (key and value bytes), or the first fault with the byte offset it was found
// at. It is stricter than the loader: bytes the loader never looks at (a gap
// between the values blocks and the keys block, bytes after the keys block,
// leftover values content) are faults here too.
//
// Thread-safety: reentrant; the functions share no state.
#ifndef QUILL_DB_DB_VERIFIER_H_
#define QUILL_DB_DB_VERIFIER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db_format.h"

namespace Tarn::Collections {
class IDatabaseCodec;
}

namespace Tarn::Collections::DB {

struct VerifiedRecord {
  uint32_t key = 0;
  std::string value;  // the value's bytes, as Buffer::Serialize wrote them
};

struct VerifyResult {
  bool ok = false;
  bool header_read = false;  // `header` holds the file's fields
  FileHeader header;
  uint64_t file_size = 0;
  uint32_t values_blocks = 0;           // values blocks walked
  std::vector<VerifiedRecord> records;  // in file order (oldest first); complete when ok
  // When !ok: the first fault and the offset of the field or block it is in.
  std::string fault;
  uint64_t fault_offset = 0;
};

// Verifies the file bytes [data, data + size). `codec` (may be null) decodes
// blocks of a file written with one; without it such a file is a fault.
// A version 1 file is ok with no records once its header CRC matches.
VerifyResult VerifyDatabase(const uint8_t* data, size_t size, IDatabaseCodec* codec = nullptr);

// Reads the file at `path` ("${P}" expanded) and verifies it. A file that
// cannot be opened or read is a fault at offset 0.
VerifyResult VerifyDatabaseFile(const char* path, IDatabaseCodec* codec = nullptr);

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_DB_VERIFIER_H_
