// The portable part of the base library: hashes, zlib, paths, growth rule,
// buffers, strings, log and memory helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/buffer.h"
#include "tarn/hashes.h"
#include "tarn/log.h"
#include "tarn/path.h"
#include "tarn/string.h"
#include "tarn/utils.h"
#include "tarn/zlib.h"

namespace {

using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;

// Takes the length from the buffer and not from a terminator, so zero bytes inside the content
// take part in comparisons.
std::string Text(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

// ---------------------------------------------------------------- CRC-32

struct CrcCase {
  const char* text;
  uint32_t crc;
};

const CrcCase kCrcCases[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"123456789", 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

TEST(Crc32Test, KnownAnswersInOneBlockAndInPieces) {
  for (const CrcCase& c : kCrcCases) {
    SCOPED_TRACE(c.text);
    size_t size = std::strlen(c.text);
    EXPECT_EQ(Tarn::Hashes::CRC32::Compute(c.text, size), c.crc);
    // The generic hash has to give the same value as CRC-32, so the two can be exchanged for one
    // another.
    EXPECT_EQ(Tarn::Hashes::GenericHash::ComputeFromBuffer(c.text, size), c.crc);

    Tarn::Hashes::CRC32 crc;
    crc.Init();
    // Rounds down, so "a" is split into nothing and one byte, which also tries an Update of length
    // zero; "123456789" is split into 4 and 5.
    size_t half = size / 2;
    crc.Update(c.text, half);
    // Reading the value midway gives the finished CRC of the bytes so far and must not disturb the
    // running state, as the second Update continues from it.
    EXPECT_EQ(crc.GetValue(), Tarn::Hashes::CRC32::Compute(c.text, half));
    crc.Update(c.text + half, size - half);
    EXPECT_EQ(crc.GetValue(), c.crc);
    EXPECT_EQ(crc.Final(), c.crc);
  }
}

TEST(Crc32Test, InitStartsOver) {
  Tarn::Hashes::CRC32 crc;
  crc.Init();
  crc.Update("garbage", 7);
  // Finishes the first sum, so the Init that follows is tried on a used and completed object.
  crc.Final();
  crc.Init();
  crc.Update("123456789", 9);
  EXPECT_EQ(crc.Final(), 0xCBF43926u);
}

// ---------------------------------------------------------------- zlib

std::vector<uint8_t> Repetitive(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Cycles through the five letters; the remainder stays below 5, so the terminator of the literal
  // is never taken.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>("quill"[i % 5]);
  return bytes;
}

// A linear congruential generator with a fixed seed: the bytes look random and hardly compress,
// yet are the same on every run. Multiplication and addition wrap at 32 bits by design. The top
// byte is used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> PseudoRandom(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& source, uint32_t level) {
  // The bound is the worst case for this length, so lack of room cannot be why a compression here
  // fails.
  std::vector<uint8_t> out(Tarn::ZLib::ZcompressBound(static_cast<uint32_t>(source.size())));
  // Goes in as the room available and comes back as the bytes written, which the resize below then
  // cuts to.
  uint32_t size = static_cast<uint32_t>(out.size());
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(Tarn::ZLib::Zcompress(out.data(), &size, source.data(),
                                    static_cast<uint32_t>(source.size()), level));
  out.resize(size);
  return out;
}

TEST(ZLibTest, RoundTrip) {
  // Covers no input at all, a single byte, a long input that shrinks well and one that hardly
  // shrinks.
  const std::vector<uint8_t> sources[] = {{}, {'x'}, Repetitive(65536), PseudoRandom(4096)};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.size());
    std::vector<uint8_t> packed = Compress(source, Tarn::ZLib::kDefaultLevel);
    // Even empty input gives a stream, since the zlib header and checksum are written regardless.
    ASSERT_FALSE(packed.empty());
    // One byte more than needed, so the returned size has to come down to the true length, and the
    // output has real memory even for the empty source.
    std::vector<uint8_t> unpacked(source.size() + 1);
    uint32_t size = static_cast<uint32_t>(unpacked.size());
    ASSERT_TRUE(Tarn::ZLib::ZlibUncompress(unpacked.data(), &size, packed.data(),
                                           static_cast<uint32_t>(packed.size())));
    unpacked.resize(size);
    EXPECT_EQ(unpacked, source);
  }
}

TEST(ZLibTest, DefaultLevelIsZlibsDefault) {
  std::vector<uint8_t> source = PseudoRandom(2048);
  for (size_t i = 0; i < source.size(); i += 3) source[i] = 'q';  // give it some redundancy
  EXPECT_EQ(Compress(source, Tarn::ZLib::kDefaultLevel), Compress(source, 6));
  // Shows that the level matters for this input; otherwise the equality above would prove nothing
  // about the default.
  EXPECT_NE(Compress(source, Tarn::ZLib::kDefaultLevel), Compress(source, 1));
}

