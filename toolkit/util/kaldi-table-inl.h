// Template bodies of the table classes of kaldi-table.h.
//
// Each table class is a handle on one implementation object, made by Open()
// for the kind of specifier and deleted by Close(): archive and script
// implementations for each of the three classes, a background wrapper for
// sequential readers ("bg"), and for random access to archives one
// implementation each for unsorted, sorted ("s") and sorted-and-called-
// sorted ("s,cs") tables. Implementations are opened once; destructors
// close what is open and never throw.
#ifndef KALDI_UTIL_KALDI_TABLE_INL_H_
#define KALDI_UTIL_KALDI_TABLE_INL_H_

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/text-utils.h"

namespace kaldi {

namespace table_internal {

// How an attempt to read the next key ended. The clean end is kept apart from an error because
// closing treats them differently: after kKeyEof the readers fail only if the input's command had
// a nonzero exit status, after kKeyError they fail unless the table is permissive.
enum KeyStatus { kKeyRead, kKeyEof, kKeyError };

// Reads the key of the next archive entry and the blank that follows it (a
// newline after the key is left for the holder). kKeyEof at the clean end
// of the archive; kKeyError for a read failure or a key not followed by a
// blank (a garbled or truncated archive).
KeyStatus ReadArchiveKey(std::istream &is,
                         const std::string &archive_rxfilename,
                         std::string *key);

// Splits a script entry "rxfilename" or "rxfilename[range]"; false if the
// range part is malformed.
bool SplitScriptEntry(const std::string &entry, std::string *rxfilename,
                      std::string *range);

// Holder::Read, for holders that might throw instead of returning false.
template <class Holder>
bool ReadHolder(std::istream &is, Holder *holder) {
  // Turns a holder that throws halfway into an ordinary read failure, so that the callers below
  // handle both alike. Only exceptions derived from std::exception are converted; others pass
  // through. The holder is cleared because it may be half filled.
  try {
    return holder->Read(is);
  } catch (const std::exception &e) {
    KALDI_WARN << "Exception caught reading table object: " << e.what();
    holder->Clear();
    return false;
  }
}

// Opens `input` on `rxfilename` in the mode the holder reads in.
template <class Holder>
bool OpenForHolder(Input *input, const std::string &rxfilename) {
  // Both calls leave contents_binary null, so Input consumes no binary header here. The stream is
  // handed over at its first byte, and a header in front of an object is left to Holder::Read().
  return Holder::IsReadInBinary() ? input->Open(rxfilename)
                                  : input->OpenTextMode(rxfilename);
}

}  // namespace table_internal

// ===========================================================================
// Sequential reading

template <class Holder>
class SequentialTableReaderImplBase {
 public:
  typedef typename Holder::T T;
  SequentialTableReaderImplBase() {}
  virtual ~SequentialTableReaderImplBase() {}
  // An implementation that returns true already stands on the first entry, or is done if there is
  // none, so a caller tests Done() at once without a first Next().
  virtual bool Open(const std::string &rspecifier) = 0;
  virtual bool IsOpen() const = 0;
  virtual bool Done() const = 0;
  virtual std::string Key() = 0;
  virtual T &Value() = 0;
  virtual void FreeCurrent() = 0;
  virtual void Next() = 0;
  // False if the table ended in an error. Done() turns true at the end of the data and after a
  // failure alike, so a caller needs this result, or Failed(), to tell them apart.
  virtual bool Close() = 0;
  // Moves the current value into *other (for the background reader),
  // loading it first if needed; the entry then holds no value. Throws if
  // the value cannot be loaded.
  virtual void SwapHolder(Holder *other) = 0;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(SequentialTableReaderImplBase);
};

// Walks an archive through one stream, holding one object at a time. Open() and Next() go through
// ReadNext(), which leaves kHaveObject, kEof or kError; FreeCurrent() and SwapHolder() lead from
// kHaveObject to kFreedObject, where the key is still valid but Value() throws. Each object is
// read together with its key, since the next key can only be found by parsing past the object.
template <class Holder>
class SequentialTableReaderArchiveImpl
    : public SequentialTableReaderImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  SequentialTableReaderArchiveImpl() : state_(kUninitialized) {}

  bool Open(const std::string &rspecifier) override {
    KALDI_ASSERT(state_ == kUninitialized);
    RspecifierType type =
        ClassifyRspecifier(rspecifier, &archive_rxfilename_, &opts_);
    KALDI_ASSERT(type == kArchiveRspecifier);
    if (!table_internal::OpenForHolder<Holder>(&input_, archive_rxfilename_)) {
      KALDI_WARN << "Failed to open stream "
                 << PrintableRxfilename(archive_rxfilename_);
      return false;
    }
    // ReadNext() starts from an open stream and an empty holder, which is what this state stands
    // for. Setting it before the read also makes the destructor close the table if the read
    // throws.
    state_ = kFreedObject;
    ReadNext();
    // Only a bad first entry fails here. An archive without entries gives kEof, so Open() succeeds
    // and Done() is true at once. The state goes back to kUninitialized so that the destructor
    // does not close a second time.
    if (state_ == kError) {
      KALDI_WARN << "Error beginning to read archive file (wrong filename?): "
                 << PrintableRxfilename(archive_rxfilename_);
      input_.Close();
      state_ = kUninitialized;
      return false;
    }
    return true;
  }

  bool IsOpen() const override { return state_ != kUninitialized; }

  bool Done() const override {
    switch (state_) {
      case kHaveObject:
      case kFreedObject:
        return false;
      case kEof:
      // An error counts as done, so that a loop over !Done() and Next() ends; Close() then tells
      // what happened.
      case kError:
        return true;
      default:
        KALDI_ERR << "Done() called on TableReader object at the wrong time.";
    }
    return true;
  }

  std::string Key() override {
    if (state_ != kHaveObject && state_ != kFreedObject)
      KALDI_ERR << "Key() called on TableReader object at the wrong time.";
    return key_;
  }

  T &Value() override {
    // A value that was freed or moved cannot be had again, because the stream has already passed
    // it. The script reader differs here: it can read the object from its file once more.
    if (state_ != kHaveObject)
      KALDI_ERR << "Value() called on TableReader object at the wrong time.";
    return holder_.Value();
  }

  void FreeCurrent() override {
    if (state_ == kHaveObject) {
      holder_.Clear();
      state_ = kFreedObject;
    } else {
      KALDI_WARN << "FreeCurrent called at the wrong time.";
    }
  }

  void SwapHolder(Holder *other) override {
    if (state_ != kHaveObject)
      KALDI_ERR << "SwapHolder called at the wrong time.";
    // Whatever *other held lands in holder_; the Clear() in Next() drops it before the following
    // entry is read.
    holder_.Swap(other);
    state_ = kFreedObject;
  }

  void Next() override {
    if (state_ != kHaveObject && state_ != kFreedObject)
      KALDI_ERR << "Next() called wrongly.";
    holder_.Clear();
    ReadNext();
  }

  bool Close() override {
    if (state_ == kUninitialized)
      KALDI_ERR << "Close() called on TableReader twice or otherwise wrongly.";
    int32 status = input_.IsOpen() ? input_.Close() : 0;
    holder_.Clear();
    // The exit status counts only if the archive was read to its end. A caller that stops after
    // the first entry of "gunzip -c a.gz |" may make the command die on a closed pipe, which says
    // nothing about the data already read; state_ is then still kHaveObject and the result is
    // true.
    bool error = (state_ == kError || (state_ == kEof && status != 0));
    state_ = kUninitialized;
    if (error && opts_.permissive) {
      KALDI_WARN << "Error detected reading archive "
                 << PrintableRxfilename(archive_rxfilename_)
                 << ", ignored since permissive mode was specified.";
      return true;
    }
    return !error;
  }

  // Whether the table has ended because of an error that Close() would
  // report (not virtual: the class layout stays as it was).
  bool Failed() const { return state_ == kError && !opts_.permissive; }

  // A destructor has no way to return a failure, so it is only logged; a program that must notice
  // a bad archive has to call Close() itself. Exceptions are swallowed because one that leaves a
  // destructor terminates the process.
  ~SequentialTableReaderArchiveImpl() override {
    if (state_ == kUninitialized) return;
    try {
      if (!Close())
        KALDI_WARN << "TableReader: error detected closing archive "
                   << PrintableRxfilename(archive_rxfilename_);
    } catch (...) {
    }
  }

