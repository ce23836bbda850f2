// FuzzCodec: the database codec of the fuzz targets and their seeds. Its
// header blob is "QFC" and a key byte; a block it encodes is the byte 'Q'
// and then the block's bytes, each XORed with the key. A blob of another
// form, or a payload that does not start with 'Q', is refused, so the
// loader's codec failure paths are reachable from file bytes.
// Thread-safety: none; one codec per database.
#ifndef QUILL_FUZZ_FUZZ_CODEC_H_
#define QUILL_FUZZ_FUZZ_CODEC_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "db/record_database.h"
#include "tarn/buffer.h"

namespace QuillFuzz {

class FuzzCodec final : public Tarn::Collections::IDatabaseCodec {
 public:
  static constexpr char kBlobTag[3] = {'Q', 'F', 'C'};
  static constexpr uint32_t kBlobSize = 4;
  static constexpr uint8_t kBlockTag = 'Q';
  static constexpr uint8_t kDefaultKey = 0x5A;  // until a blob names another

  explicit FuzzCodec(uint8_t key = kDefaultKey) : key_(key) {}

  // The key of a blob of this codec's form, or false.
  static bool KeyOfBlob(const uint8_t* blob, uint32_t size, uint8_t* key) {
    if (size != kBlobSize || std::memcmp(blob, kBlobTag, sizeof(kBlobTag)) != 0) return false;
    *key = blob[sizeof(kBlobTag)];
    return true;
  }

  // The block's bytes from a payload, or false when it is not of this form.
  static bool Decode(const uint8_t* payload, uint32_t size, uint8_t key,
                     std::vector<uint8_t>* out) {
    if (size == 0 || payload[0] != kBlockTag) return false;
    out->assign(payload + 1, payload + size);
    for (uint8_t& byte : *out) byte ^= key;
    return true;
  }

  static std::vector<uint8_t> Encode(const uint8_t* content, uint32_t size, uint8_t key) {
    std::vector<uint8_t> out(content, content + size);
    for (uint8_t& byte : out) byte ^= key;
    out.insert(out.begin(), kBlockTag);
    return out;
  }

  bool MakeHeaderBlob(uint8_t* destination, uint32_t capacity, uint32_t* size_out) override {
    if (capacity < kBlobSize) return false;
    std::memcpy(destination, kBlobTag, sizeof(kBlobTag));
    destination[sizeof(kBlobTag)] = key_;
    *size_out = kBlobSize;
    return true;
  }

  bool TakeHeaderBlob(const uint8_t* blob, uint32_t size, uint32_t /*user_version*/) override {
    return KeyOfBlob(blob, size, &key_);
  }

  // Straight into the output buffer: nothing here allocates but the buffer,
  // and nothing throws.
  bool EncodeBlock(const uint8_t* content, uint32_t size,
                   Tarn::Collections::Buffer& output) override {
    if (size == UINT32_MAX) return false;
    uint8_t* out = output.AllocateBuffer(size + 1);
    if (out == nullptr) return false;
    out[0] = kBlockTag;
    for (uint32_t i = 0; i < size; ++i) out[i + 1] = content[i] ^ key_;
    return true;
  }

  bool DecodeBlock(const uint8_t* payload, uint32_t size,
                   Tarn::Collections::Buffer& output) override {
    if (size == 0 || payload[0] != kBlockTag) return false;
    if (size == 1) return true;
    uint8_t* out = output.AllocateBuffer(size - 1);
    if (out == nullptr) return false;
    for (uint32_t i = 1; i < size; ++i) out[i - 1] = payload[i] ^ key_;
    return true;
  }

 private:
  uint8_t key_;
};

}  // namespace QuillFuzz

#endif  // QUILL_FUZZ_FUZZ_CODEC_H_