TEST(ZLibTest, FailuresLeaveSizesAlone) {
  std::vector<uint8_t> source = PseudoRandom(1024);
  std::vector<uint8_t> out(16);
  uint32_t size = static_cast<uint32_t>(out.size());
  // 1024 pseudo-random bytes cannot fit in 16. The size must still hold the capacity afterwards,
  // not a partial count.
  EXPECT_FALSE(Tarn::ZLib::Zcompress(out.data(), &size, source.data(), 1024, 6));  // no room
  EXPECT_EQ(size, 16u);
  out.resize(2048);
  size = static_cast<uint32_t>(out.size());
  // There is plenty of room now, so only the level can be the reason; zlib's levels end at 9.
  EXPECT_FALSE(Tarn::ZLib::Zcompress(out.data(), &size, source.data(), 1024, 10));  // bad level

  std::vector<uint8_t> packed = Compress(source, Tarn::ZLib::kDefaultLevel);
  std::vector<uint8_t> unpacked(1023);  // one byte short
  size = static_cast<uint32_t>(unpacked.size());
  EXPECT_FALSE(Tarn::ZLib::ZlibUncompress(unpacked.data(), &size, packed.data(),
                                          static_cast<uint32_t>(packed.size())));
  EXPECT_EQ(size, 1023u);

  // The output now has its full 1024 bytes, so the failure must come from the stream itself:
  // either the decoder stumbles or the checksum at its end does not match.
  packed[packed.size() / 2] ^= 0x55;  // damaged stream
  unpacked.resize(1024);
  size = 1024;
  EXPECT_FALSE(Tarn::ZLib::ZlibUncompress(unpacked.data(), &size, packed.data(),
                                          static_cast<uint32_t>(packed.size())));
}

// zlib's working memory comes from the memory functions in use: when they
// give none, inflate says so, apart from a stream that is bad.
TEST(ZLibTest, UncompressTellsMissingMemoryFromABadStream) {
  // Static because the memory functions are plain pointers without a context, and a member of a
  // local struct cannot reach the test's ordinary locals.
  static int allocations = 0;
  struct Counting {
    static void* Allocate(size_t size) {
      ++allocations;
      return std::malloc(size);
    }
    static void* Refuse(size_t) { return nullptr; }
  };
  std::vector<uint8_t> source = PseudoRandom(4096);
  std::vector<uint8_t> packed = Compress(source, Tarn::ZLib::kDefaultLevel);
  std::vector<uint8_t> unpacked(source.size());
  // Every call gets the full capacity again and writes into the same output vector, so its content
  // is only meaningful right after a kOk.
  auto uncompress = [&](const std::vector<uint8_t>& stream) {
    uint32_t size = static_cast<uint32_t>(unpacked.size());
    return Tarn::ZLib::Uncompress(unpacked.data(), &size, stream.data(),
                                  static_cast<uint32_t>(stream.size()));
  };
  // The setting is shared by all later zlib calls until it is replaced. The pair must match:
  // Allocate takes from malloc, so free can give it back.
  Tarn::ZLib::SetMemoryFunctions(&Counting::Allocate, &std::free);
  EXPECT_EQ(uncompress(packed), Tarn::ZLib::UncompressResult::kOk);
  EXPECT_EQ(unpacked, source);
  EXPECT_GT(allocations, 0);
  // The counter keeps running, so its value is kept here to tell deflate's allocations from those
  // of inflate.
  const int inflate_allocations = allocations;
  EXPECT_EQ(Compress(source, Tarn::ZLib::kDefaultLevel), packed);
  EXPECT_GT(allocations, inflate_allocations);  // deflate's memory comes from there too

  Tarn::ZLib::SetMemoryFunctions(&Counting::Refuse, &std::free);
  // The same stream was decoded a moment ago, so memory is the only thing that can have gone
  // wrong.
  EXPECT_EQ(uncompress(packed), Tarn::ZLib::UncompressResult::kNoMemory);
  // A pair of nulls brings back the default functions, and the next call shows that the refusal
  // left nothing behind.
  Tarn::ZLib::SetMemoryFunctions(nullptr, nullptr);
  EXPECT_EQ(uncompress(packed), Tarn::ZLib::UncompressResult::kOk);
  std::vector<uint8_t> bad = packed;
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_EQ(uncompress(bad), Tarn::ZLib::UncompressResult::kBadStream);
  // A stream that simply stops halfway counts as bad too, although none of its bytes is wrong.
  std::vector<uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
  EXPECT_EQ(uncompress(cut), Tarn::ZLib::UncompressResult::kBadStream);
}