 private:
  // Reads the next entry (from kFreedObject, the holder empty).
  void ReadNext() {
    std::istream &is = input_.Stream();
    switch (table_internal::ReadArchiveKey(is, archive_rxfilename_, &key_)) {
      case table_internal::kKeyEof:
        state_ = kEof;
        return;
      case table_internal::kKeyError:
        state_ = kError;
        return;
      default:
        break;
    }
    if (table_internal::ReadHolder(is, &holder_)) {
      state_ = kHaveObject;
    } else {
      KALDI_WARN << "Object read failed for key " << key_
                 << ", reading archive "
                 << PrintableRxfilename(archive_rxfilename_);
      // After a failed object the position in the stream is unknown, so the entries behind it
      // cannot be reached and the table ends. Permissive mode does not skip the entry either; it
      // only keeps Close() and Failed() from reporting the error.
      state_ = kError;
    }
  }

  Input input_;
  Holder holder_;
  std::string key_;
  std::string archive_rxfilename_;
  RspecifierOptions opts_;
  enum {
    kUninitialized,  // not open
    kHaveObject,     // key_ and holder_ hold the current entry
    kFreedObject,    // key_ is current, its value was freed or moved
    kEof,            // end of archive
    kError           // read error; the archive is done
  } state_;
};

// Walks a script line by line and reads an object only when it is needed. A line goes from
// kHaveScpLine to kHaveObject when its file is read, and on to kHaveRange when a range such as
// [0:9] is cut out of it. Without the permissive option nothing is opened before the value is
// asked for, so a caller can pass over entries with Key() and Next() without touching their files.
template <class Holder>
class SequentialTableReaderScriptImpl
    : public SequentialTableReaderImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  SequentialTableReaderScriptImpl() : state_(kUninitialized) {}

  bool Open(const std::string &rspecifier) override {
    KALDI_ASSERT(state_ == kUninitialized);
    RspecifierType type =
        ClassifyRspecifier(rspecifier, &script_rxfilename_, &opts_);
    KALDI_ASSERT(type == kScriptRspecifier);
    bool binary;
    if (!script_input_.Open(script_rxfilename_, &binary)) {
      KALDI_WARN << "Failed to open script file "
                 << PrintableRxfilename(script_rxfilename_);
      return false;
    }
    // A binary header means that the name leads to something other than a list of lines, for
    // instance a matrix stored by WriteKaldiObject() in binary mode. It is refused before any of
    // it is parsed as text.
    if (binary) {
      KALDI_WARN << "Script file should not be binary file: "
                 << PrintableRxfilename(script_rxfilename_);
      script_input_.Close();
      return false;
    }
    state_ = kFileStart;
    // Next() accepts kFileStart as a starting point, takes the first line and, in permissive mode,
    // goes on to the first entry that loads. A script without lines gives kEof and still opens; a
    // malformed line met here makes Open() fail, permissive or not.
    Next();
    if (state_ == kError) {
      CloseInputs();
      state_ = kUninitialized;
      return false;
    }
    return true;
  }

  bool IsOpen() const override { return state_ != kUninitialized; }

  bool Done() const override {
    switch (state_) {
      case kHaveScpLine:
      case kHaveObject:
      case kHaveRange:
        return false;
      case kEof:
      case kError:
        return true;
      default:
        KALDI_ERR << "Done() called on TableReader object at the wrong time.";
    }
    return true;
  }

  std::string Key() override {
    if (!HaveLine())
      KALDI_ERR << "Key() called on TableReader object at the wrong time.";
    return key_;
  }

  T &Value() override {
    if (!HaveLine())
      KALDI_ERR << "Value() called on TableReader object at the wrong time.";
    // A failed load does not advance the entry, so after the throw Key() still works and Next()
    // can move on to the following line.
    if (!EnsureObjectLoaded())
      KALDI_ERR << "Failed to load object for key " << key_ << " from "
                << PrintableRxfilename(data_rxfilename_)
                << (range_.empty() ? "" : "[" + range_ + "]") << " (script "
                << PrintableRxfilename(script_rxfilename_)
                << "); to skip such entries, add the permissive (p) option "
                   "to the rspecifier.";
    return state_ == kHaveRange ? range_holder_.Value() : holder_.Value();
  }

  void FreeCurrent() override {
    if (state_ == kHaveObject || state_ == kHaveRange) {
      // The whole object goes, not just the range. A later Value() reads the file again, and a
      // next line with the same rxfilename finds nothing to reuse.
      holder_.Clear();
      range_holder_.Clear();
      state_ = kHaveScpLine;
    } else {
      KALDI_WARN << "FreeCurrent called at the wrong time.";
    }
  }

  void SwapHolder(Holder *other) override {
    Value();  // loads the object, or throws
    if (state_ == kHaveRange) {
      // Only the cut-out part moves away. The full object stays in holder_, so with the lines "a
      // m.ark:5[0:9]" and "b m.ark:5[10:19]" the second range needs no second read.
      range_holder_.Swap(other);
      state_ = kHaveObject;
    } else {
      holder_.Swap(other);
      // The object itself is gone now. Staying in kHaveObject would let NextScpLine() take the
      // given-away holder for a loaded object when the following line has the same rxfilename.
      state_ = kHaveScpLine;
    }
  }

  void Next() override {
    // Without the permissive option this takes one line and loads nothing. With it each entry is
    // loaded here to find out whether it can be read: if the files of a and c exist and that of b
    // does not, the caller sees a and then c. A malformed line ends the table in both modes.
    while (true) {
      NextScpLine();
      if (state_ == kEof || state_ == kError || !opts_.permissive) return;
      bool loaded = false;
      try {
        loaded = EnsureObjectLoaded();
      } catch (const std::exception &e) {
        // ExtractRange() is called outside the try block of ReadHolder(), so an exception from it
        // arrives here and is handled like any other entry that does not load.
        KALDI_WARN << e.what();
      }
      if (loaded) return;  // otherwise the entry is skipped
    }
  }

  bool Close() override {
    if (state_ == kUninitialized)
      KALDI_ERR << "Close() called on input that was not open.";
    // Once the table is done the script is already closed and its exit status waits in
    // script_status_. If it is still open, the caller stopped early, and the status fetched here
    // is ignored below because state_ is not kEof.
    int32 status =
        script_input_.IsOpen() ? script_input_.Close() : script_status_;
    CloseInputs();
    bool error = (state_ == kError || (state_ == kEof && status != 0));
    state_ = kUninitialized;
    if (error && opts_.permissive) {
      KALDI_WARN << "Error detected reading script file "
                 << PrintableRxfilename(script_rxfilename_)
                 << ", ignored since permissive mode was specified.";
      return true;
    }
    return !error;
  }

  // Whether the table has ended because of an error that Close() would
  // report (not virtual: the class layout stays as it was).
  bool Failed() const { return state_ == kError && !opts_.permissive; }

  ~SequentialTableReaderScriptImpl() override {
    if (state_ == kUninitialized) return;
    try {
      if (!Close())
        KALDI_WARN << "TableReader: reading script file failed: from scp "
                   << PrintableRxfilename(script_rxfilename_);
    } catch (...) {
    }
  }

 private:
  bool HaveLine() const {
    return state_ == kHaveScpLine || state_ == kHaveObject ||
           state_ == kHaveRange;
  }

  void CloseInputs() {
    // The guard protects the stored status: closing a second time would replace the exit status of
    // the script's command with that of an input that is no longer open.
    if (script_input_.IsOpen()) script_status_ = script_input_.Close();
    data_input_.Close();
    holder_.Clear();
    range_holder_.Clear();
  }

  // Loads the current entry's object (and its range); false if it cannot
  // be read.
  bool EnsureObjectLoaded() {
    KALDI_ASSERT(HaveLine());
    // Each state is entered only after its step has succeeded, first opening and reading, then
    // cutting the range. If the cut fails the state stays kHaveObject, so another line on the same
    // file can still use the object.
    if (state_ == kHaveScpLine) {
      if (!table_internal::OpenForHolder<Holder>(&data_input_,
                                                 data_rxfilename_)) {
        KALDI_WARN << "Failed to open file "
                   << PrintableRxfilename(data_rxfilename_);
        return false;
      }
      if (!table_internal::ReadHolder(data_input_.Stream(), &holder_)) {
        KALDI_WARN << "Failed to load object from "
                   << PrintableRxfilename(data_rxfilename_);
        return false;
      }
      state_ = kHaveObject;
    }
    if (range_.empty() || state_ == kHaveRange) return true;
    if (!range_holder_.ExtractRange(holder_, range_)) {
      KALDI_WARN << "Failed to load object from "
                 << PrintableRxfilename(data_rxfilename_) << "[" << range_
                 << "]";
      return false;
    }
    state_ = kHaveRange;
    return true;
  }

  // Reads the next line of the script. The object loaded for the previous
  // line is kept when the new line names the same rxfilename (several
  // ranges of one matrix).
  void NextScpLine() {
    switch (state_) {
      case kHaveRange:
        // Going back to kHaveObject keeps the full object available for the comparison with the
        // new line's rxfilename further down.
        range_holder_.Clear();
        state_ = kHaveObject;
        break;
      case kFileStart:
      case kHaveScpLine:
      case kHaveObject:
        break;
      default:
        KALDI_ERR << "Reading script file: Next called wrongly.";
    }
    std::string line;
    if (!std::getline(script_input_.Stream(), line)) {
      state_ = kEof;
      CloseInputs();
      return;
    }
    std::string rest, rxfilename, range;
    // The line "utt1 foo.ark:1234[0:9]" gives key_ "utt1" and rest "foo.ark:1234[0:9]", which is
    // split into rxfilename "foo.ark:1234" and range "0:9". A line with a key alone leaves rest
    // empty and counts as malformed.
    SplitStringOnFirstSpace(line, &key_, &rest);
    if (key_.empty() || rest.empty() ||
        !table_internal::SplitScriptEntry(rest, &rxfilename, &range)) {
      KALDI_WARN << "Invalid line in script file "
                 << PrintableRxfilename(script_rxfilename_)
                 << " (it should look like: some_key 1.ark:10): " << line;
      state_ = kError;
      CloseInputs();
      return;
    }
    // Names are compared as text with their offset, so foo.ark:10 and foo.ark:99 are different
    // objects. The state has to be checked as well, because data_rxfilename_ is also set for a
    // line whose object was never loaded.
    if (state_ == kHaveObject && rxfilename == data_rxfilename_) {
      range_ = range;  // the object stays loaded
      return;
    }
    holder_.Clear();
    data_rxfilename_ = rxfilename;
    range_ = range;
    state_ = kHaveScpLine;
  }

  RspecifierOptions opts_;
  std::string script_rxfilename_;
  Input script_input_;
  int32 script_status_ = 0;  // exit status of the script input, once closed
  Input data_input_;         // reused, so offsets into one file only seek
  Holder holder_;            // the object of data_rxfilename_
  Holder range_holder_;      // its part named by range_
  std::string key_;
  std::string data_rxfilename_;
  std::string range_;
  enum {
    kUninitialized,  // not open
    kFileStart,      // just opened, no line read yet
    kEof,            // end of the script
    kError,          // a malformed line; the script is done
    kHaveScpLine,    // a line, its object not loaded
    kHaveObject,     // a line and the object of its rxfilename
    kHaveRange       // also the range of the object
  } state_;
};

