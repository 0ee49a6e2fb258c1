// Tables: collections of objects indexed by string keys, kept in archives
// ("key object key object ...") or listed in script files ("key rxfilename"
// per line), and addressed by rspecifiers ("ark:file", "scp,s:list.scp")
// and wspecifiers ("ark,t:-", "ark,scp:a.ark,a.scp"). This header has the
// classification of specifiers, the reading and writing of script files,
// and the three table classes: TableWriter, SequentialTableReader and
// RandomAccessTableReader, templated on a holder (util/kaldi-holder.h).
//
// Wspecifier options: "b" binary (default), "t" text, "f" flush after each
// entry ("nf" not), "p" permissive (a script writer skips keys the script
// lacks). Rspecifier options: "o" each key is asked for once, "s" the keys
// are sorted, "cs" the keys are asked for in sorted order, "p" permissive
// (unreadable script entries count as absent, errors in an archive are not
// reported at Close), "bg" read ahead in a background thread (sequential
// readers); "b" and "t" are accepted and ignored; "n" before o, s, cs or p
// negates it. Script entries may name a part of a matrix or vector:
// "utt1 feats.ark:1234[0:9]" (rows 0 to 9), "[0:9,2:5]" (rows and
// columns), "[:,2:5]".
#ifndef KALDI_UTIL_KALDI_TABLE_H_
#define KALDI_UTIL_KALDI_TABLE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-io.h"

namespace kaldi {

enum WspecifierType {
  kNoWspecifier,
  kArchiveWspecifier,
  kScriptWspecifier,
  kBothWspecifier
};

struct WspecifierOptions {
  bool binary;      // "b" (default) or "t"
  bool flush;       // "f" flushes after each entry, "nf" does not
  bool permissive;  // "p": script entries that are missing are ignored
  WspecifierOptions() : binary(true), flush(false), permissive(false) {}
};

// Classifies a wspecifier and splits off its file names; kNoWspecifier for
// anything that is not one.
WspecifierType ClassifyWspecifier(const std::string &wspecifier,
                                  std::string *archive_wxfilename,
                                  std::string *script_wxfilename,
                                  WspecifierOptions *opts);

struct RspecifierOptions {
  bool once;           // "o": each key is asked for at most once
  bool sorted;         // "s": the keys are sorted
  bool called_sorted;  // "cs": keys are asked for in sorted order
  bool permissive;     // "p": unreadable entries are skipped, not errors
  bool background;     // "bg": read ahead in a background thread
  RspecifierOptions()
      : once(false),
        sorted(false),
        called_sorted(false),
        permissive(false),
        background(false) {}
};

enum RspecifierType { kNoRspecifier, kArchiveRspecifier, kScriptRspecifier };

RspecifierType ClassifyRspecifier(const std::string &rspecifier,
                                  std::string *rxfilename,
                                  RspecifierOptions *opts);

// Reads "key rest-of-line" lines; false (with a warning if `warn`) on an
// empty or malformed line or an unreadable file.
bool ReadScriptFile(
    const std::string &rxfilename, bool warn,
    std::vector<std::pair<std::string, std::string> > *script_out);
bool ReadScriptFile(
    std::istream &is, bool warn,
    std::vector<std::pair<std::string, std::string> > *script_out);

bool WriteScriptFile(
    const std::string &wxfilename,
    const std::vector<std::pair<std::string, std::string> > &script);
bool WriteScriptFile(
    std::ostream &os,
    const std::vector<std::pair<std::string, std::string> > &script);

typedef std::vector<std::string> KeyList;

template <class Holder>
class RandomAccessTableReaderImplBase;
template <class Holder>
class SequentialTableReaderImplBase;
template <class Holder>
class TableWriterImplBase;

// Looks objects up by key in an archive or a script.
template <class Holder>
class RandomAccessTableReader {
 public:
  typedef typename Holder::T T;
  RandomAccessTableReader();
  // Default construction and Open(), but throws if a non-empty rspecifier
  // cannot be opened.
  explicit RandomAccessTableReader(const std::string &rspecifier);
  // Copying is allowed only for readers that are not open (so that readers
  // can live in std::vector).
  RandomAccessTableReader(const RandomAccessTableReader<Holder> &other);

