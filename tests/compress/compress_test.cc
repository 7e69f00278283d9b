// The stream-compression layer and the checksum tables carried for the
// compressed streams and the query agent's tag rates.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "compress/snappy/snappy.h"
#include "compress/zlib/zlib.h"
#include "queryagent/tagrate/tagrate.h"

namespace bm::compress {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kText = "captured traffic, compressed and back again; " + std::string(300, 'x');

Bytes Deflate(const std::string& text, int level) {
  zlib::Stream s;
  EXPECT_EQ(s.DeflateInit(level), zlib::kOk);
  Bytes out(1024);
  s.SetInput(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
  s.SetOutput(out.data(), uint32_t(out.size()));
  EXPECT_EQ(s.Deflate(zlib::kFinish), zlib::kStreamEnd);
  EXPECT_EQ(s.AvailIn(), 0u);
  out.resize(out.size() - s.AvailOut());
  EXPECT_EQ(s.DeflateEnd(), zlib::kOk);
  return out;
}

// Inflates in small output steps, as a stream reader would.
std::string Inflate(const Bytes& in, int* last = nullptr) {
  zlib::Stream s;
  EXPECT_EQ(s.InflateInit(), zlib::kOk);
  s.SetInput(in.data(), uint32_t(in.size()));
  std::string out;
  int rc;
  do {
    uint8_t buf[16];
    s.SetOutput(buf, sizeof buf);
    rc = s.Inflate(zlib::kNoFlush);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - s.AvailOut());
  } while (rc == zlib::kOk);
  if (last) *last = rc;
  return out;
}

TEST(CompressTest, DeflateWritesGzipAndInflateReadsGzipAndZlib) {
  Bytes gz = Deflate(kText, 6);
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(Inflate(gz), kText);

  uLongf n = compressBound(kText.size());
  Bytes z(n);
  ASSERT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(kText.data()), kText.size(), 9), Z_OK);
  z.resize(n);
  EXPECT_EQ(z[0], 0x78);  // zlib framing
  EXPECT_EQ(Inflate(z), kText);

  Bytes damaged = gz;
  damaged[gz.size() / 2] ^= 0xff;
  int rc = 0;
  (void)Inflate(damaged, &rc);
  EXPECT_EQ(rc, zlib::kDataError);
}

TEST(CompressTest, StreamsRefuseTheOtherDirectionAndEndOnce) {
  zlib::Stream s;
  EXPECT_EQ(s.Inflate(zlib::kNoFlush), Z_STREAM_ERROR);  // not set up
  ASSERT_EQ(s.DeflateInit(zlib::kDefaultCompression), zlib::kOk);
  EXPECT_EQ(s.Inflate(zlib::kNoFlush), Z_STREAM_ERROR);
  EXPECT_EQ(s.Msg(), "");
  EXPECT_EQ(s.DeflateEnd(), zlib::kOk);
  EXPECT_EQ(s.DeflateEnd(), Z_STREAM_ERROR);
  EXPECT_EQ(s.DeflateInit(42), Z_STREAM_ERROR);  // no such level
}

TEST(CompressTest, ChecksumsCombine) {
  const Bytes a = {'1', '2', '3', '4'}, b = {'5', '6', '7', '8', '9'}, ab = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(zlib::Crc32(0, ab), 0xCBF43926u);
  EXPECT_EQ(zlib::Crc32Combine(zlib::Crc32(0, a), zlib::Crc32(0, b), 5), zlib::Crc32(0, ab));
  EXPECT_EQ(zlib::Adler32(1, ab), 0x091E01DEu);
  EXPECT_EQ(zlib::Adler32Combine(zlib::Adler32(1, a), zlib::Adler32(1, b), 5), zlib::Adler32(1, ab));
}

// The tables checked by the standard check value of "123456789".
template <class T, class Table>
T ReflectedCrc(const Table& table, T init, T xorout, std::string_view data) {
  T c = init;
  for (unsigned char ch : data) c = table[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ xorout;
}

TEST(CompressTest, CrcTablesGiveTheStandardCheckValues) {
  EXPECT_EQ(ReflectedCrc<uint64_t>(queryagent::tagrate::kCrc64EcmaTable, ~0ULL, ~0ULL, "123456789"),
            0x995DC9BBDF1939FAULL);  // CRC-64/XZ
  EXPECT_EQ(ReflectedCrc<uint32_t>(snappy::kCrc32cTable, ~0U, ~0U, "123456789"), 0xE3069283u);  // CRC-32C
}

TEST(CompressTest, SnappyErrorTexts) {
  EXPECT_EQ(snappy::ErrCorrupt().message(), "snappy: corrupt input");
  EXPECT_EQ(snappy::ErrTooLarge().message(), "snappy: decoded block is too large");
  EXPECT_EQ(snappy::ErrUnsupported().message(), "snappy: unsupported input");
  EXPECT_EQ(snappy::ErrUnsupportedLiteralLength().message(), "snappy: unsupported literal length");
  EXPECT_EQ(snappy::ErrClosed().message(), "snappy: Writer is closed");
}

}  // namespace
}  // namespace bm::compress