// Reads one entry ahead of the caller in a thread of its own. The thread
// advances the wrapped reader and moves the entry's value into a staging
// holder; Next() waits for it and takes the staged entry over. The thread
// never runs toolkit code concurrently with the caller on the same data:
// the caller touches the staging area only while the thread is idle.
template <class Holder>
class SequentialTableReaderBackgroundImpl
    : public SequentialTableReaderImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  explicit SequentialTableReaderBackgroundImpl(
      std::unique_ptr<SequentialTableReaderImplBase<Holder> > base)
      : base_(std::move(base)) {}

  // Takes over the first entry of the open base reader and starts the
  // thread on the second.
  bool Open(const std::string &) override {
    // The wrapped reader was opened by the caller and already stands on its first entry, hence the
    // fetch without advancing, done in this thread before the other one exists. For a table
    // without entries Request() does nothing, and the new thread only waits for Stop().
    KALDI_ASSERT(base_ && base_->IsOpen());
    Fetch(false);
    Take();
    thread_ = std::thread([this]() { Run(); });
    Request();
    return true;
  }

  bool IsOpen() const override { return base_ != nullptr; }
  bool Done() const override { return done_; }

  std::string Key() override {
    if (done_)
      KALDI_ERR << "Key() called on TableReader object at the wrong time.";
    return key_;
  }

  T &Value() override {
    if (done_)
      KALDI_ERR << "Value() called on TableReader object at the wrong time.";
    // A load failure belongs to its own entry. It is raised only when that value is asked for, and
    // again at each further call, so a caller that needs just the key can go on with Next() as it
    // could without the background option.
    if (error_) std::rethrow_exception(error_);
    return holder_.Value();
  }

  void FreeCurrent() override {
    if (done_) KALDI_ERR << "FreeCurrent() called at the wrong time.";
    holder_.Clear();
  }

  void SwapHolder(Holder *) override {
    KALDI_ERR << "SwapHolder() should not be called on a background reader.";
  }

  void Next() override {
    if (done_) KALDI_ERR << "Next() called wrongly.";
    // The order matters. The staged fields belong to the thread until busy_ drops; Take() then
    // empties them, and only after that may Request() let the thread fill them again. If the end
    // was staged, Take() sets done_ and Request() starts nothing.
    WaitIdle();
    Take();
    Request();
  }

  bool Close() override {
    if (!base_) KALDI_ERR << "Close() called on input that was not open.";
    // The thread may be inside base_->Next(), so it has to be gone before base_ is closed. An
    // exception from that close counts as a failure, and base_ is reset either way, which makes
    // IsOpen() false.
    Stop();
    bool ans = false;
    try {
      ans = base_->Close();
    } catch (const std::exception &e) {
      KALDI_WARN << e.what();
    }
    base_.reset();
    holder_.Clear();
    staged_holder_.Clear();
    return ans && !failed_;
  }

  // As the others' Failed(); the base reader is the thread's until the
  // table is done.
  bool Failed() const;

  ~SequentialTableReaderBackgroundImpl() override {
    if (!base_) return;
    try {
      if (!Close())
        KALDI_WARN << "Error detected closing background reader "
                      "(',bg' option)";
    } catch (...) {
    }
    Stop();  // in case Close() threw before stopping the thread
  }

 private:
  // Waits until pred() holds: first by spinning for a short while (a hand-
  // over between the two threads then costs no sleep and wake-up), then on
  // the condition variable.
  template <class Pred>
  void WaitFor(Pred pred) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; !pred(); i++) {
#if defined(__x86_64__) || defined(__i386__)
      // Tells the processor that this is a spin loop, which saves power and leaves more of the
      // core to a sibling thread.
      __builtin_ia32_pause();
#endif
      // To keep the loop cheap the clock is read only when the low six bits of i are all set, at i
      // = 63, 127, 191 and so on. Once more than 100 microseconds have passed, the wait moves to
      // the condition variable, which tests pred again under the mutex before it sleeps.
      if ((i & 63) == 63 && std::chrono::steady_clock::now() - start >
                                std::chrono::microseconds(kSpinMicroseconds)) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, pred);
        return;
      }
    }
  }

  void Run() {
    while (true) {
      // Request() raises busy_ and this loop lowers it, so base_ and the staged fields have one
      // user at a time. Stop() sets stop_ only after waiting for busy_ to drop; a fetch under way
      // is therefore finished, not abandoned.
      WaitFor([this]() { return busy_.load() || stop_.load(); });
      if (stop_.load()) return;
      Fetch(true);
      {
        // The lock closes the gap between a waiter's test of its condition and its falling asleep.
        // Without it the store and the notification could both land in that gap and the waiter
        // would sleep on. The store also makes the staged fields written by Fetch() visible to the
        // caller.
        std::lock_guard<std::mutex> lock(mutex_);
        busy_.store(false);
      }
      cv_.notify_all();
    }
  }

  // Stages the base reader's next entry (its current one if !advance).
  // Runs in the thread, or in the caller while the thread is idle.
  void Fetch(bool advance) {
    staged_error_ = nullptr;
    // There are two levels of failure. A value that cannot be loaded is kept in staged_error_ and
    // the table goes on. A throw from Next(), Done() or Key() ends the table, and failed_ makes
    // Close() return false. Nothing may escape, because an exception that leaves a thread's
    // function terminates the process.
    try {
      if (advance) base_->Next();
      staged_done_ = base_->Done();
      if (!staged_done_) {
        staged_key_ = base_->Key();
        try {
          // This is where the reading ahead pays: SwapHolder() makes a script reader load the
          // object now. It does so for each entry, even if the caller never asks for the value.
          base_->SwapHolder(&staged_holder_);
        } catch (...) {
          staged_error_ = std::current_exception();  // raised by Value()
        }
      }
    } catch (...) {
      KALDI_WARN << "Background reader: unexpected error reading ahead.";
      staged_done_ = true;
      failed_ = true;
    }
  }

  // Makes the staged entry current. Only while the thread is idle.
  void Take() {
    // Swapping hands the entry over without copying it. The staging holder then has the value the
    // caller has just left, and clearing it at once frees that memory before the thread reads on.
    key_.swap(staged_key_);
    holder_.Swap(&staged_holder_);
    staged_holder_.Clear();
    done_ = staged_done_;
    error_ = staged_error_;
    staged_error_ = nullptr;
  }

  void Request() {
    // The base reader's Next() throws when it is already done, so no further fetch is asked for
    // after the end.
    if (done_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_.store(true);
    }
    cv_.notify_all();
  }

  void WaitIdle() {
    WaitFor([this]() { return !busy_.load(); });
  }

  void Stop() {
    // Does nothing if the thread was never started or has been joined, which lets Close() and the
    // destructor both call this. Joining cannot be left out: destroying a std::thread that is
    // still joinable terminates the process.
    if (!thread_.joinable()) return;
    WaitIdle();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    cv_.notify_all();
    thread_.join();
  }

  static constexpr int kSpinMicroseconds = 100;
  std::unique_ptr<SequentialTableReaderImplBase<Holder> > base_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> busy_{false};  // the thread is fetching the next entry
  std::atomic<bool> stop_{false};  // the thread is to end
  // The current entry.
  std::string key_;
  Holder holder_;
  bool done_ = true;
  std::exception_ptr error_;  // why its value could not be loaded
  // The entry fetched ahead.
  std::string staged_key_;
  Holder staged_holder_;
  bool staged_done_ = true;
  std::exception_ptr staged_error_;
  bool failed_ = false;  // the base reader failed unexpectedly
};

