// A thin layer over zlib for stream compression: deflation with gzip
// framing, and inflation that takes zlib and gzip streams alike (the header
// tells which). The caller drives the stream as with zlib itself: it sets
// the input and output buffers, calls Inflate or Deflate with a flush value,
// and reads how much of each buffer is left.
//
// A Stream belongs to one task at a time. Its buffers belong to the caller
// and must stay valid while the stream works on them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace bm::compress::zlib {

// zlib's result and flush values that callers branch on.
inline constexpr int kOk = 0;           // Z_OK
inline constexpr int kStreamEnd = 1;    // Z_STREAM_END
inline constexpr int kBufError = -5;    // Z_BUF_ERROR
inline constexpr int kDataError = -3;   // Z_DATA_ERROR
inline constexpr int kNoFlush = 0;      // Z_NO_FLUSH
inline constexpr int kSyncFlush = 2;    // Z_SYNC_FLUSH
inline constexpr int kFinish = 4;       // Z_FINISH
inline constexpr int kDefaultCompression = -1;

class Stream {
 public:
  Stream();
  ~Stream();  // ends the stream if it is still set up
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Sets the stream up for inflation (window bits 15, zlib or gzip header
  // detected) with zlib's own allocator and no input. zlib's result.
  int InflateInit();
  // Sets it up for deflation at `level` (0-9, or -1 for zlib's default) with
  // gzip framing, memory level 8 and the default strategy. zlib's result.
  int DeflateInit(int level);

  uint32_t AvailIn() const;
  uint32_t AvailOut() const;
  // zlib's text for the last error; empty when there is none.
  std::string_view Msg() const;
  void SetInput(const uint8_t* data, uint32_t size);
  void SetOutput(uint8_t* data, uint32_t size);

  int Inflate(int flush);
  int Deflate(int flush);
  int InflateEnd();
  int DeflateEnd();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// zlib's checksums and their combination of two adjacent blocks.
uint32_t Adler32(uint32_t adler, std::span<const uint8_t> data);
uint32_t Adler32Combine(uint32_t adler1, uint32_t adler2, int64_t len2);
uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data);
uint32_t Crc32Combine(uint32_t crc1, uint32_t crc2, int64_t len2);

}  // namespace bm::compress::zlib
