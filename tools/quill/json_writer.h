// QuillTool::JsonWriter: compact JSON text appended to a string the caller
// keeps from one answer to the next, so that an answer allocates only when
// it is longer than every one before it. Strings are written as UTF-8, with
// \" \\ \b \f \n \r \t and \u00xx (lower-case) for the other control
// characters; a byte that is not part of strict UTF-8 is written as U+FFFD.
// Thread-safety: one writer per thread.
#ifndef QUILL_TOOLS_JSON_WRITER_H_
#define QUILL_TOOLS_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace QuillTool {

class JsonWriter {
 public:
  // Appends to `out`. REQUIRES: `out` outlives the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next value of an object.
  void key(std::string_view name);

  void string(std::string_view bytes);
  void number(uint64_t value);
  void boolean(bool value);
  void null();
  // `bytes` as a string of lower-case hex digits, two per byte.
  void hex_string(std::string_view bytes);
  // A value already written as JSON text.
  void raw(std::string_view text);

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  static constexpr unsigned kMaxDepth = 64;
  std::string& out_;
  uint64_t has_items_ = 0;  // per open container (bit = depth - 1): a value was written in it
  unsigned depth_ = 0;
  bool after_key_ = false;
};

// `bytes` as a JSON string, appended to `out`.
void append_json_string(std::string& out, std::string_view bytes);
// The same without the quotes: `bytes` escaped, to be a part of a string.
void append_json_escaped(std::string& out, std::string_view bytes);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_JSON_WRITER_H_