  // Opens the table; false on failure. Throws if already open.
  bool Open(const std::string &rspecifier);
  bool IsOpen() const { return impl_ != nullptr; }
  // Closes; false if an error was found in an archive being read (unless
  // the permissive option was given). Throws if not open.
  bool Close();
  // Whether the table has this key; with the permissive option, false for
  // script entries that cannot be read. Throws for a key that is not a
  // token.
  bool HasKey(const std::string &key);
  // The value for the key, valid until the next call on this reader.
  // Throws if the key is absent or its entry cannot be read.
  const T &Value(const std::string &key);
  // Closes an open table; a failure is logged, never thrown.
  ~RandomAccessTableReader();

 private:
  RandomAccessTableReader &operator=(const RandomAccessTableReader &);
  void CheckImpl() const;
  std::unique_ptr<RandomAccessTableReaderImplBase<Holder> > impl_;
};

// Walks an archive or script once, in storage order.
template <class Holder>
class SequentialTableReader {
 public:
  typedef typename Holder::T T;
  SequentialTableReader();
  // Default construction and Open(), but throws if a non-empty rspecifier
  // cannot be opened.
  explicit SequentialTableReader(const std::string &rspecifier);
  // Opens the table and moves to its first entry; false on failure. An
  // open table is closed first, and if that close reports failure this
  // throws (call Close() yourself to avoid it).
  bool Open(const std::string &rspecifier);
  // True at the end of the table, or after an error that stops reading
  // (Close() then returns false).
  bool Done();
  // The current key; only while !Done().
  std::string Key();
  // Frees the current value early (to save memory for large objects).
  void FreeCurrent();
  // The current value, valid until the next call on this reader. For a
  // script entry that cannot be read (without the permissive option) this
  // throws.
  T &Value();
  // Moves to the next entry. Read errors end the table instead of
  // throwing.
  void Next();
  bool IsOpen() const;
  // Whether an open table has ended because of an error (what Close()
  // would report); false while reading goes on and for a closed table.
  bool Failed() const;
  // Closes; false if the table ended because of an error rather than at
  // its end (unless the permissive option was given). Throws if not open.
  bool Close();
  // Closes an open table; a failure is logged, never thrown.
  ~SequentialTableReader();
  SequentialTableReader(const SequentialTableReader<Holder> &other);

 private:
  SequentialTableReader &operator=(const SequentialTableReader &);
  void CheckImpl() const;
  std::unique_ptr<SequentialTableReaderImplBase<Holder> > impl_;
};

// Writes objects under keys into an archive, the files a script names, or
// both an archive and a script of offsets into it.
template <class Holder>
class TableWriter {
 public:
  typedef typename Holder::T T;
  TableWriter();
  // Default construction and Open(), but throws if a non-empty wspecifier
  // cannot be opened.
  explicit TableWriter(const std::string &wspecifier);
  // Opens; false on failure. An open table is closed first, and if that
  // close fails this throws.
  bool Open(const std::string &wspecifier);
  bool IsOpen() const;
  // Writes one entry; throws on failure (an invalid key, a failed write;
  // after a failed write to an archive every later write fails too).
  void Write(const std::string &key, const T &value) const;
  // Flushes the output; errors show at the next Write or at Close.
  void Flush();
  // Closes; false if a write or the close failed. Throws if not open.
  bool Close();
  // Closes an open table; a failure is logged, never thrown.
  ~TableWriter();
  TableWriter(const TableWriter<Holder> &other);

 private:
  TableWriter &operator=(const TableWriter &);
  void CheckImpl() const;
  std::unique_ptr<TableWriterImplBase<Holder> > impl_;
};

// A random-access reader whose keys may be mapped first, through a second
// table of tokens (as utt2spk maps utterances to speakers). With an empty
// map rxfilename the keys are used as they are.
template <class Holder>
class RandomAccessTableReaderMapped {
 public:
  typedef typename Holder::T T;
  RandomAccessTableReaderMapped() {}
  // Opens both; throws on failure.
  RandomAccessTableReaderMapped(const std::string &table_rxfilename,
                                const std::string &utt2spk_rxfilename);
  bool Open(const std::string &table_rxfilename,
            const std::string &utt2spk_rxfilename);
  // Throws if the map is open and lacks the key.
  bool HasKey(const std::string &key);
  const T &Value(const std::string &key);
  bool IsOpen() const { return reader_.IsOpen(); }
  bool Close();

 private:
  const std::string &MapKey(const std::string &key);
  RandomAccessTableReader<Holder> reader_;
  RandomAccessTableReader<TokenHolder> token_reader_;
  std::string utt2spk_rxfilename_;
};

}  // namespace kaldi

#include "util/kaldi-table-inl.h"

#endif  // KALDI_UTIL_KALDI_TABLE_H_