// ---------------------------------------------------------------- paths

TEST(PathTest, Join) {
  struct Case {
    const char* path;
    const char* component;
    const char* joined;
  };
  // Exactly one slash ends up between the parts, whether neither side brings one ("a" and "b") or
  // one of them does ("a/" or "/b"). The root keeps its own slash, and the placeholder is joined
  // as ordinary text, without being expanded.
  const Case cases[] = {
      {"", "a", "a"},       {"a", "b", "a/b"},
      {"a/", "b", "a/b"},   {"a", "/b", "a/b"},
      {"a", "", "a"},       {"${P}", "quill", "${P}/quill"},
      {"/", "etc", "/etc"}, {"${P}/quill", "quill.db", "${P}/quill/quill.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.component);
    // Join changes the path in place, so every row starts with a fresh string.
    Tarn::Utils::String path(c.path);
    EXPECT_TRUE(Tarn::OS::Path::Join(path, c.component));
    EXPECT_STREQ(path.CStr(), c.joined);
  }
}

TEST(PathTest, RemoveLast) {
  struct Case {
    const char* path;
    bool removed;
    const char* rest;
  };
  // Trailing slashes go together with the last component, and so do doubled ones before it: "a/b/"
  // and "a//b" both leave "a". The slash of the root is kept, so "/a" leaves "/". With nothing
  // above the last component the result is false and the text stays as it was.
  const Case cases[] = {
      {"a/b", true, "a"},
      {"a/b/", true, "a"},
      {"a//b", true, "a"},
      {"/a", true, "/"},
      {"${P}/quill/quill.db", true, "${P}/quill"},
      {"a", false, "a"},
      {"/", false, "/"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Tarn::Utils::String path(c.path);
    EXPECT_EQ(Tarn::OS::Path::RemoveLast(path), c.removed);
    EXPECT_STREQ(path.CStr(), c.rest);
  }
}

// The placeholder folder is shared state, so it is reset after each test, even one that stopped
// early.
class PlaceholderTest : public ::testing::Test {
 protected:
  void TearDown() override { Tarn::OS::Path::SetPlaceholderFolder(nullptr); }

  static std::string Expanded(const char* path) {
    char out[256];
    EXPECT_TRUE(Tarn::OS::Path::Expand(path, out, sizeof(out)));
    return out;
  }
};

TEST_F(PlaceholderTest, ExpandsOnlyALeadingPlaceholder) {
  struct Case {
    const char* folder;
    const char* path;
    const char* expanded;
  };
  // A slash is put in where the folder and the rest would touch ("${P}quill") and not doubled
  // where the folder already ends in one. Further into the path the placeholder is ordinary text.
  // With no folder set it stands for the current folder, ".".
  const Case cases[] = {
      {"/data/x", "${P}/quill/quill.db", "/data/x/quill/quill.db"},
      {"/data/x", "${P}", "/data/x"},
      {"/data/x", "${P}quill", "/data/x/quill"},
      {"/data/x/", "${P}/quill", "/data/x/quill"},
      {"/data/x", "rel/${P}/a", "rel/${P}/a"},
      {"/data/x", "/abs/a", "/abs/a"},
      {nullptr, "${P}/a", "./a"},
      {"", "${P}/a", "./a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Tarn::OS::Path::SetPlaceholderFolder(c.folder);
    EXPECT_EQ(Expanded(c.path), c.expanded);
  }
}

TEST_F(PlaceholderTest, FolderTextIsCopied) {
  char folder[] = "/first";
  Tarn::OS::Path::SetPlaceholderFolder(folder);
  // Both texts have six characters, so the copy fits the array. Had only the pointer been kept,
  // the expansion would now start with /other.
  std::strcpy(folder, "/other");
  EXPECT_EQ(Expanded("${P}/a"), "/first/a");
}

TEST_F(PlaceholderTest, ExpandRespectsCapacity) {
  Tarn::OS::Path::SetPlaceholderFolder("/abc");
  char out[8];
  EXPECT_TRUE(Tarn::OS::Path::Expand("${P}/de", out, 8));  // 7 bytes and terminator
  EXPECT_STREQ(out, "/abc/de");
  // "/abc/def" has 8 characters and needs a ninth byte for its terminator.
  EXPECT_FALSE(Tarn::OS::Path::Expand("${P}/def", out, 8));
  EXPECT_FALSE(Tarn::OS::Path::Expand(nullptr, out, 8));
}

// ---------------------------------------------------------------- growth rule

TEST(CollectionGrowthTest, NextCapacity) {
  struct Case {
    // With grow_type 0 the next capacity is the old one plus the step; with 1 it is the old one
    // plus the larger of the step and half the old capacity. Either way max_count is the ceiling.
    uint32_t capacity, step, grow_type, max_count, next;
  };
  // The last two rows pass 32 bits: 0xFFFFFFF0 plus 0x100 would wrap to 0xF0, a capacity far
  // smaller than the old one, and 0xF0000000 plus its half would wrap as well. Both have to stop
  // at the maximum.
  const Case cases[] = {
      {0, 4, 0, 100, 4},                                  // fixed step
      {10, 4, 0, 100, 14},                                //
      {10, 4, 1, 100, 15},                                // half the capacity beats the step
      {4, 16, 1, 100, 20},                                // the step beats half the capacity
      {100, 4, 1, 120, 120},                              // clamped to the maximum
      {120, 4, 1, 120, 120},                              // at the maximum: cannot grow
      {0xFFFFFFF0u, 0x100, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},  // no wrap-around
      {0xF0000000u, 1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " step " << c.step << " type " << c.grow_type);
    EXPECT_EQ(
        Tarn::Internal::CalculateCollectionGrowth(c.capacity, c.step, c.grow_type, c.max_count),
        c.next);
  }
}

// ---------------------------------------------------------------- Buffer

TEST(BufferTest, PushGivesOffsetsAndStoresLittleEndian) {
  Buffer buffer;
  // A start capacity of 2 makes the very first push of three bytes outgrow it.
  ASSERT_TRUE(buffer.Create(2, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_EQ(buffer.PushBuffer("abc", 3), 0u);
  // The number goes right behind the text at offset 3, with no padding for alignment, so the next
  // push lands at 3 + 4 = 7.
  EXPECT_EQ(buffer.PushUInt32(0x11223344u), 3u);
  EXPECT_EQ(buffer.PushBuffer("z", 1), 7u);
  EXPECT_EQ(Text(buffer), std::string("abc\x44\x33\x22\x11z", 8));
  EXPECT_LE(buffer.Length(), buffer.Capacity());
}

TEST(BufferTest, MaxSizeIsNeverExceeded) {
  Buffer buffer;
  ASSERT_TRUE(buffer.Create(4, 10, 100, true, 1));
  EXPECT_EQ(buffer.PushBuffer("12345678", 8), 0u);
  // 8 + 3 is one more than the maximum of 10. The append fails as a whole instead of storing the
  // two bytes that would fit.
  EXPECT_EQ(buffer.PushBuffer("abc", 3), Buffer::kFailed);
  EXPECT_EQ(buffer.PushUInt32(7), Buffer::kFailed);
  EXPECT_EQ(buffer.AllocateBuffer(3), nullptr);
  EXPECT_EQ(Text(buffer), "12345678");  // failed appends changed nothing
  // The limit itself can be reached: 8 + 2 is exactly 10. Doubling a capacity of 8 would give 16,
  // so the growth has to be cut to the maximum.
  EXPECT_EQ(buffer.PushBuffer("ab", 2), 8u);
  EXPECT_EQ(buffer.Length(), 10u);
  EXPECT_LE(buffer.Capacity(), 10u);

  Buffer too_big;
  // A start capacity above the maximum is refused at once.
  EXPECT_FALSE(too_big.Create(11, 10, 100, true, 1));
}

TEST(BufferTest, GrowthFollowsTheConfiguredStep) {
  struct Case {
    uint32_t growth;
    bool percent;
    uint32_t capacity_after_one_more;
  };
  // From 16, a growth of 100 percent gives 32 and 50 percent gives 24; counted in bytes, 10 gives
  // 26 and 1 gives 17.
  const Case cases[] = {
      {100, true, 32},  // doubles
      {50, true, 24},
      {10, false, 26},
      {1, false, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    Buffer buffer;
    ASSERT_TRUE(buffer.Create(16, 1000, c.growth, c.percent, 0));
    // One byte more than the capacity, so a single growth step is enough in every row and its size
    // can be read off directly.
    std::string bytes(17, 'g');
    ASSERT_EQ(buffer.PushBuffer(bytes.data(), 17), 0u);
    EXPECT_EQ(buffer.Capacity(), c.capacity_after_one_more);
    EXPECT_EQ(Text(buffer), bytes);
  }
}

TEST(BufferTest, ManySmallPushesKeepContent) {
  Buffer buffer;
  // Any percentage of an empty capacity is zero, so growth from here cannot rest on the percentage
  // alone.
  ASSERT_TRUE(buffer.Create(0, 0xFFFFFFFFu, 100, true, 1));
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    // With single bytes each offset equals the number of earlier pushes; a byte lost or doubled
    // while growing would shift it.
    ASSERT_EQ(buffer.PushBuffer(&c, 1), static_cast<uint32_t>(i));
    expected.push_back(c);
  }
  EXPECT_EQ(Text(buffer), expected);
}

TEST(BufferTest, PushOfItsOwnBytesSurvivesGrowth) {
  Buffer buffer;
  ASSERT_TRUE(buffer.Create(4, 100, 100, true, 1));
  ASSERT_EQ(buffer.PushBuffer("abcd", 4), 0u);
  // Makes sure that the buffer is full, so the next push is forced to replace its memory.
  ASSERT_EQ(buffer.Capacity(), 4u);
  // The source lies in the memory being replaced; releasing that before the bytes are copied would
  // read freed memory.
  EXPECT_EQ(buffer.PushBuffer(buffer.Data(), 4), 4u);  // must grow while reading itself
  EXPECT_EQ(Text(buffer), "abcdabcd");
}

TEST(BufferTest, PointersTruncateAndReset) {
  Buffer buffer;
  ASSERT_TRUE(buffer.Create(8, 100, 100, true, 1));
  buffer.PushBuffer("hello", 5);
  ASSERT_NE(buffer.GetUnsafePointer(4), nullptr);
  EXPECT_EQ(*buffer.GetUnsafePointer(4), 'o');
  // The bound is the length and not the capacity: offset 5 lies within the 8 bytes held, but
  // nothing has been stored there.
  EXPECT_EQ(buffer.GetUnsafePointer(5), nullptr);
  EXPECT_EQ(static_cast<const Buffer&>(buffer).GetUnsafePointer(5), nullptr);

  // The three bytes count towards the length at once, before they are written, so the caller has
  // to fill them. 5 + 3 just fits the capacity of 8.
  uint8_t* room = buffer.AllocateBuffer(3);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "!!!", 3);
  EXPECT_EQ(Text(buffer), "hello!!!");

  // Truncate only shortens: 9 is beyond the current length of 8 and would expose bytes that were
  // never stored.
  EXPECT_FALSE(buffer.Truncate(9));
  EXPECT_TRUE(buffer.Truncate(5));
  EXPECT_EQ(Text(buffer), "hello");
  uint32_t capacity = buffer.Capacity();
  // Drops the content but keeps the memory for reuse, so the capacity is unchanged while even
  // offset 0 no longer has a pointer.
  buffer.Reset();
  EXPECT_EQ(buffer.Length(), 0u);
  EXPECT_EQ(buffer.Capacity(), capacity);
  EXPECT_EQ(buffer.GetUnsafePointer(0), nullptr);
}

TEST(BufferTest, ExistingMemoryIsUsedThenLeftBehind) {
  uint8_t scratch[8];
  // Filled with a value other than zero, so that the zeroing done by the buffer can be seen.
  std::memset(scratch, 0x7F, sizeof(scratch));
  Buffer buffer;
  ASSERT_TRUE(buffer.CreateFromExistingBuffer(scratch, 8, true, true, 64, 100, true, 1));
  EXPECT_EQ(scratch[7], 0);  // zero-filled
  // Exactly fills the caller's memory, which is still no reason to leave it.
  buffer.PushBuffer("12345678", 8);
  EXPECT_EQ(buffer.Data(), scratch);
  EXPECT_EQ(std::memcmp(scratch, "12345678", 8), 0);

  buffer.PushBuffer("9", 1);  // outgrows the caller's memory
  EXPECT_NE(buffer.Data(), scratch);
  EXPECT_EQ(Text(buffer), "123456789");
  EXPECT_EQ(std::memcmp(scratch, "12345678", 8), 0);  // caller memory untouched
}

TEST(BufferTest, FixedExistingMemoryRefusesToGrow) {
  uint8_t scratch[4];
  Buffer buffer;
  ASSERT_TRUE(buffer.CreateFromExistingBuffer(scratch, 4, false, true, 64, 100, false, 1));
  EXPECT_EQ(buffer.PushBuffer("abcd", 4), 0u);
  // The maximum of 64 does not help: this buffer may not leave the caller's four bytes, so the
  // fifth is refused.
  EXPECT_EQ(buffer.PushBuffer("e", 1), Buffer::kFailed);
  EXPECT_EQ(buffer.Data(), scratch);
}

// Memory moves only when the giver owns it and it fits the taker's maximum;
// the taker keeps its own limits.
TEST(BufferTest, TakeMemoryOfMovesOwnedMemoryWithinTheMaximum) {
  Buffer owned;
  ASSERT_TRUE(owned.Create(16, 64, 100, true, 1));
  owned.PushBuffer("content", 7);
  // Kept to show that the memory itself changes hands; a copy would have the same text at another
  // address.
  const uint8_t* memory = owned.Data();
  Buffer taker;
  ASSERT_TRUE(taker.Create(0, 32, 100, true, 1));
  taker.PushBuffer("old", 3);
  ASSERT_TRUE(taker.TakeMemoryOf(owned));
  EXPECT_EQ(taker.Data(), memory);
  EXPECT_EQ(Text(taker), "content");
  // The capacity comes with the memory, while the maximum stays the taker's 32 and does not become
  // the giver's 64.
  EXPECT_EQ(taker.Capacity(), 16u);
  EXPECT_EQ(taker.MaxSize(), 32u);
  EXPECT_EQ(owned.Length(), 0u);
  EXPECT_EQ(owned.Capacity(), 0u);
  EXPECT_EQ(owned.Data(), nullptr);
  // The giver is left without memory but keeps working: it allocates anew and starts at offset 0.
  EXPECT_EQ(owned.PushBuffer("again", 5), 0u);  // the giver still works

  uint8_t scratch[8];
  // This content lies in the test's own array, which the buffer does not own and so cannot give
  // away.
  Buffer external;
  ASSERT_TRUE(external.CreateFromExistingBuffer(scratch, 8, true, true, 64, 100, false, 1));
  external.PushBuffer("ext", 3);
  Buffer large;
  // The capacity of 48 decides, not the three bytes in use: memory of that size would break the
  // taker's maximum of 32.
  ASSERT_TRUE(large.Create(48, 64, 100, true, 1));
  large.PushBuffer("big", 3);
  for (Buffer* giver : {&external, &large}) {
    EXPECT_FALSE(taker.TakeMemoryOf(*giver));
    EXPECT_EQ(Text(taker), "content");
    EXPECT_EQ(giver->Length(), 3u);
  }
  // Taking from itself is refused, so the content is not lost while the giver is being emptied.
  EXPECT_FALSE(taker.TakeMemoryOf(taker));
  EXPECT_EQ(Text(taker), "content");
}

TEST(BufferTest, SerializeAppendsBytesUnchanged) {
  Buffer source;
  ASSERT_TRUE(source.Create(0, 100, 100, true, 1));
  // The zero byte in the middle shows that the given length counts and that nothing stops at a
  // terminator.
  source.PushBuffer("a\0b", 3);
  Buffer out;
  ASSERT_TRUE(out.Create(0, 100, 100, true, 1));
  out.PushBuffer("<", 1);
  EXPECT_TRUE(source.Serialize(out));
  EXPECT_EQ(Text(out), std::string("<a\0b", 4));

  Buffer small;
  ASSERT_TRUE(small.Create(0, 3, 100, true, 1));
  small.PushBuffer("x", 1);
  // 1 + 3 passes the maximum of 3, and the target must not keep part of the bytes.
  EXPECT_FALSE(source.Serialize(small));  // would pass the maximum
  EXPECT_EQ(Text(small), "x");
}

TEST(BufferTest, DeserializeTakesEveryRemainingByte) {
  const uint8_t bytes[] = {'h', 'e', 'a', 'd', 'r', 'e', 's', 't'};
  StreamBuffer stream(bytes, sizeof(bytes));
  // Moves past "head", so only the four bytes of "rest" remain to be taken.
  ASSERT_TRUE(stream.Skip(4));
  Buffer buffer;
  ASSERT_TRUE(buffer.Create(0, 100, 100, true, 1));
  // Deserialize replaces content and does not append, so this text has to vanish.
  buffer.PushBuffer("old content", 11);
  ASSERT_TRUE(buffer.Deserialize(stream));
  EXPECT_EQ(Text(buffer), "rest");
  EXPECT_EQ(stream.Remaining(), 0u);

  StreamBuffer too_long(bytes, sizeof(bytes));
  Buffer small;
  ASSERT_TRUE(small.Create(0, 4, 100, true, 1));
  // All 8 bytes remain and the maximum is 4; the buffer stays empty instead of taking the first
  // half.
  EXPECT_FALSE(small.Deserialize(too_long));
  EXPECT_EQ(small.Length(), 0u);
}

TEST(BufferTest, CopyCarriesLimits) {
  Buffer source;
  ASSERT_TRUE(source.Create(0, 6, 100, true, 1));
  source.PushBuffer("abcd", 4);
  Buffer copy;
  ASSERT_TRUE(copy.CopyFrom(source));
  EXPECT_EQ(Text(copy), "abcd");
  EXPECT_EQ(copy.MaxSize(), 6u);
  // 4 + 3 passes the 6 taken over from the source, so the limit is copied along with the bytes.
  EXPECT_EQ(copy.PushBuffer("efg", 3), Buffer::kFailed);
  EXPECT_NE(copy.Data(), source.Data());
}

TEST(BufferTest, RawStorageLifecycle) {
  // Plain aligned bytes: no constructor or destructor runs by itself, so every Initialize call has
  // to be paired with an Uninitialize call.
  alignas(Buffer) unsigned char storage[sizeof(Buffer)];
  ASSERT_TRUE(Buffer::InitializeObject(storage));
  Buffer* buffer = reinterpret_cast<Buffer*>(storage);
  EXPECT_EQ(buffer->Length(), 0u);
  buffer->PushBuffer("one", 3);
  // Called on a live object that holds content, it starts the buffer over in the same storage.
  ASSERT_TRUE(Buffer::ReinitializeObject(storage));
  EXPECT_EQ(buffer->Length(), 0u);

  Buffer source;
  ASSERT_TRUE(source.Create(0, 100, 100, true, 1));
  source.PushBuffer("two", 3);
  ASSERT_TRUE(Buffer::ReinitializeObjectFrom(storage, source));
  EXPECT_EQ(Text(*buffer), "two");
  Buffer::UninitializeObject(storage);

  // The storage went back to raw bytes just above, so it may be initialized again, this time as a
  // copy.
  ASSERT_TRUE(Buffer::InitializeObjectFrom(storage, source));
  EXPECT_EQ(Text(*buffer), "two");
  Buffer::UninitializeObject(storage);

  EXPECT_FALSE(Buffer::InitializeObject(nullptr));
}

// ---------------------------------------------------------------- StreamBuffer

TEST(StreamBufferTest, ReadsPastTheEndFailWithoutMoving) {
  const uint8_t bytes[] = {0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB};
  StreamBuffer stream(bytes, sizeof(bytes));
  uint32_t value = 0;
  ASSERT_TRUE(stream.ReadUInt32(value));
  EXPECT_EQ(value, 0x11223344u);
  // Two bytes are left and four are needed. The position stays at 4, so the shorter read further
  // down still gets both.
  EXPECT_FALSE(stream.ReadUInt32(value));
  EXPECT_EQ(stream.Position(), 4u);
  uint8_t out[3] = {};
  EXPECT_FALSE(stream.Read(out, 3));
  EXPECT_FALSE(stream.Skip(3));
  EXPECT_EQ(stream.Position(), 4u);
  EXPECT_TRUE(stream.Read(out, 2));
  EXPECT_EQ(out[1], 0xBB);
  EXPECT_EQ(stream.Remaining(), 0u);
  // Reading nothing is allowed even at the very end.
  EXPECT_TRUE(stream.Read(out, 0));
  EXPECT_FALSE(stream.Read(out, 1));
  // kToEnd has its special meaning only as the length of a range; as a count to skip it is simply
  // more than what remains.
  EXPECT_FALSE(stream.Skip(StreamBuffer::kToEnd));
}

TEST(StreamBufferTest, RangesOverABufferAreClipped) {
  Buffer buffer;
  ASSERT_TRUE(buffer.Create(0, 100, 100, true, 1));
  buffer.PushBuffer("0123456789", 10);
  struct Case {
    uint64_t start, length;
    const char* seen;
  };
  // A range that runs over is cut to what exists: 100 bytes from offset 7 give the last three. A
  // start at or behind the end gives an empty stream, not an error.
  const Case cases[] = {
      {0, StreamBuffer::kToEnd, "0123456789"}, {3, 4, "3456"}, {7, 100, "789"}, {10, 1, ""},
      {50, StreamBuffer::kToEnd, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    StreamBuffer stream(buffer, c.start, c.length, true);
    std::string seen(stream.Remaining(), '\0');
    ASSERT_TRUE(stream.Read(seen.data(), seen.size()));
    EXPECT_EQ(seen, c.seen);
    // Nothing behind the range may be reached, even where the buffer goes on: the range of "3456"
    // is followed by three more bytes.
    EXPECT_FALSE(stream.Skip(1));
  }
}

// ---------------------------------------------------------------- String

TEST(StringTest, AddSetAndSerialize) {
  Tarn::Utils::String text;
  EXPECT_EQ(text.Len(), 0u);
  EXPECT_STREQ(text.CStr(), "");
  EXPECT_TRUE(text.Add("quill"));
  // Adding null succeeds and changes nothing.
  EXPECT_TRUE(text.Add(nullptr));
  EXPECT_TRUE(text.Add(".db"));
  EXPECT_EQ(text.Len(), 8u);
  EXPECT_STREQ(text.CStr(), "quill.db");

  // Made before the text is changed, so the checks below show that the two strings share no bytes.
  Tarn::Utils::String copy(text);
  // Offset 6 is the "d" of "quill.db". The source lies inside the string being replaced, so it
  // must not be cleared or released before it is copied.
  EXPECT_TRUE(text.Set(text.CStr() + 6));  // from its own bytes
  EXPECT_STREQ(text.CStr(), "db");
  EXPECT_STREQ(copy.CStr(), "quill.db");

  Buffer out;
  ASSERT_TRUE(out.Create(0, 100, 100, true, 1));
  EXPECT_TRUE(copy.Serialize(out));
  EXPECT_EQ(Text(out), "quill.db");  // no terminator

  Tarn::Utils::String from_null(nullptr, true);
  EXPECT_EQ(from_null.Len(), 0u);
}

// ---------------------------------------------------------------- log

std::vector<Tarn::Log::Entry> g_entries;
// The values of the last entry, copied out because an entry only points at them and the list given
// to Release is gone once that call ends.
std::vector<uint64_t> g_values;

// The callback is a plain function pointer and cannot carry a context, hence the globals it writes
// to.
void Record(const Tarn::Log::Entry& entry) {
  g_entries.push_back(entry);
  g_values.assign(entry.values, entry.values + entry.value_count);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_entries.clear();
    g_values.clear();
  }
  void TearDown() override { Tarn::Log::fnLogCallback = nullptr; }
};

TEST_F(LogTest, NothingIsCalledWithoutACallback) {
  Tarn::Log::fnLogCallback = nullptr;
  // Both ways of writing a log entry have to check the pointer first, as calling through a null
  // one would crash.
  Tarn::Log::Release(5, 21, __FILE__, "f", "m", 1);
  uint64_t value = 1;
  Tarn::Log::WriteRelease(5, 21, 1, 2, 3, 4, 5, &value, 1);
  EXPECT_TRUE(g_entries.empty());
}

TEST_F(LogTest, EntryCarriesEveryField) {
  Tarn::Log::fnLogCallback = &Record;
  Tarn::Log::Release(3, 21, "src/db/record_database.cc", "Open", "bad growth", 42, 7, {9, 10});
  ASSERT_EQ(g_entries.size(), 1u);
  const Tarn::Log::Entry& entry = g_entries[0];
  EXPECT_EQ(entry.level, 3u);
  EXPECT_EQ(entry.component, 21u);
  // The id is made from the file name alone, so the same source gives the same id whatever folder
  // it is built from.
  EXPECT_EQ(entry.file_id, Tarn::Log::Id("record_database.cc"));
  EXPECT_EQ(entry.function_id, Tarn::Log::Id("Open"));
  EXPECT_EQ(entry.message_id, Tarn::Log::Id("bad growth"));
  EXPECT_EQ(entry.line, 42u);
  EXPECT_EQ(entry.extra_id, 7u);
  EXPECT_EQ(g_values, (std::vector<uint64_t>{9, 10}));
}

TEST(LogIdTest, Fnv1aKnownAnswers) {
  // Evaluated while compiling, which proves that ids can be constants and need no hashing at run
  // time.
  static_assert(Tarn::Log::Id("") == 0x811C9DC5u);
  EXPECT_EQ(Tarn::Log::Id("a"), 0xE40C292Cu);
  EXPECT_EQ(Tarn::Log::Id("foobar"), 0xBF9CF968u);
  // Backslashes count as separators on every platform, as the path may come from a Windows build.
  EXPECT_EQ(Tarn::Log::BaseName("src\\db\\x.cc"), "x.cc");
  EXPECT_EQ(Tarn::Log::BaseName("x.cc"), "x.cc");
}

// ---------------------------------------------------------------- memory helpers

TEST(MemoryHelpersTest, MoveHandlesOverlapAndFloorRoundsDown) {
  char text[] = "abcdef";
  // The source "abcd" overlaps its target by two bytes. Copying forwards byte by byte would read
  // bytes already overwritten and give "ababab".
  Tarn::Utils::Memmove(text + 2, text, 4);
  EXPECT_STREQ(text, "ababcd");
  Tarn::Utils::Memcpy(text, "xy", 2);
  Tarn::Utils::Memset(text + 5, 'z', 1);
  EXPECT_STREQ(text, "xyabcz");

  // The negative rows tell rounding down from cutting off the fraction, which would give -1 for
  // -1.5 and 0 for -0.25.
  const double cases[][2] = {{2.7, 2.0}, {-1.5, -2.0}, {3.0, 3.0}, {-0.25, -1.0}};
  for (const auto& c : cases) EXPECT_EQ(Tarn::Math::Floor(c[0]), c[1]) << c[0];
}

}  // namespace
