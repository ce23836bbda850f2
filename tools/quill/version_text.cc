// What `quill --version` prints.
#include <string>

#include "build_commit.h"
#include "commands.h"
#include "db_commands.h"

namespace QuillTool {

// Joins build-time macros and two format constants into two lines of text, leaving the last
// without a line end.
std::string version_text() {
  std::string text = std::string("quill ") + QUILL_VERSION;
  // With an empty build type the text reads "default build".
  const std::string build_type = *QUILL_BUILD_TYPE != '\0' ? QUILL_BUILD_TYPE : "default";
  // The commit and compiler macros must be string literals, since they are joined to their
  // neighbours at compile time.
  text += " (commit " QUILL_BUILD_COMMIT ", " + build_type + " build, " QUILL_COMPILER ")";
  text += "\nwrites database files: \"ZORB\" format version " +
          std::to_string(ZOR::Quill::PersistenceFormat::kFormatVersion) + ", user version " +
          std::to_string(kWrittenUserVersion) + " (one store snapshot per entity type)";
  return text;
}

}  // namespace QuillTool