template <class Holder>
SequentialTableReader<Holder>::SequentialTableReader() {}

template <class Holder>
SequentialTableReader<Holder>::SequentialTableReader(
    const std::string &rspecifier) {
  // An empty rspecifier leaves the reader closed without complaint, which allows for optional
  // tables. The program then has to test IsOpen(), because Done(), Key(), Value() and Next() throw
  // on a closed reader.
  if (!rspecifier.empty() && !Open(rspecifier))
    KALDI_ERR << "Error constructing TableReader: rspecifier is " << rspecifier;
}

template <class Holder>
SequentialTableReader<Holder>::SequentialTableReader(
    const SequentialTableReader<Holder> &other) {
  // Lets closed readers be copied, for instance inside a container. An open one has a single
  // stream position that two readers cannot share, so copying it trips the assertion.
  KALDI_ASSERT(other.impl_ == nullptr);
}

template <class Holder>
bool SequentialTableReader<Holder>::Open(const std::string &rspecifier) {
  // A failure of the table open so far is thrown, so that a false result refers to the new
  // rspecifier.
  if (IsOpen() && !Close())
    KALDI_ERR << "Could not close previously open object.";
  RspecifierOptions opts;
  std::unique_ptr<SequentialTableReaderImplBase<Holder> > impl;
  switch (ClassifyRspecifier(rspecifier, nullptr, &opts)) {
    case kArchiveRspecifier:
      impl.reset(new SequentialTableReaderArchiveImpl<Holder>());
      break;
    case kScriptRspecifier:
      impl.reset(new SequentialTableReaderScriptImpl<Holder>());
      break;
    default:
      KALDI_WARN << "Invalid rspecifier " << rspecifier;
      return false;
  }
  // The implementation stays in a local pointer until it has opened. On a failure or an exception
  // it is deleted, and the reader is left closed, not half open.
  if (!impl->Open(rspecifier)) return false;
  if (opts.background) {
    // The plain reader is opened first, so that a bad name gives false here and not an error
    // inside the thread. The wrapper's constructor moves impl out before reset() stores the
    // wrapper in the same pointer.
    impl.reset(
        new SequentialTableReaderBackgroundImpl<Holder>(std::move(impl)));
    impl->Open(rspecifier);
  }
  impl_ = std::move(impl);
  return true;
}

template <class Holder>
void SequentialTableReader<Holder>::CheckImpl() const {
  if (!impl_)
    KALDI_ERR << "Trying to use empty SequentialTableReader (perhaps you "
              << "passed the empty string as an argument to a program?)";
}

template <class Holder>
bool SequentialTableReader<Holder>::Done() {
  CheckImpl();
  return impl_->Done();
}

template <class Holder>
std::string SequentialTableReader<Holder>::Key() {
  CheckImpl();
  return impl_->Key();
}

template <class Holder>
void SequentialTableReader<Holder>::FreeCurrent() {
  CheckImpl();
  impl_->FreeCurrent();
}

template <class Holder>
typename SequentialTableReader<Holder>::T &
SequentialTableReader<Holder>::Value() {
  CheckImpl();
  return impl_->Value();
}

template <class Holder>
void SequentialTableReader<Holder>::Next() {
  CheckImpl();
  impl_->Next();
}

template <class Holder>
bool SequentialTableReader<Holder>::IsOpen() const {
  return impl_ != nullptr;
}

namespace table_internal {

// Whether a sequential implementation has ended because of an error.
template <class Holder>
bool ImplFailed(const SequentialTableReaderImplBase<Holder> *impl) {
  // A closed reader reports no failure, so Failed() has to be asked before Close().
  if (impl == nullptr) return false;
  // Failed() is not part of the base interface, so the concrete class is found by casts. A new
  // sequential implementation needs its own branch here, or its errors count as no failure.
  if (auto a =
          dynamic_cast<const SequentialTableReaderArchiveImpl<Holder> *>(impl))
    return a->Failed();
  if (auto s =
          dynamic_cast<const SequentialTableReaderScriptImpl<Holder> *>(impl))
    return s->Failed();
  if (auto b =
          dynamic_cast<const SequentialTableReaderBackgroundImpl<Holder> *>(
              impl))
    return b->Failed();
  return false;
}

}  // namespace table_internal

// Defined outside the class because this and ImplFailed() refer to each other: ImplFailed() casts
// to the three implementation classes, which must be complete by then, and this calls
// ImplFailed().
template <class Holder>
bool SequentialTableReaderBackgroundImpl<Holder>::Failed() const {
  return failed_ || (done_ && table_internal::ImplFailed(base_.get()));
}

template <class Holder>
bool SequentialTableReader<Holder>::Failed() const {
  return table_internal::ImplFailed(impl_.get());
}

template <class Holder>
bool SequentialTableReader<Holder>::Close() {
  CheckImpl();
  // Taking the pointer out first makes the reader count as closed even if the implementation's
  // Close() throws. The implementation is deleted when this returns.
  std::unique_ptr<SequentialTableReaderImplBase<Holder> > impl(
      std::move(impl_));
  return impl->Close();
}

template <class Holder>
SequentialTableReader<Holder>::~SequentialTableReader() {}

// ===========================================================================
// Writing

template <class Holder>
class TableWriterImplBase {
 public:
  typedef typename Holder::T T;
  TableWriterImplBase() {}
  virtual ~TableWriterImplBase() {}
  virtual bool Open(const std::string &wspecifier) = 0;
  // False on failure; throws for an invalid key.
  virtual bool Write(const std::string &key, const T &value) = 0;
  virtual void Flush() = 0;
  virtual bool Close() = 0;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(TableWriterImplBase);
};

// Writes each entry as key, blank and object to one stream. An error is sticky: a failed write may
// leave part of an entry in the archive, so later writes are refused, and Close() returns false
// even if the stream itself closes well.
template <class Holder>
class TableWriterArchiveImpl : public TableWriterImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  bool Open(const std::string &wspecifier) override {
    wspecifier_ = wspecifier;
    WspecifierType type =
        ClassifyWspecifier(wspecifier, &archive_wxfilename_, nullptr, &opts_);
    KALDI_ASSERT(type == kArchiveWspecifier);
    // The last argument keeps Output from writing the binary header. An archive has to begin with
    // a key, so the bytes "\0B" must not come first.
    if (!output_.Open(archive_wxfilename_, opts_.binary, false)) return false;
    open_ = true;
    return true;
  }

  bool Write(const std::string &key, const T &value) override {
    if (write_error_) {
      KALDI_WARN << "Attempting to write to invalid stream.";
      return false;
    }
    // A blank ends the key when the archive is read back, so "utt 1" would return as key "utt"
    // with the object starting at "1". A bad key is the caller's mistake and throws, whereas a
    // stream failure returns false.
    if (!IsToken(key)) KALDI_ERR << "Using invalid key " << key;
    std::ostream &os = output_.Stream();
    os << key << ' ';
    // The test of os.fail() also covers the key written just before and failures the holder does
    // not report. As the stream is buffered, a full disk may still show only when it is flushed or
    // closed.
    if (!Holder::Write(os, opts_.binary, value) || os.fail()) {
      KALDI_WARN << "Write failure to "
                 << PrintableWxfilename(archive_wxfilename_);
      write_error_ = true;
      return false;
    }
    if (opts_.flush) Flush();
    return true;
  }

  void Flush() override { output_.Stream().flush(); }

  bool Close() override {
    KALDI_ASSERT(open_);
    open_ = false;
    bool ok = output_.Close();
    if (!ok)
      KALDI_WARN << "Error closing stream: wspecifier is " << wspecifier_;
    return ok && !write_error_;
  }

  ~TableWriterArchiveImpl() override {
    if (!open_) return;
    try {
      if (!Close())
        KALDI_WARN << "Write failed or stream close failed: wspecifier is "
                   << wspecifier_;
    } catch (...) {
    }
  }

 private:
  Output output_;
  WspecifierOptions opts_;
  std::string wspecifier_;
  std::string archive_wxfilename_;
  bool open_ = false;
  bool write_error_ = false;
};

