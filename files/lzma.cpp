#include "files/lzma.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/error.hpp"
#include "framework/io.hpp"
#include "framework/log.hpp"
#include "framework/zone_dir.hpp"

namespace mr::file {
namespace {

void* lzma_alloc(void*, size_t size) { return std::malloc(size); }
void lzma_free(void*, void* address) { std::free(address); }

ISzAlloc lzma_allocator() { return ISzAlloc{lzma_alloc, lzma_free}; }

// The detail of a refusal is for whoever debugs; the caller only sees the code.
[[noreturn]] void refuse(const std::string& detail) {
  if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, detail);
  throw boost::system::system_error(mv::make_error_code(mv::EC_BAD_LZMA_FILE));
}

std::uint32_t dictionary_size(const unsigned char* header) {
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(header[1 + i]) << (8 * i);
  return size;
}

std::uint64_t declared_size(const unsigned char* header) {
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(header[5 + i]) << (8 * i);
  return size;
}

// One-call decoding of the stream after the header into out[0..size).
void decode_into(const unsigned char* data, std::size_t size, unsigned char* out, std::size_t out_size) {
  SizeT dest_len = out_size;
  SizeT src_len = size - lzma_header_size;
  ELzmaStatus status;
  ISzAlloc alloc = lzma_allocator();
  SRes res = LzmaDecode(out, &dest_len, data + lzma_header_size, &src_len, data, LZMA_PROPS_SIZE, LZMA_FINISH_END,
                        &status, &alloc);
  if (res != SZ_OK) refuse("LzmaDecode: error=" + std::to_string(res));
}

}  // namespace

std::string lzma_decompress(const char* data, std::size_t size) {
  if (size <= lzma_header_size) refuse("Invalid lzma buffer size=" + std::to_string(size));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t unpacked = declared_size(bytes);
  if (unpacked > lzma_max_size) refuse("Invalid uncompressed lzma size=" + std::to_string(unpacked));
  std::string result(unpacked, '\0');
  decode_into(bytes, size, reinterpret_cast<unsigned char*>(&result[0]), result.size());
  return result;
}

void lzma_decompress_file(const boost::filesystem::path& src, const boost::filesystem::path& dst) {
  lzma_decompress_file_at(AT_FDCWD, boost::filesystem::path(), src.string(), dst.string());
}

void lzma_decompress_file_at(int dir_fd, const boost::filesystem::path& dir, const std::string& src_name,
                             const std::string& dst_name) {
  const boost::filesystem::path src = dir / src_name;
  const boost::filesystem::path dst = dir / dst_name;
  // Never through a final link nor out of anything but a regular file: the zone
  // directory may be writable by other accounts than the one running the tool.
  boost::system::error_code ec;
  struct stat st {};
  fw_fd_guard_t in{fw_open_regular_at(dir_fd, src_name, st, ec)};
  if (in.fd < 0) {
    if (ec == mv::EC_NOT_A_REGULAR_FILE) throw fw_size_query_error(src, ec);
    throw boost::filesystem::filesystem_error("open", src, ec);
  }

  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size - 14 > lzma_max_size - 14) refuse("Invalid lzma file size=" + std::to_string(size));

  std::vector<unsigned char> packed(size);
  fw_read_exact(in.fd, reinterpret_cast<char*>(packed.data()), packed.size(), ec);
  if (ec) throw boost::filesystem::filesystem_error("read", src, ec);

  std::uint64_t unpacked = declared_size(packed.data());
  if (unpacked > lzma_max_size) refuse("Invalid uncompressed lzma size=" + std::to_string(unpacked));
  std::vector<unsigned char> plain(unpacked);
  decode_into(packed.data(), packed.size(), plain.data(), plain.size());

  // Only a successful decode may touch dst: a failure above leaves it as it was.
  fw_fd_guard_t out{fw_open_for_writing_at(dir_fd, dst_name, ec)};
  if (out.fd < 0) throw boost::filesystem::filesystem_error("open", dst, ec);
  fw_write_exact(out.fd, reinterpret_cast<const char*>(plain.data()), plain.size(), ec);
  if (ec) throw boost::filesystem::filesystem_error("write", dst, ec);
}

lzma_stream_decoder_t::lzma_stream_decoder_t(std::size_t block_size, output_t output)
    : output_(std::move(output)), alloc_(lzma_allocator()), header_{}, block_(block_size) {
  LzmaDec_Construct(&state_);
  LzmaDec_Init(&state_);
}

lzma_stream_decoder_t::~lzma_stream_decoder_t() {
  if (header_complete()) LzmaDec_Free(&state_, &alloc_);
}

bool lzma_stream_decoder_t::header_complete() const { return header_count_ == lzma_header_size; }

void lzma_stream_decoder_t::feed(const char* data, std::size_t size, ELzmaFinishMode finish) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  if (!header_complete()) {
    std::size_t take = std::min(size, lzma_header_size - header_count_);
    if (take != 0) std::memcpy(header_ + header_count_, in, take);
    in += take;
    size -= take;
    if (header_count_ + take == lzma_header_size) {
      // An unusable header leaves the decoder waiting for its last header byte, so
      // every later feed fails the same way instead of decoding without tables.
      // The dictionary is allocated as the header claims: a bound keeps a hostile
      // header from taking gigabytes.
      const std::uint32_t dictionary = dictionary_size(header_);
      if (dictionary > lzma_max_dictionary_size) {
        header_count_ = lzma_header_size - 1;
        refuse("Invalid lzma dictionary size=" + std::to_string(dictionary));
      }
      if (LzmaDec_Allocate(&state_, header_, LZMA_PROPS_SIZE, &alloc_) != SZ_OK) {
        header_count_ = lzma_header_size - 1;
        throw boost::system::system_error(mv::make_error_code(mv::EC_BAD_LZMA_FILE));
      }
      declared_size_ = declared_size(header_);
    }
    header_count_ += take;
    if (size == 0) return;
  }
  // The SDK copies into the block even when it is empty, so it needs an address.
  unsigned char no_block;
  unsigned char* block = block_.empty() ? &no_block : block_.data();
  for (;;) {
    SizeT produced = block_.size();
    SizeT consumed = size;
    ELzmaStatus status;
    // END tells the SDK that the stream ends where this block is full; only the
    // block that can hold the rest of the declared size may be told so. A size
    // not recorded never gets there: such a stream ends with its end marker.
    const bool last_block = declared_size_ - std::min(decoded_, declared_size_) <= block_.size();
    SRes res =
        LzmaDec_DecodeToBuf(&state_, block, &produced, in, &consumed, last_block ? finish : LZMA_FINISH_ANY, &status);
    in += consumed;
    size -= consumed;
    decoded_ += produced;
    if (res != SZ_OK) throw boost::system::system_error(mv::make_error_code(mv::EC_BAD_LZMA_FILE));
    output_(reinterpret_cast<const char*>(block), produced, declared_size_ == 0);
    if (status == LZMA_STATUS_NEEDS_MORE_INPUT || status == LZMA_STATUS_FINISHED_WITH_MARK) return;
    // A step that moves nothing would repeat forever (an empty output block).
    if (produced == 0 && consumed == 0) return;
  }
}

}  // namespace mr::file
