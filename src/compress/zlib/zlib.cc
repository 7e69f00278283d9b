/*
 * Holds one z_stream per object together with a mode that says which way it is set up. A
 * successful init sets the mode, and the run and end calls test it first, answering Z_STREAM_ERROR
 * on a mismatch. Between calls zlib itself moves the buffer pointers and counts, which is how the
 * caller learns what was consumed and produced. The checksum functions use no stream.
 */
#include "compress/zlib/zlib.h"

#include <zlib.h>

namespace bm::compress::zlib {

namespace {
enum class Mode { kNone, kInflate, kDeflate };
}  // namespace

// The zeroed z_stream makes the counts and the message readable before any init.
struct Stream::State {
  z_stream z{};
  Mode mode = Mode::kNone;
};

Stream::Stream() : s_(std::make_unique<State>()) {}

Stream::~Stream() {
  if (s_->mode == Mode::kInflate) inflateEnd(&s_->z);
  if (s_->mode == Mode::kDeflate) deflateEnd(&s_->z);
}

int Stream::InflateInit() {
  s_->z.zalloc = Z_NULL;
  s_->z.zfree = Z_NULL;
  s_->z.opaque = Z_NULL;
  // inflateInit2 requires the input fields to be set beforehand. Input given before this call is
  // dropped, so SetInput belongs after it.
  s_->z.next_in = Z_NULL;
  s_->z.avail_in = 0;
  // 15 + 32: the largest window, with zlib or gzip framing detected.
  int rc = inflateInit2(&s_->z, 15 + 32);
  if (rc == Z_OK) s_->mode = Mode::kInflate;
  return rc;
}

int Stream::DeflateInit(int level) {
  s_->z.zalloc = Z_NULL;
  s_->z.zfree = Z_NULL;
  s_->z.opaque = Z_NULL;
  // 15 + 16: the largest window, with gzip framing.
  int rc = deflateInit2(&s_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) s_->mode = Mode::kDeflate;
  return rc;
}

uint32_t Stream::AvailIn() const { return s_->z.avail_in; }
uint32_t Stream::AvailOut() const { return s_->z.avail_out; }
std::string_view Stream::Msg() const { return s_->z.msg != nullptr ? s_->z.msg : ""; }

void Stream::SetInput(const uint8_t* data, uint32_t size) {
  s_->z.next_in = const_cast<Bytef*>(data);  // zlib only reads its input
  s_->z.avail_in = size;
}

void Stream::SetOutput(uint8_t* data, uint32_t size) {
  s_->z.next_out = data;
  s_->z.avail_out = size;
}

int Stream::Inflate(int flush) { return s_->mode == Mode::kInflate ? inflate(&s_->z, flush) : Z_STREAM_ERROR; }
int Stream::Deflate(int flush) { return s_->mode == Mode::kDeflate ? deflate(&s_->z, flush) : Z_STREAM_ERROR; }

int Stream::InflateEnd() {
  if (s_->mode != Mode::kInflate) return Z_STREAM_ERROR;
  // Cleared whatever inflateEnd returns, so the destructor does not end the stream again.
  s_->mode = Mode::kNone;
  return inflateEnd(&s_->z);
}

int Stream::DeflateEnd() {
  if (s_->mode != Mode::kDeflate) return Z_STREAM_ERROR;
  s_->mode = Mode::kNone;
  return deflateEnd(&s_->z);
}

uint32_t Adler32(uint32_t adler, std::span<const uint8_t> data) {
  return uint32_t(adler32_z(adler, data.data(), data.size()));
}
// len2 is the byte length of the second block, the one adler2 covers.
uint32_t Adler32Combine(uint32_t adler1, uint32_t adler2, int64_t len2) {
  return uint32_t(adler32_combine64(adler1, adler2, len2));
}
uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data) { return uint32_t(crc32_z(crc, data.data(), data.size())); }
uint32_t Crc32Combine(uint32_t crc1, uint32_t crc2, int64_t len2) {
  return uint32_t(crc32_combine64(crc1, crc2, len2));
}

}  // namespace bm::compress::zlib
