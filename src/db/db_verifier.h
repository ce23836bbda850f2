// VerifyDatabase: a reader of a record database file that needs no
// RecordDatabase. It walks the whole file (magic, version, header CRC, blob
// CRC, every block's sizes and CRC, the zlib streams, the record framing, the
// keys block, duplicate keys) and returns the header fields and every record
// (key and value bytes), or the first fault with the byte offset it was found
// at. Its verdict on the framing is the loader's: both share the checks of
// db_file.h, bytes past the database included.
//
// A file is read as a stream, block by block: the memory the walk takes is
// bounded by its largest block, whatever the file's size, and each record is
// handed to a visitor as the walk reaches it.
//
// Thread-safety: reentrant; the functions share no state.
#ifndef QUILL_DB_DB_VERIFIER_H_
#define QUILL_DB_DB_VERIFIER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/db_format.h"

namespace Tarn::Collections {
class IDatabaseCodec;
}

namespace Tarn::Collections::DB {

class ByteSource;

struct VerifiedRecord {
  uint32_t key = 0;
  std::string value;  // the value's bytes, as Buffer::Serialize wrote them
};

// Receives each record in file order (oldest first) as the walk reaches it;
// `value` is valid only during the call.
using RecordVisitor = std::function<void(uint32_t key, const uint8_t* value, uint32_t length)>;

struct VerifyResult {
  bool ok = false;
  bool header_read = false;  // `header` holds the file's fields
  FileHeader header;
  uint64_t file_size = 0;
  uint32_t values_blocks = 0;  // values blocks walked
  uint32_t records_walked = 0;
  // Every record, in file order, from VerifyDatabase only; complete when ok.
  std::vector<VerifiedRecord> records;
  // When !ok: the first fault and the offset of the field or block it is in.
  std::string fault;
  uint64_t fault_offset = 0;
};

// Verifies the file bytes [data, data + size) and keeps every record in
// `records`. `codec` (may be null) decodes blocks of a file written with one;
// without it such a file is a fault. A version 1 file is ok with no records
// once its header CRC matches.
VerifyResult VerifyDatabase(const uint8_t* data, size_t size, IDatabaseCodec* codec = nullptr);

// Verifies the file at `path` ("${P}" expanded) as it streams it, handing
// each record to `visit` (may be empty); `records` stays empty. A file that
// cannot be opened or read is a fault at offset 0.
VerifyResult VerifyDatabaseFile(const char* path, IDatabaseCodec* codec = nullptr,
                                const RecordVisitor& visit = RecordVisitor());

// Verifies the file `source` streams (positioned anywhere), as
// VerifyDatabaseFile does: for a reader that opens the file itself.
VerifyResult VerifyDatabaseStream(ByteSource& source, IDatabaseCodec* codec,
                                  const RecordVisitor& visit);

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_DB_VERIFIER_H_
