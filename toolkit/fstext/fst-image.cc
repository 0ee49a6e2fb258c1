#include "fstext/fst-image.h"

#include <fst/log.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <stdexcept>

namespace fst {

MemoryInputBuffer::MemoryInputBuffer(const char *data, size_t size) {
  char *p = const_cast<char *>(data);  // Only ever read.
  setg(p, p, p + size);
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekoff(
    off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
  if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
  off_type base = 0;
  if (dir == std::ios_base::cur)
    base = gptr() - eback();
  else if (dir == std::ios_base::end)
    base = egptr() - eback();
  return seekpos(pos_type(base + off), which);
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekpos(
    pos_type pos, std::ios_base::openmode which) {
  const off_type p = off_type(pos);
  if (!(which & std::ios_base::in) || p < 0 || p > egptr() - eback())
    return pos_type(off_type(-1));
  setg(eback(), eback() + p, egptr());
  return pos;
}

MemoryOutputBuffer::MemoryOutputBuffer() { buffer_.reserve(1 << 16); }

std::string MemoryOutputBuffer::Take() {
  std::string ans;
  ans.swap(buffer_);
  return ans;
}

MemoryOutputBuffer::int_type MemoryOutputBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    buffer_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize MemoryOutputBuffer::xsputn(const char *s, std::streamsize n) {
  buffer_.append(s, static_cast<size_t>(n));
  return n;
}

MemoryOutputBuffer::pos_type MemoryOutputBuffer::seekoff(
    off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
  if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::out))
    return pos_type(off_type(buffer_.size()));
  return pos_type(off_type(-1));
}

void ReadFstImageHeader(std::istream &strm, FstHeader *hdr) {
  bool ok = false;
  try {
    CheckFstHeaderBytes(strm, "Reading FST");
    ok = hdr->Read(strm, "<unspecified>");
  } catch (const kaldi::KaldiFatalError &) {
    // A string length beyond the bytes: reported as any other bad header.
  }
  if (!ok) KALDI_ERR << "Reading FST: error reading FST header";
}

FstHeader ReadFstImageHeader(const char *data, size_t size) {
  MemoryInputBuffer buffer(data, size);
  std::istream strm(&buffer);
  FstHeader hdr;
  ReadFstImageHeader(strm, &hdr);
  return hdr;
}

namespace {

// The first four bytes of every FST image.
constexpr int32_t kFstImageMagic = 2125659606;

// Appends to *data what `in` holds up to its end, a stream of unknown
// length (a pipe, a device, the standard input). Its first four bytes are
// read first: when they are not an image's, nothing more is read, so that a
// source that never ends (/dev/zero) is not read to its end.
void ReadUnknownLength(std::istream &in, std::string *data) {
  char magic[sizeof(kFstImageMagic)];
  in.read(magic, sizeof(magic));
  data->assign(magic, static_cast<size_t>(in.gcount()));
  if (data->size() < sizeof(magic) ||
      std::memcmp(magic, &kFstImageMagic, sizeof(magic)) != 0)
    return;
  data->append(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

}  // namespace

std::string ReadFstImageBytes(const std::string &filename) {
  std::string data;
  try {
    if (filename.empty()) {
      ReadUnknownLength(std::cin, &data);
      return data;
    }
    std::ifstream in(filename, std::ios_base::in | std::ios_base::binary);
    if (!in) {
      LOG(ERROR) << "ExpandedFst::Read: Can't open file: " << filename;
      KALDI_ERR << "Reading FST: can't open file " << filename;
    }
    in.seekg(0, std::ios_base::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios_base::beg);
    if (length > 0) {  // A regular file: one read.
      data.resize(static_cast<size_t>(length));
      in.read(&data[0], length);
      data.resize(static_cast<size_t>(in.gcount()));
    } else {  // A pipe or a device.
      in.clear();
      ReadUnknownLength(in, &data);
    }
  } catch (const std::bad_alloc &) {
    KALDI_ERR << "Reading FST: file " << filename << " does not fit in memory";
  } catch (const std::length_error &) {
    KALDI_ERR << "Reading FST: file " << filename << " does not fit in memory";
  }
  return data;
}

template std::unique_ptr<VectorFst<StdArc>> ReadFstImage<VectorFst<StdArc>>(
    const char *data, size_t size);
template std::unique_ptr<ConstFst<StdArc>> ReadFstImage<ConstFst<StdArc>>(
    const char *data, size_t size);
template std::string WriteFstImage<StdArc>(const Fst<StdArc> &fst);

}  // namespace fst
