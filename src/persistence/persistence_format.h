// Where the module keeps its database file and which versions the file
// carries, for the serializer: the constants are public (quill/
// database_file.h), since a host finds and checks the file by them; the
// format version they name is the one the record database writes.
#ifndef QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_
#define QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_

#include "db/db_format.h"
#include "quill/database_file.h"

static_assert(ZOR::Quill::PersistenceFormat::kFormatVersion ==
                  Tarn::Collections::DB::Format::kVersion,
              "quill/database_file.h names the format version the record database writes");

#endif  // QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_