// Writes each object to the file that the script names for its key. The script is thus an input
// here, read in full at Open(), and keys may be written in any order.
template <class Holder>
class TableWriterScriptImpl : public TableWriterImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  bool Open(const std::string &wspecifier) override {
    WspecifierType type =
        ClassifyWspecifier(wspecifier, nullptr, &script_rxfilename_, &opts_);
    KALDI_ASSERT(type == kScriptWspecifier);
    if (!ReadScriptFile(script_rxfilename_, true, &script_)) return false;
    // Sorting serves two ends: equal keys become neighbours, so the loop below finds duplicates by
    // comparing adjacent entries, and LookupFilename() can use a binary search.
    std::sort(script_.begin(), script_.end());
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // script.
    for (size_t i = 0; i + 1 < script_.size(); i++) {
      if (script_[i].first == script_[i + 1].first) {
        KALDI_WARN << "Script file " << PrintableRxfilename(script_rxfilename_)
                   << " contains duplicate key " << script_[i].first;
        return false;
      }
    }
    return true;
  }

  bool Write(const std::string &key, const T &value) override {
    if (!IsToken(key)) KALDI_ERR << "Using invalid key " << key;
    std::string wxfilename;
    if (!LookupFilename(key, &wxfilename)) {
      if (opts_.permissive) return true;  // as if written and discarded
      KALDI_WARN << "Script file " << PrintableRxfilename(script_rxfilename_)
                 << " has no entry for key " << key;
      return false;
    }
    Output output;
    if (!output.Open(wxfilename, opts_.binary, false)) {
      KALDI_WARN << "Failed to open stream: "
                 << PrintableWxfilename(wxfilename);
      return false;
    }
    // Close() is part of the test because buffered data may reach the file only then. If the
    // holder's write has already failed, Close() is not called here and the destructor of output
    // closes the file.
    if (!Holder::Write(output.Stream(), opts_.binary, value) ||
        !output.Close()) {
      KALDI_WARN << "Failed to write data to "
                 << PrintableWxfilename(wxfilename);
      return false;
    }
    return true;
  }

  // Nothing stays buffered between calls, as Write() opens, fills and closes one file for each
  // object. For the same reason Close() has no failure left to report.
  void Flush() override {}
  bool Close() override { return true; }

 private:
  // The position starts at the largest size_t, so the first increment wraps to 0 and tries the
  // first entry. With a script of a, b, c written in that order, each key is found by one
  // comparison. A wrong guess costs no more than the binary search, which sets the position anew
  // when it finds the key.
  bool LookupFilename(const std::string &key, std::string *wxfilename) {
    // Keys usually come in script order: try the entry after the last one.
    if (++last_found_ < script_.size() && script_[last_found_].first == key) {
      *wxfilename = script_[last_found_].second;
      return true;
    }
    // An empty filename sorts before any other, so the search lands on the key's own entry
    // whatever filename stands there.
    auto iter = std::lower_bound(
        script_.begin(), script_.end(),
        std::pair<std::string, std::string>(key, std::string()));
    if (iter == script_.end() || iter->first != key) return false;
    last_found_ = iter - script_.begin();
    *wxfilename = iter->second;
    return true;
  }

  WspecifierOptions opts_;
  std::string script_rxfilename_;
  std::vector<std::pair<std::string, std::string> > script_;
  size_t last_found_ = static_cast<size_t>(-1);
};

// Writes an archive and, beside it, a script that points at each object in it. If utt1 is the
// first entry of foo.ark, the key and its blank take 5 bytes, so the script line is "utt1
// foo.ark:5", and a reader that seeks there meets the object, not the key.
template <class Holder>
class TableWriterBothImpl : public TableWriterImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  bool Open(const std::string &wspecifier) override {
    wspecifier_ = wspecifier;
    WspecifierType type = ClassifyWspecifier(wspecifier, &archive_wxfilename_,
                                             &script_wxfilename_, &opts_);
    KALDI_ASSERT(type == kBothWspecifier);
    if (ClassifyWxfilename(archive_wxfilename_) != kFileOutput)
      KALDI_WARN << "When writing to both archive and script, the script file "
                    "will generally not be interpreted correctly unless the "
                    "archive is an actual file: wspecifier = "
                 << wspecifier;
    if (!archive_output_.Open(archive_wxfilename_, opts_.binary, false))
      return false;
    if (!script_output_.Open(script_wxfilename_, false, false)) {
      archive_output_.Close();
      return false;
    }
    open_ = true;
    return true;
  }

  bool Write(const std::string &key, const T &value) override {
    if (write_error_) {
      KALDI_WARN << "Attempting to write to invalid stream.";
      return false;
    }
    if (!IsToken(key)) KALDI_ERR << "Using invalid key " << key;
    std::ostream &archive_os = archive_output_.Stream();
    std::ostream &script_os = script_output_.Stream();
    archive_os << key << ' ';
    std::streamoff offset = archive_os.tellp();
    // A pipe passes Open() with a warning but ends here at the first write: StdioFileBuf does not
    // support seeking, so tellp() gives -1. Without an offset no usable script line can be
    // written.
    if (offset < 0) {
      KALDI_WARN << "Cannot find the position in archive "
                 << PrintableWxfilename(archive_wxfilename_);
      write_error_ = true;
      return false;
    }
    script_os << key << ' ' << archive_wxfilename_ << ':' << offset << '\n';
    if (!Holder::Write(archive_os, opts_.binary, value) || archive_os.fail() ||
        script_os.fail()) {
      KALDI_WARN << "Write failure to "
                 << PrintableWxfilename(archive_wxfilename_) << " or "
                 << PrintableWxfilename(script_wxfilename_);
      write_error_ = true;
      return false;
    }
    if (opts_.flush) Flush();
    return true;
  }

  void Flush() override {
    // The archive goes first, so that the script lines flushed next refer to objects that have
    // been flushed already.
    archive_output_.Stream().flush();
    script_output_.Stream().flush();
  }

  bool Close() override {
    KALDI_ASSERT(open_);
    open_ = false;
    bool ok = archive_output_.Close();
    // The call stands to the left of && so that the script is closed even when closing the archive
    // has failed.
    ok = script_output_.Close() && ok;
    return ok && !write_error_;
  }

  ~TableWriterBothImpl() override {
    if (!open_) return;
    try {
      if (!Close())
        KALDI_WARN << "Write failed or stream close failed: " << wspecifier_;
    } catch (...) {
    }
  }

 private:
  Output archive_output_;
  Output script_output_;
  WspecifierOptions opts_;
  std::string wspecifier_;
  std::string archive_wxfilename_;
  std::string script_wxfilename_;
  bool open_ = false;
  bool write_error_ = false;
};

template <class Holder>
TableWriter<Holder>::TableWriter() {}

template <class Holder>
TableWriter<Holder>::TableWriter(const std::string &wspecifier) {
  if (!wspecifier.empty() && !Open(wspecifier))
    KALDI_ERR << "Failed to open table for writing with wspecifier: "
              << wspecifier
              << ": errno (in case it's relevant) is: " << std::strerror(errno);
}

template <class Holder>
TableWriter<Holder>::TableWriter(const TableWriter<Holder> &other) {
  KALDI_ASSERT(other.impl_ == nullptr);
}

template <class Holder>
bool TableWriter<Holder>::IsOpen() const {
  return impl_ != nullptr;
}

