// Unpacking of the ".lzma" container (13-byte header, one LZMA stream) with the
// LZMA SDK decoder: a buffer into a string, a file into a file, and an incremental
// decoder. Synchronous, on the caller's thread; every refusal throws
// boost::system::system_error with EC_BAD_LZMA_FILE, its detail logged at Debug.
#pragma once

#include <lzma/LzmaDec.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mr::file {

// The largest unpacked size accepted, and the largest ".lzma" file read.
constexpr std::uint64_t lzma_max_size = 33554432;
// The largest dictionary the incremental decoder allocates.
constexpr std::uint32_t lzma_max_dictionary_size = 64u << 20;
// Properties byte, dictionary size, unpacked size.
constexpr std::size_t lzma_header_size = 13;

// The unpacked content of data[0..size); always the declared unpacked size long
// (a stream that ends early with an end marker leaves a zero tail).
std::string lzma_decompress(const char* data, std::size_t size);

// Unpacks the file src into dst (created or truncated, mode 0644, only once
// decoding succeeded); src is left as it is. I/O failures are
// boost::filesystem::filesystem_error naming the file.
void lzma_decompress_file(const boost::filesystem::path& src, const boost::filesystem::path& dst);
// The same for the names src and dst of the directory dir_fd (or AT_FDCWD), whose
// path dir the errors name: only a regular file is read, and dst is opened as
// fw_open_for_writing_at opens it (never written through another name).
void lzma_decompress_file_at(int dir_fd, const boost::filesystem::path& dir, const std::string& src,
                             const std::string& dst);

// Decodes a ".lzma" stream fed in pieces, handing each decoded block to a callback.
// Not copyable or movable: the SDK state holds pointers into this object's buffers.
class lzma_stream_decoder_t {
 public:
  // Receives each decoded block (possibly empty) and whether the declared size is 0.
  using output_t = std::function<void(const char* data, std::size_t size, bool empty_stream)>;

  lzma_stream_decoder_t(std::size_t block_size, output_t output);
  ~lzma_stream_decoder_t();
  lzma_stream_decoder_t(const lzma_stream_decoder_t&) = delete;
  lzma_stream_decoder_t& operator=(const lzma_stream_decoder_t&) = delete;

  // Gathers the header, then decodes until the decoder needs more input or the
  // stream has ended; finish is the SDK's mode for this piece (END: the stream
  // ends within it). A dictionary above lzma_max_dictionary_size is refused.
  void feed(const char* data, std::size_t size, ELzmaFinishMode finish);
  // True once all 13 header bytes have been gathered.
  bool header_complete() const;

 private:
  output_t output_;
  ISzAlloc alloc_;
  CLzmaDec state_;
  unsigned char header_[lzma_header_size];
  std::size_t header_count_ = 0;
  std::uint64_t declared_size_ = 0;
  // Bytes handed to the output so far.
  std::uint64_t decoded_ = 0;
  std::vector<unsigned char> block_;
};

}  // namespace mr::file
