// Compact JSON text into a kept string.
#include "json_writer.h"

#include "entity_json.h"

namespace QuillTool {

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const uint64_t bit = uint64_t{1} << ((depth_ - 1) % kMaxDepth);
  if ((has_items_ & bit) != 0) out_.push_back(',');
  has_items_ |= bit;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  ++depth_;
  has_items_ &= ~(uint64_t{1} << ((depth_ - 1) % kMaxDepth));
}

void JsonWriter::close(char bracket) {
  out_.push_back(bracket);
  if (depth_ != 0) --depth_;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view bytes) {
  before_value();
  append_json_string(out_, bytes);
}

void JsonWriter::number(uint64_t value) {
  before_value();
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) out_.push_back(digits[--count]);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::hex_string(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  before_value();
  out_.push_back('"');
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out_.push_back(kDigits[byte >> 4]);
    out_.push_back(kDigits[byte & 0x0F]);
  }
  out_.push_back('"');
}

void JsonWriter::raw(std::string_view text) {
  before_value();
  out_.append(text);
}

void append_json_string(std::string& out, std::string_view bytes) {
  out.push_back('"');
  append_json_escaped(out, bytes);
  out.push_back('"');
}

void append_json_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      const size_t length = utf8_sequence_length(bytes, i);
      if (length == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kDigits[byte >> 4]);
          out.push_back(kDigits[byte & 0x0F]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
}

}  // namespace QuillTool