template <class Holder>
bool TableWriter<Holder>::Open(const std::string &wspecifier) {
  if (IsOpen() && !Close())
    KALDI_ERR << "Failed to close previously open writer.";
  std::unique_ptr<TableWriterImplBase<Holder> > impl;
  switch (ClassifyWspecifier(wspecifier, nullptr, nullptr, nullptr)) {
    case kArchiveWspecifier:
      impl.reset(new TableWriterArchiveImpl<Holder>());
      break;
    case kScriptWspecifier:
      impl.reset(new TableWriterScriptImpl<Holder>());
      break;
    case kBothWspecifier:
      impl.reset(new TableWriterBothImpl<Holder>());
      break;
    default:
      KALDI_WARN << "ClassifyWspecifier: invalid wspecifier " << wspecifier;
      return false;
  }
  if (!impl->Open(wspecifier)) return false;
  impl_ = std::move(impl);
  return true;
}

template <class Holder>
void TableWriter<Holder>::CheckImpl() const {
  if (!impl_)
    KALDI_ERR << "Trying to use empty TableWriter (perhaps you "
              << "passed the empty string as an argument to a program?)";
}

template <class Holder>
void TableWriter<Holder>::Write(const std::string &key, const T &value) const {
  CheckImpl();
  // Turns a false result into an exception, so callers need not test each write. A permissive
  // script writer that drops a value returns true and does not throw.
  if (!impl_->Write(key, value)) KALDI_ERR << "Error in TableWriter::Write";
}

template <class Holder>
void TableWriter<Holder>::Flush() {
  CheckImpl();
  impl_->Flush();
}

template <class Holder>
bool TableWriter<Holder>::Close() {
  CheckImpl();
  std::unique_ptr<TableWriterImplBase<Holder> > impl(std::move(impl_));
  return impl->Close();
}

// An open table is closed as the implementation is destroyed, and a failure found then can only be
// logged. Call Close() where a lost write has to be noticed.
template <class Holder>
TableWriter<Holder>::~TableWriter() {}

// ===========================================================================
// Random access

template <class Holder>
class RandomAccessTableReaderImplBase {
 public:
  typedef typename Holder::T T;
  RandomAccessTableReaderImplBase() {}
  virtual ~RandomAccessTableReaderImplBase() {}
  virtual bool Open(const std::string &rspecifier) = 0;
  virtual bool HasKey(const std::string &key) = 0;
  // The reference points into the implementation, and its life depends on the kind of table.
  // Script readers and "s,cs" archives may replace the object at a later lookup; unsorted and
  // sorted archives keep it until Close(), or with the once option until the next lookup.
  virtual const T &Value(const std::string &key) = 0;
  virtual bool Close() = 0;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(RandomAccessTableReaderImplBase);
};

// Reads the whole script at Open() and each object when it is asked for.
// The object read last is kept, so HasKey() then Value() of one key (and
// several ranges of one object) read it once; consecutive entries of one
// archive cost a seek and a read each, through one open file.
template <class Holder>
class RandomAccessTableReaderScriptImpl
    : public RandomAccessTableReaderImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  bool Open(const std::string &rspecifier) override {
    rspecifier_ = rspecifier;
    RspecifierType type =
        ClassifyRspecifier(rspecifier, &script_rxfilename_, &opts_);
    KALDI_ASSERT(type == kScriptRspecifier);
    if (!ReadScriptFile(script_rxfilename_, true, &script_)) return false;
    // With the s option the order is checked, not made. Keys compare character by character, so
    // utt10 comes before utt9. After sorting here, only a duplicate can still fail the loop below.
    if (!opts_.sorted) std::sort(script_.begin(), script_.end());
    for (size_t i = 0; i + 1 < script_.size(); i++) {
      if (script_[i].first.compare(script_[i + 1].first) >= 0) {
        bool same = (script_[i].first == script_[i + 1].first);
        KALDI_WARN << "Script file " << PrintableRxfilename(script_rxfilename_)
                   << (same ? " contains duplicate key: "
                            : " is not sorted (remove s, option or add ns, "
                              "option): key is ")
                   << script_[i].first;
        return false;
      }
    }
    return true;
  }

  bool HasKey(const std::string &key) override {
    size_t index;
    if (!LookupKey(key, &index)) return false;
    // Without the permissive option a key counts as present if the script lists it, and a file
    // that cannot be read shows only in Value(). With the option the object is loaded now, so true
    // means that Value() finds it ready.
    return !opts_.permissive || Load(index);
  }

  const T &Value(const std::string &key) override {
    size_t index;
    if (!LookupKey(key, &index) || !Load(index))
      KALDI_ERR << "Could not get item for key " << key << ", rspecifier is "
                << rspecifier_
                << " [to ignore this, add the p, (permissive) option to the "
                   "rspecifier.";
    return have_range_ ? range_holder_.Value() : holder_.Value();
  }

  bool Close() override {
    holder_.Clear();
    range_holder_.Clear();
    input_.Close();
    script_.clear();
    // A bad script has already failed Open(), and objects that could not be read were dealt with
    // at their lookup, so closing has nothing to add.
    return true;
  }

 private:
  bool LookupKey(const std::string &key, size_t *index) {
    // Lookups usually repeat the last key or take the next one.
    for (size_t i = last_found_; i < last_found_ + 2 && i < script_.size();
         i++) {
      // With last_found_ at 4, entries 4 and 5 are tried before the binary search. Value() after
      // HasKey() for the same key hits the first of them.
      if (script_[i].first == key) {
        *index = last_found_ = i;
        return true;
      }
    }
    auto iter = std::lower_bound(
        script_.begin(), script_.end(),
        std::pair<std::string, std::string>(key, std::string()));
    if (iter == script_.end() || iter->first != key) return false;
    *index = last_found_ = iter - script_.begin();
    return true;
  }

  // Makes the object of entry `index` current; false if it cannot be read.
  bool Load(size_t index) {
    if (index == loaded_index_) return true;
    std::string rxfilename, range;
    if (!table_internal::SplitScriptEntry(script_[index].second, &rxfilename,
                                          &range)) {
      KALDI_WARN << "TableReader: failed to parse range in '"
                 << script_[index].second << "'";
      return false;
    }
    // Marks nothing as loaded until the end is reached, so that no failure in between leaves an
    // index that a later call would take for a loaded entry. A malformed range returns before this
    // line and leaves the previous entry usable.
    loaded_index_ = static_cast<size_t>(-1);
    // The object is cached by rxfilename and its part by range. Going from "m.ark:5[0:9]" to
    // "m.ark:5[10:19]" skips the read and only cuts a new part, while "m.ark:80" is a different
    // name and is read afresh.
    if (!have_object_ || rxfilename != data_rxfilename_) {
      have_object_ = have_range_ = false;
      holder_.Clear();
      range_holder_.Clear();
      data_rxfilename_ = rxfilename;
      if (!table_internal::OpenForHolder<Holder>(&input_, rxfilename)) {
        KALDI_WARN << "Error opening stream "
                   << PrintableRxfilename(rxfilename);
        return false;
      }
      if (!table_internal::ReadHolder(input_.Stream(), &holder_)) {
        KALDI_WARN << "Error reading object from stream "
                   << PrintableRxfilename(rxfilename);
        return false;
      }
      have_object_ = true;
    }
    if (range.empty()) {
      // Value() chooses between the two holders by have_range_. A range left over from the
      // previous entry would be returned in place of the whole object.
      have_range_ = false;
      range_holder_.Clear();
    } else if (!have_range_ || range != range_) {
      have_range_ = false;
      bool extracted = false;
      try {
        extracted = range_holder_.ExtractRange(holder_, range);
      } catch (const std::exception &e) {
        KALDI_WARN << e.what();
      }
      if (!extracted) {
        KALDI_WARN << "Failed to load object from "
                   << PrintableRxfilename(rxfilename) << "[" << range << "]";
        return false;
      }
      range_ = range;
      have_range_ = true;
    }
    loaded_index_ = index;
    return true;
  }

  RspecifierOptions opts_;
  std::string rspecifier_;
  std::string script_rxfilename_;
  std::vector<std::pair<std::string, std::string> > script_;
  size_t last_found_ = 0;
  Input input_;  // reused, so offsets into one file only seek
  Holder holder_;
  Holder range_holder_;
  bool have_object_ = false;  // holder_ holds the object of data_rxfilename_
  bool have_range_ = false;   // range_holder_ holds its part range_
  std::string data_rxfilename_;
  std::string range_;
  size_t loaded_index_ = static_cast<size_t>(-1);  // entry now loaded
};

