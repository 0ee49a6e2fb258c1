// FST images: OpenFst's binary form of one FST (header, symbol tables when
// present, body) held in memory or in a plain file, read with every check
// the toolkit makes on FST input and written into memory.
//
// A reader of an image refuses, with KaldiFatalError, what OpenFst's own
// reader would trust: lengths and counts beyond the bytes given (which it
// would allocate or loop over), state offsets and arc destinations outside
// the FST (which it would follow later), and stored property bits that
// disagree with the arcs (which it would assert on when properties are
// tested). What it returns is safe to give to any FST algorithm.
#ifndef KALDI_FSTEXT_FST_IMAGE_H_
#define KALDI_FSTEXT_FST_IMAGE_H_

#include <fst/arc.h>
#include <fst/const-fst.h>
#include <fst/fst.h>
#include <fst/vector-fst.h>

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/kaldi-error.h"
#include "fstext/fst-properties.h"
#include "fstext/fst-read-checks.h"

namespace fst {

// An input stream buffer over `size` bytes at `data`, which it does not own
// and which must outlive it. Seeking works (OpenFst's aligned readers and
// the read checks need it).
class MemoryInputBuffer : public std::streambuf {
 public:
  MemoryInputBuffer(const char *data, size_t size);

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

// A growing output buffer whose bytes are taken at the end without a copy.
// Seeking is refused; position queries (tellp) are answered.
class MemoryOutputBuffer : public std::streambuf {
 public:
  MemoryOutputBuffer();
  // The bytes written so far; leaves the buffer empty.
  std::string Take();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;

 private:
  std::string buffer_;
};

// Reads the FST header at the read position of the seekable stream `strm`
// into *hdr, checking its string lengths first. Raises KaldiFatalError
// "Reading FST: error reading FST header" when no genuine header is there.
void ReadFstImageHeader(std::istream &strm, FstHeader *hdr);

// The header of the image of `size` bytes at `data`; raises as above.
FstHeader ReadFstImageHeader(const char *data, size_t size);

// Reads an FST of type F (VectorFst<A>, ConstFst<A>) from the image of
// `size` bytes at `data`. Raises KaldiFatalError "Reading FST: error reading
// FST header" when the bytes hold no FST header (ReadFstImageHeader tells
// this case apart), and another KaldiFatalError when the image holds an FST
// of another type or arc type, or its body is damaged. Cost: two passes over
// the image and one property computation over the result.
template <class F>
std::unique_ptr<F> ReadFstImage(const char *data, size_t size) {
  typedef typename F::Arc Arc;
  const char *what = "Reading FST";
  MemoryInputBuffer buffer(data, size);
  std::istream strm(&buffer);
  FstHeader hdr;
  ReadFstImageHeader(strm, &hdr);
  CheckFstBody<Arc>(hdr, strm, what);
  FstReadOptions opts("<unspecified>", &hdr);
  std::unique_ptr<F> ans(CheckedFstRead<Arc, F>(
      [&strm, &opts] { return F::Read(strm, opts); }, what));
  if (!ans)
    KALDI_ERR << what << ": could not read the " << hdr.FstType()
              << " FST over " << hdr.ArcType() << " arcs as " << F().Type()
              << " over " << Arc::Type() << " arcs";
  if (!StoredPropertiesHold(*ans))
    KALDI_ERR << what
              << ": the stored properties of the FST disagree with "
                 "its arcs";
  return ans;
}

// The bytes of the plain file `filename` (the standard input when empty),
// read in one piece. A file that cannot be opened is reported on OpenFst's
// error log, as its own readers do, and raises KaldiFatalError. A source of
// unknown length (a pipe, a device) is read no further than its first four
// bytes when they do not begin an FST image.
std::string ReadFstImageBytes(const std::string &filename);

// Reads an FST of type F from the plain file `filename` (the standard input
// when empty). The whole file is read into memory first, so that it gets
// the checks of ReadFstImage; raises KaldiFatalError as that does.
template <class F>
std::unique_ptr<F> ReadFstImageFile(const std::string &filename) {
  const std::string data = ReadFstImageBytes(filename);
  return ReadFstImage<F>(data.data(), data.size());
}

// The image of `fst` (header, symbol tables when present, body), aligned as
// FLAGS_fst_align says. Raises KaldiFatalError "Writing FST: error writing
// FST of type <type>" when OpenFst's writer fails.
template <class Arc>
std::string WriteFstImage(const Fst<Arc> &fst) {
  MemoryOutputBuffer buffer;
  bool ok;
  {
    std::ostream strm(&buffer);
    FstWriteOptions opts("<unspecified>", true, true, true, FLAGS_fst_align,
                         true);
    ok = fst.Write(strm, opts) && strm.good();
  }
  if (!ok) KALDI_ERR << "Writing FST: error writing FST of type " << fst.Type();
  return buffer.Take();
}

// Compiled once, in fst-image.cc, for the standard-arc types.
extern template std::unique_ptr<VectorFst<StdArc>>
ReadFstImage<VectorFst<StdArc>>(const char *data, size_t size);
extern template std::unique_ptr<ConstFst<StdArc>>
ReadFstImage<ConstFst<StdArc>>(const char *data, size_t size);
extern template std::string WriteFstImage<StdArc>(const Fst<StdArc> &fst);

}  // namespace fst

#endif  // KALDI_FSTEXT_FST_IMAGE_H_