// What the three archive implementations share: the archive stream and the
// reading of its entries one by one.
template <class Holder>
class RandomAccessTableReaderArchiveImplBase
    : public RandomAccessTableReaderImplBase<Holder> {
 public:
  typedef typename Holder::T T;
  bool Open(const std::string &rspecifier) override {
    rspecifier_ = rspecifier;
    RspecifierType type =
        ClassifyRspecifier(rspecifier, &archive_rxfilename_, &opts_);
    KALDI_ASSERT(type == kArchiveRspecifier);
    // Opens the stream but reads no entry yet, unlike the sequential reader. A file that is not an
    // archive is therefore noticed only at the first lookup.
    if (!table_internal::OpenForHolder<Holder>(&input_, archive_rxfilename_)) {
      KALDI_WARN << "Failed to open stream "
                 << PrintableRxfilename(archive_rxfilename_);
      return false;
    }
    state_ = kMore;
    return true;
  }

  bool Close() override {
    int32 status = input_.IsOpen() ? input_.Close() : 0;
    // Lookups often stop before the end of the archive. The state is then still kMore, and the
    // exit status of a command cut short is not held against the table.
    bool error = (state_ == kError || (state_ == kEof && status != 0));
    state_ = kClosed;
    if (error && opts_.permissive) {
      KALDI_WARN << "Error state detected closing reader, ignored because "
                    "permissive mode was specified.";
      return true;
    }
    return !error;
  }

 protected:
  // Reads the next entry into *key and a new holder; null at the end of
  // the archive or on an error (state_ tells which).
  std::unique_ptr<Holder> ReadNextObject(std::string *key) {
    // Once the end or an error has been met, later calls return null without touching the stream.
    // A lookup sees a missing key in both cases; the difference shows in Close().
    if (state_ != kMore) return nullptr;
    std::istream &is = input_.Stream();
    switch (table_internal::ReadArchiveKey(is, archive_rxfilename_, key)) {
      case table_internal::kKeyEof:
        state_ = kEof;
        return nullptr;
      case table_internal::kKeyError:
        state_ = kError;
        return nullptr;
      default:
        break;
    }
    std::unique_ptr<Holder> holder(new Holder);
    if (!table_internal::ReadHolder(is, holder.get())) {
      KALDI_WARN << "Object read failed for key " << *key
                 << ", reading archive "
                 << PrintableRxfilename(archive_rxfilename_);
      state_ = kError;
      return nullptr;
    }
    return holder;
  }

  // Throws the error for a key the archive lacks.
  void NoSuchKey(const std::string &key) const {
    // This does not return, and the Value() methods rely on that: they use the result of the
    // lookup right after the call.
    KALDI_ERR << "Value() called but no such key " << key << " in archive "
              << PrintableRxfilename(archive_rxfilename_);
  }

  std::string rspecifier_;
  std::string archive_rxfilename_;
  RspecifierOptions opts_;
  enum { kClosed, kMore, kEof, kError } state_ = kClosed;

 private:
  Input input_;
};

// Unsorted archive: every entry read is kept in a hash table until Close()
// (with "o", until the call after its Value()).
template <class Holder>
class RandomAccessTableReaderUnsortedArchiveImpl
    : public RandomAccessTableReaderArchiveImplBase<Holder> {
  typedef RandomAccessTableReaderArchiveImplBase<Holder> Base;

 public:
  typedef typename Holder::T T;
  bool HasKey(const std::string &key) override {
    HandlePendingDelete();
    return Find(key) != nullptr;
  }

  const T &Value(const std::string &key) override {
    HandlePendingDelete();
    Holder *holder = Find(key);
    if (holder == nullptr) this->NoSuchKey(key);
    // The object cannot be freed yet, because the caller is about to use the returned reference.
    // The key is only noted, and the next HasKey() or Value() erases the entry.
    if (this->opts_.once) pending_delete_ = key;
    return holder->Value();
  }

  bool Close() override {
    map_.clear();
    return Base::Close();
  }

 private:
  // Reads forward until the key turns up and stores what it passes on the way. Asking for a key
  // the archive lacks thus pulls the whole rest of it into memory; later misses cost only the hash
  // lookup.
  Holder *Find(const std::string &key) {
    auto iter = map_.find(key);
    if (iter != map_.end()) return iter->second.get();
    std::string read_key;
    while (true) {
      std::unique_ptr<Holder> holder = this->ReadNextObject(&read_key);
      if (!holder) break;
      auto result = map_.emplace(read_key, std::move(holder));
      // emplace() leaves the map unchanged if the key is there already. The check covers the
      // entries read up to now, not the part of the archive still ahead.
      if (!result.second)
        KALDI_ERR << "Error in RandomAccessTableReader: duplicate key "
                  << read_key << " in archive "
                  << PrintableRxfilename(this->archive_rxfilename_);
      if (read_key == key) return result.first->second.get();
    }
    // Reached when the key is neither in the map nor in the rest of the archive. deleted_ then
    // tells a key that was used up from one that never existed, and the error applies to HasKey()
    // as well as Value().
    if (this->opts_.once && deleted_.count(key) != 0)
      KALDI_ERR << "You specified the once (o) option but you are calling "
                   "using key "
                << key << " more than once: rspecifier is "
                << this->rspecifier_;
    return nullptr;
  }

  void HandlePendingDelete() {
    if (pending_delete_.empty()) return;
    map_.erase(pending_delete_);
    deleted_.insert(pending_delete_);
    pending_delete_.clear();
  }

  std::unordered_map<std::string, std::unique_ptr<Holder> > map_;
  std::unordered_set<std::string> deleted_;
  std::string pending_delete_;
};

// Sorted archive ("s"): entries are read only as far as the key asked for,
// and kept in order.
template <class Holder>
class RandomAccessTableReaderSortedArchiveImpl
    : public RandomAccessTableReaderArchiveImplBase<Holder> {
  typedef RandomAccessTableReaderArchiveImplBase<Holder> Base;

 public:
  typedef typename Holder::T T;
  bool HasKey(const std::string &key) override {
    HandlePendingDelete();
    size_t index;
    if (!Find(key, &index)) return false;
    if (this->opts_.once && !seen_[index].second)
      KALDI_ERR << "Error: HasKey called after Value() already called for "
                   "that key, and once (o) option specified: rspecifier is "
                << this->rspecifier_;
    return true;
  }

  const T &Value(const std::string &key) override {
    HandlePendingDelete();
    size_t index;
    if (!Find(key, &index)) this->NoSuchKey(key);
    if (!seen_[index].second)
      KALDI_ERR << "Error: Value() called more than once for key " << key
                << " and once (o) option specified: rspecifier is "
                << this->rspecifier_;
    if (this->opts_.once) pending_delete_ = index;
    return seen_[index].second->Value();
  }

  bool Close() override {
    seen_.clear();
    return Base::Close();
  }

 private:
  bool Find(const std::string &key, size_t *index) {
    if (last_found_ < seen_.size() && seen_[last_found_].first == key) {
      *index = last_found_;
      return true;
    }
    std::string read_key;
    // Reading stops at the first key not smaller than the one asked for. With an archive of a, c,
    // e, asking for b reads a and c, and the search below lands on c, so the answer is false. A
    // later request for c needs no reading.
    while (seen_.empty() || key.compare(seen_.back().first) > 0) {
      std::unique_ptr<Holder> holder = this->ReadNextObject(&read_key);
      if (!holder) break;
      // A binary search and the early stop of this loop are valid only for strictly ascending
      // keys, so an equal key is refused just like a smaller one.
      if (!seen_.empty() && read_key.compare(seen_.back().first) <= 0)
        KALDI_ERR << "You provided the sorted (s) option but keys in archive "
                  << PrintableRxfilename(this->archive_rxfilename_)
                  << " are not in sorted order: " << seen_.back().first
                  << " is followed by " << read_key;
      seen_.emplace_back(read_key, std::move(holder));
    }
    auto iter = std::lower_bound(
        seen_.begin(), seen_.end(), key,
        [](const std::pair<std::string, std::unique_ptr<Holder> > &entry,
           const std::string &k) { return entry.first.compare(k) < 0; });
    if (iter == seen_.end() || iter->first != key) return false;
    *index = last_found_ = iter - seen_.begin();
    return true;
  }

  void HandlePendingDelete() {
    // Frees the object but keeps its key, which the binary search and the order check still need
    // and which tells a repeated request from an unknown key. With nothing pending the index is
    // the largest size_t, so the comparison is false.
    if (pending_delete_ < seen_.size()) seen_[pending_delete_].second.reset();
    pending_delete_ = static_cast<size_t>(-1);
  }

  // The vector moves its elements when it grows. As the objects are held by pointer, their
  // addresses stay the same, and so do the references given out by Value().
  std::vector<std::pair<std::string, std::unique_ptr<Holder> > > seen_;
  size_t last_found_ = static_cast<size_t>(-1);
  size_t pending_delete_ = static_cast<size_t>(-1);
};

// Sorted archive asked in sorted order ("s,cs"): only the entry last read
// is kept.
template <class Holder>
class RandomAccessTableReaderDSortedArchiveImpl
    : public RandomAccessTableReaderArchiveImplBase<Holder> {
  typedef RandomAccessTableReaderArchiveImplBase<Holder> Base;

 public:
  typedef typename Holder::T T;
  // The once option is not consulted in this class: the same key may be asked for repeatedly until
  // a greater one is requested.
  bool HasKey(const std::string &key) override { return Find(key); }

  const T &Value(const std::string &key) override {
    if (!Find(key)) this->NoSuchKey(key);
    return holder_->Value();
  }

  bool Close() override {
    holder_.reset();
    return Base::Close();
  }

 private:
  bool Find(const std::string &key) {
    // Entries before the current one are dropped, so going back to a smaller key cannot be
    // answered and throws. An equal key passes, which HasKey() followed by Value() depends on.
    if (!last_requested_.empty() && key.compare(last_requested_) < 0)
      KALDI_ERR << "You provided the \"cs\" option but are not calling with "
                   "keys in sorted order: "
                << key << " < " << last_requested_ << ": rspecifier is "
                << this->rspecifier_;
    last_requested_ = key;
    // With an archive of a, c, e, asking for b reads a and then c, keeps c and returns false;
    // asking for c next compares equal and reads nothing. At the end of the archive holder_ keeps
    // the last entry, and requests for greater keys return false.
    while (!holder_ || key.compare(cur_key_) > 0) {
      std::string read_key;
      std::unique_ptr<Holder> holder = this->ReadNextObject(&read_key);
      if (!holder) return false;
      if (holder_ && read_key.compare(cur_key_) <= 0)
        KALDI_ERR << "You provided the \"s\" option (sorted order), but keys "
                     "are out of order or duplicated: "
                  << cur_key_ << " is followed by " << read_key
                  << ": rspecifier is " << this->rspecifier_;
      holder_ = std::move(holder);
      cur_key_ = read_key;
    }
    return key == cur_key_;
  }

  std::unique_ptr<Holder> holder_;  // the entry last read
  std::string cur_key_;
  std::string last_requested_;
};

template <class Holder>
RandomAccessTableReader<Holder>::RandomAccessTableReader() {}

template <class Holder>
RandomAccessTableReader<Holder>::RandomAccessTableReader(
    const std::string &rspecifier) {
  if (!rspecifier.empty() && !Open(rspecifier))
    KALDI_ERR << "Error opening RandomAccessTableReader object (rspecifier "
                 "is: "
              << rspecifier << ")";
}

template <class Holder>
RandomAccessTableReader<Holder>::RandomAccessTableReader(
    const RandomAccessTableReader<Holder> &other) {
  KALDI_ASSERT(other.impl_ == nullptr);
}

template <class Holder>
bool RandomAccessTableReader<Holder>::Open(const std::string &rspecifier) {
  // An open table is not closed on the caller's behalf, as the sequential reader and the writer
  // do; Close() has to come first.
  if (IsOpen()) KALDI_ERR << "Already open.";
  RspecifierOptions opts;
  std::unique_ptr<RandomAccessTableReaderImplBase<Holder> > impl;
  switch (ClassifyRspecifier(rspecifier, nullptr, &opts)) {
    case kScriptRspecifier:
      impl.reset(new RandomAccessTableReaderScriptImpl<Holder>());
      break;
    case kArchiveRspecifier:
      // The option cs has no effect without s. Stopping at the first greater key proves that a key
      // is missing only if the archive itself is sorted, so such a table is read as an unsorted
      // one.
      if (opts.sorted && opts.called_sorted)
        impl.reset(new RandomAccessTableReaderDSortedArchiveImpl<Holder>());
      else if (opts.sorted)
        impl.reset(new RandomAccessTableReaderSortedArchiveImpl<Holder>());
      else
        impl.reset(new RandomAccessTableReaderUnsortedArchiveImpl<Holder>());
      break;
    default:
      KALDI_WARN << "Invalid rspecifier: " << rspecifier;
      return false;
  }
  if (!impl->Open(rspecifier)) return false;
  impl_ = std::move(impl);
  return true;
}

template <class Holder>
void RandomAccessTableReader<Holder>::CheckImpl() const {
  if (!impl_)
    KALDI_ERR << "Trying to use empty RandomAccessTableReader (perhaps you "
              << "passed the empty string as an argument to a program?)";
}

template <class Holder>
bool RandomAccessTableReader<Holder>::Close() {
  CheckImpl();
  std::unique_ptr<RandomAccessTableReaderImplBase<Holder> > impl(
      std::move(impl_));
  return impl->Close();
}

template <class Holder>
bool RandomAccessTableReader<Holder>::HasKey(const std::string &key) {
  CheckImpl();
  // A malformed key is the caller's mistake, so it is thrown and not answered with false.
  if (!IsToken(key)) KALDI_ERR << "Invalid key \"" << key << '"';
  return impl_->HasKey(key);
}

template <class Holder>
const typename RandomAccessTableReader<Holder>::T &
RandomAccessTableReader<Holder>::Value(const std::string &key) {
  CheckImpl();
  if (!IsToken(key)) KALDI_ERR << "Invalid key \"" << key << '"';
  return impl_->Value(key);
}

// The random access implementations have no destructor that reports a failed close, so it is done
// here. As in the other destructors, a failure is logged and no exception gets out.
template <class Holder>
RandomAccessTableReader<Holder>::~RandomAccessTableReader() {
  if (!impl_) return;
  try {
    if (!impl_->Close())
      KALDI_WARN << "RandomAccessTableReader: failure detected in destructor.";
  } catch (...) {
  }
}

// ===========================================================================
// Mapped random access

template <class Holder>
RandomAccessTableReaderMapped<Holder>::RandomAccessTableReaderMapped(
    const std::string &table_rxfilename, const std::string &utt2spk_rxfilename)
    : reader_(table_rxfilename),
      token_reader_(table_rxfilename.empty() ? "" : utt2spk_rxfilename),
      utt2spk_rxfilename_(utt2spk_rxfilename) {}

template <class Holder>
bool RandomAccessTableReaderMapped<Holder>::Open(
    const std::string &table_rxfilename,
    const std::string &utt2spk_rxfilename) {
  // How the old tables ended is not reported. Call Close() before reopening to learn it.
  if (reader_.IsOpen()) reader_.Close();
  if (token_reader_.IsOpen()) token_reader_.Close();
  KALDI_ASSERT(!table_rxfilename.empty());
  utt2spk_rxfilename_ = utt2spk_rxfilename;
  if (!reader_.Open(table_rxfilename)) return false;
  // The map is optional: without it token_reader_ stays closed, which HasKey() and Value() take as
  // the sign to use keys as they are. If the map cannot be opened, the main table is closed again,
  // so that the object is not left half open.
  if (!utt2spk_rxfilename.empty() && !token_reader_.Open(utt2spk_rxfilename)) {
    reader_.Close();
    return false;
  }
  return true;
}

template <class Holder>
const std::string &RandomAccessTableReaderMapped<Holder>::MapKey(
    const std::string &key) {
  // A key missing from the map throws, from HasKey() too; only a mapped key that the main table
  // lacks gives false. If utt1 is mapped to spkA, HasKey("utt1") asks the main table for spkA.
  if (!token_reader_.HasKey(key))
    KALDI_ERR << "Attempting to read key " << key << ", which is not present "
              << "in utt2spk map or similar map being read from "
              << PrintableRxfilename(utt2spk_rxfilename_);
  return token_reader_.Value(key);
}

template <class Holder>
bool RandomAccessTableReaderMapped<Holder>::HasKey(const std::string &key) {
  if (!token_reader_.IsOpen()) return reader_.HasKey(key);
  return reader_.HasKey(MapKey(key));
}

template <class Holder>
const typename Holder::T &RandomAccessTableReaderMapped<Holder>::Value(
    const std::string &key) {
  if (!token_reader_.IsOpen()) return reader_.Value(key);
  std::string mapped = MapKey(key);
  return reader_.Value(mapped);
}

template <class Holder>
bool RandomAccessTableReaderMapped<Holder>::Close() {
  bool ans = true;
  if (token_reader_.IsOpen()) ans = token_reader_.Close();
  // Closing with nothing open is accepted and gives true. The main table is closed even if closing
  // the map has failed, as its Close() is evaluated first.
  if (reader_.IsOpen()) ans = reader_.Close() && ans;
  return ans;
}

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_TABLE_INL_H_
