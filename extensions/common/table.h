// The table binding family: one Python class per table kind (writer,
// sequential reader, random-access reader) and holder, each wrapping the
// toolkit's table object itself, so that bindings of other submodules can
// take the table by reference or pointer.
//
// Each submodule registers the tables of its own value types:
//   pybind_table_writer<kaldi::PosteriorHolder>(m, "PosteriorWriter", "");
// Values cross as their pybind11 conversions: Python ints and lists for the
// integer holders (pybind11/stl.h, included here), and objects of the
// registered class for class values. Value() always gives an independent
// copy; Write() passes a class value by reference (a list value is copied
// before the lock is released).
//
// Threads: every table object has a lock of its own, taken by every member,
// so that Python threads sharing one table take turns inside the toolkit.
// Members that read, write, open or close release the interpreter lock for
// the whole call and take the table lock inside that. Value()'s copy is
// made there too, under the table lock: while the caller takes values, as
// part of the Next() of a sequential reader of an archive or the HasKey()
// of a random-access reader (see TableBindingState), so that Value() only
// hands the finished copy to Python. The short members (IsOpen, Done, Key) keep
// the interpreter lock and take the table lock if it is free, else wait for it
// with the interpreter lock released. So no thread waits for the table lock
// while holding the interpreter lock, and a thread waiting for the interpreter
// lock while holding a table lock (a short member that had to wait) waits
// only for threads that will not ask for that table lock first.
#ifndef ZEMBA_EXTENSIONS_COMMON_TABLE_H_
#define ZEMBA_EXTENSIONS_COMMON_TABLE_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "util/kaldi-table.h"
#include "util/table-types.h"  // the tables the toolkit compiles once

namespace zemba {

// What a bound table keeps beside the toolkit's table: nothing for most
// kinds.
template <class Table>
struct TableBindingState {
  void Reset() {}
};

// A sequential reader of an archive copies each entry's value as part of
// Next() (under the table lock, with the interpreter lock released), so that
// the Value() that usually follows only hands that copy to Python: one
// release of the interpreter lock per entry instead of two. It does so only
// while the caller takes values: after an entry whose value was not asked
// for, Next() copies nothing.
//
// Of an archive in a file, Next() reads ahead too: in the same release of
// the interpreter lock it reads the entries that follow, for about
// kReadAheadTime (at most kReadAheadEntries), into a queue whose front is
// the caller's current entry, each with its value and the copy that Value()
// will hand over; the Next() calls that follow only move along the queue,
// keeping the interpreter lock. Threads reading tables then hand the
// interpreter lock to each other once per batch rather than once per entry.
// The caller sees the entries, their values and the errors as without it:
// a read error ahead shows as Done() once the caller gets there, and
// Close() before that reports what it would have reported at the caller's
// entry (success: the entries up to it were read).
template <class Holder>
struct TableBindingState<kaldi::SequentialTableReader<Holder> > {
  using T = typename Holder::T;
  struct Entry {
    std::string key;
    std::unique_ptr<T> value;  // null once freed
    std::unique_ptr<T> copy;   // what the first Value() hands over, or null
  };
  std::unique_ptr<T> ahead;     // a copy of the current value, or null
  bool is_archive = false;      // the table reads an archive (values in memory)
  bool may_read_ahead = false;  // an archive in a file, without "bg"
  bool value_taken = true;      // Value() was called for the current entry
  // Entries read ahead; the front is the caller's current entry. Empty: the
  // caller's entry is the reader's.
  std::deque<Entry> queue;
  // The reader's current entry is the queue's last (else the reader is done
  // after it).
  bool reader_on_back = false;
  // Values of entries the caller has left, freed by the next call that
  // releases the interpreter lock rather than under it.
  std::vector<std::unique_ptr<T> > spent;
  void Reset() {
    ahead.reset();
    queue.clear();
    spent.clear();
    reader_on_back = false;
    value_taken = true;
  }
};

// A random-access reader copies the value of a key it finds as part of
// HasKey(), so that the Value() of that key that usually follows only hands
// the copy over; again only while the caller takes values, and never with
// the once (o) option, under which each value may be asked for only once.
template <class Holder>
struct TableBindingState<kaldi::RandomAccessTableReader<Holder> > {
  using T = typename Holder::T;
  std::unique_ptr<T> ahead;  // a copy of the value of ahead_key, or null
  std::string ahead_key;
  bool may_copy_ahead = false;  // open, and without the once option
  bool value_taken = true;      // Value() was called since the last HasKey()
  void Reset() {
    ahead.reset();
    value_taken = true;
  }
};

// A toolkit table with the lock of the Python object that holds it and the
// binding's state. Every instance of a bound table class is one of these
// (the classes are made only by the factories below), so that members
// reach the lock from the table itself.
template <class Table>
class LockedTable : public Table {
 public:
  LockedTable() {}
  explicit LockedTable(const std::string &specifier) : Table(specifier) {}
  std::mutex &Mutex() { return mutex_; }
  TableBindingState<Table> &State() { return state_; }

 private:
  std::mutex mutex_;
  TableBindingState<Table> state_;
};

// Deletes a table made as a LockedTable (the toolkit's tables have no
// virtual destructor).
template <class Table>
struct LockedTableDeleter {
  void operator()(Table *table) const {
    delete static_cast<LockedTable<Table> *>(table);
  }
};

template <class Table>
using LockedTableHolder = std::unique_ptr<Table, LockedTableDeleter<Table> >;

template <class Table>
LockedTable<Table> &Locked(Table &table) {
  return static_cast<LockedTable<Table> &>(table);
}

// Calls f(table) under the table's lock with the interpreter lock released
// (reading, writing, opening, closing). f must not touch Python objects.
template <class Table, class F>
auto CallReleased(Table &table, F &&f) -> decltype(f(table)) {
  pybind11::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(Locked(table).Mutex());
  return f(table);
}

// Calls f(table) under the table's lock, keeping the interpreter lock; if
// another thread holds the table lock, waits for it with the interpreter
// lock released. For members that do no I/O.
template <class Table, class F>
auto CallHeld(Table &table, F &&f) -> decltype(f(table)) {
  std::unique_lock<std::mutex> lock(Locked(table).Mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    pybind11::gil_scoped_release release;
    lock.lock();
  }
  return f(table);
}

// True for values held by a registered class (copied into a new object of
// that class), false for values that pybind11 converts (ints, lists).
template <class T>
constexpr bool kTableValueIsClass =
    std::is_base_of<pybind11::detail::type_caster_generic,
                    pybind11::detail::make_caster<T> >::value;

// What Value() returns for a copy: the new object itself for a class value
// (handed to Python without another copy), else the value for pybind11 to
// convert.
template <class T>
auto TableValueResult(std::unique_ptr<T> copy) {
  if constexpr (kTableValueIsClass<T>) {
    return copy;
  } else {
    return T(std::move(*copy));
  }
}

// The sequential reader's members that keep its state (see
// TableBindingState). Open, Next and ReadAhead run under the table's lock;
// the others take it themselves.
template <class Holder>
struct SequentialReaderCalls {
  using Reader = kaldi::SequentialTableReader<Holder>;
  using T = typename Holder::T;
  using State = TableBindingState<Reader>;
  static constexpr int kReadAheadEntries = 32;
  static constexpr std::chrono::microseconds kReadAheadTime{200};

  // Moves the reader's current value into *dst (the reader does not look at
  // it again: its Next() replaces it).
  template <class U>
  static auto Take(U &src, U *dst, int) -> decltype(dst->Swap(&src), void()) {
    dst->Swap(&src);
  }
  template <class U>
  static void Take(U &src, U *dst, long) {  // NOLINT(runtime/int)
    *dst = std::move(src);
  }

  static bool ReadsAhead(const std::string &rspecifier) {
    std::string filename;
    kaldi::RspecifierOptions opts;
    return kaldi::ClassifyRspecifier(rspecifier, &filename, &opts) ==
               kaldi::kArchiveRspecifier &&
           !opts.background &&
           kaldi::ClassifyRxfilename(filename) == kaldi::kFileInput;
  }

  static void Opened(Reader &reader, const std::string &rspecifier, bool ok) {
    auto &state = Locked(reader).State();
    state.is_archive =
        ok && kaldi::ClassifyRspecifier(rspecifier, nullptr, nullptr) ==
                  kaldi::kArchiveRspecifier;
    state.may_read_ahead = ok && ReadsAhead(rspecifier);
    Prefetch(reader);
  }

  // Copies the current value ahead of Value() if the caller takes values.
  static void Prefetch(Reader &reader) {
    auto &state = Locked(reader).State();
    state.ahead.reset();
    bool wanted = state.value_taken;
    state.value_taken = false;
    if (!wanted || !state.is_archive || !reader.IsOpen() || reader.Done())
      return;
    try {
      state.ahead.reset(new T(reader.Value()));
    } catch (...) {
      // Value() itself then meets the error again and reports it.
    }
  }

  // From the reader's current entry on, fills the queue (see
  // TableBindingState); leaves it empty if nothing can be read ahead.
  static void ReadAhead(Reader &reader) {
    auto &state = Locked(reader).State();
    auto start = std::chrono::steady_clock::now();
    while (!reader.Done()) {
      typename State::Entry entry;
      try {
        entry.key = reader.Key();
        entry.value.reset(new T());
        Take(reader.Value(), entry.value.get(), 0);
      } catch (...) {
        // Out of memory, the reader's value untouched: the caller reaches
        // this entry through the reader itself.
        return;
      }
      try {
        entry.copy.reset(new T(*entry.value));
      } catch (...) {
        // Value() then copies the kept value.
      }
      state.queue.push_back(std::move(entry));
      state.reader_on_back = true;
      if (static_cast<int>(state.queue.size()) >= kReadAheadEntries ||
          std::chrono::steady_clock::now() - start >= kReadAheadTime)
        return;
      reader.Next();
      state.reader_on_back = false;
    }
  }

  static bool Open(Reader &reader, const std::string &rspecifier) {
    auto &state = Locked(reader).State();
    bool behind = !state.queue.empty();
    state.Reset();
    // Open() closes the table first; behind the reader that Close() reports
    // success (see Close()).
    if (behind) reader.Close();
    bool ok = reader.Open(rspecifier);
    Opened(reader, rspecifier, ok);
    return ok;
  }

  // Moves along the queue if the next entry is in it (no I/O: under the
  // interpreter lock). Returns false if Next() has to read.
  static bool NextInQueue(Reader &reader) {
    auto &state = Locked(reader).State();
    if (state.queue.size() < 2) return false;
    auto &left = state.queue.front();
    if (left.value != nullptr) state.spent.push_back(std::move(left.value));
    if (left.copy != nullptr) state.spent.push_back(std::move(left.copy));
    state.queue.pop_front();
    state.value_taken = false;
    return true;
  }

  static void Next(Reader &reader) {
    auto &state = Locked(reader).State();
    state.spent.clear();
    if (NextInQueue(reader)) return;
    bool wanted = state.value_taken;
    if (!state.queue.empty()) {
      // The caller leaves the queue's last entry.
      state.queue.pop_front();
      state.value_taken = false;
      // The reader is on the entry after it, or done.
      if (!state.reader_on_back) return;
      state.reader_on_back = false;
    }
    state.ahead.reset();
    reader.Next();
    if (wanted && state.may_read_ahead && reader.IsOpen()) {
      ReadAhead(reader);
      if (!state.queue.empty()) {
        state.value_taken = false;
        return;
      }
    }
    state.value_taken = wanted;
    Prefetch(reader);
  }

  static bool Done(Reader &reader) {
    auto &state = Locked(reader).State();
    return state.queue.empty() ? reader.Done() : false;
  }

  static std::string Key(Reader &reader) {
    auto &state = Locked(reader).State();
    return state.queue.empty() ? reader.Key() : state.queue.front().key;
  }

  // For a toolkit function that reads on from the caller's current entry
  // (called under the table's lock, the interpreter lock released): moves
  // the current value into *value and goes on to the next entry, through
  // the entries read ahead first. Returns false at the end. EndTaking()
  // afterwards leaves the binding's state as the toolkit left the reader.
  static bool TakeNext(Reader &reader, T *value) {
    auto &state = Locked(reader).State();
    state.ahead.reset();
    if (!state.queue.empty()) {
      typename State::Entry &front = state.queue.front();
      if (front.value == nullptr)
        KALDI_ERR << "The value of entry " << front.key << " was freed";
      Take(*front.value, value, 0);
      bool reader_was_here = state.queue.size() == 1 && state.reader_on_back;
      state.queue.pop_front();
      if (reader_was_here) {
        state.reader_on_back = false;
        reader.Next();
      }
      return true;
    }
    if (reader.Done()) return false;
    Take(reader.Value(), value, 0);
    reader.Next();
    return true;
  }

  static void EndTaking(Reader &reader) {
    auto &state = Locked(reader).State();
    state.spent.clear();
    state.ahead.reset();
    state.value_taken = true;
  }

  static void FreeCurrent(Reader &reader) {
    auto &state = Locked(reader).State();
    if (state.queue.empty()) {
      state.ahead.reset();
      reader.FreeCurrent();
    } else {
      state.queue.front().value.reset();
      state.queue.front().copy.reset();
    }
  }

  static bool Close(Reader &reader) {
    auto &state = Locked(reader).State();
    bool behind = !state.queue.empty();
    state.Reset();
    bool ok = reader.Close();
    // Behind the reader the caller is on an entry that was read: the
    // archive's Close() reports success there.
    return behind ? true : ok;
  }

  // The copy made by Next() if there is one, else a new one; made with the
  // interpreter lock released.
  static auto Value(Reader &reader) {
    auto &state = Locked(reader).State();
    std::unique_ptr<T> copy = CallHeld(reader, [&](Reader &) {
      state.value_taken = true;
      if (!state.queue.empty()) return std::move(state.queue.front().copy);
      return std::move(state.ahead);
    });
    if (copy == nullptr) {
      copy = CallReleased(reader, [&](Reader &r) {
        state.value_taken = true;
        if (state.queue.empty()) return std::unique_ptr<T>(new T(r.Value()));
        const auto &entry = state.queue.front();
        if (entry.value == nullptr)
          KALDI_ERR << "Value() called on TableReader object at the wrong "
                    << "time.";
        return std::unique_ptr<T>(new T(*entry.value));
      });
    }
    return TableValueResult<T>(std::move(copy));
  }
};

// The random-access reader's members that keep its state: Open, HasKey and
// Value (see TableBindingState). Open and HasKey run under the table's lock.
template <class Holder>
struct RandomAccessReaderCalls {
  using Reader = kaldi::RandomAccessTableReader<Holder>;
  using T = typename Holder::T;

  static void Opened(Reader &reader, const std::string &rspecifier) {
    auto &state = Locked(reader).State();
    kaldi::RspecifierOptions opts;
    state.may_copy_ahead =
        reader.IsOpen() &&
        kaldi::ClassifyRspecifier(rspecifier, nullptr, &opts) !=
            kaldi::kNoRspecifier &&
        !opts.once;
  }

  static bool Open(Reader &reader, const std::string &rspecifier) {
    Locked(reader).State().Reset();
    bool ok = reader.Open(rspecifier);
    Opened(reader, rspecifier);
    return ok;
  }

  static bool HasKey(Reader &reader, const std::string &key) {
    auto &state = Locked(reader).State();
    state.ahead.reset();
    bool found = reader.HasKey(key);
    bool wanted = state.value_taken;
    state.value_taken = false;
    if (found && wanted && state.may_copy_ahead) {
      try {
        state.ahead.reset(new T(reader.Value(key)));
        state.ahead_key = key;
      } catch (...) {
        // Value() itself then meets the error again and reports it.
      }
    }
    return found;
  }

  // The copy made by HasKey() for this key if there is one, else a new one;
  // made with the interpreter lock released.
  static auto Value(Reader &reader, const std::string &key) {
    auto &state = Locked(reader).State();
    std::unique_ptr<T> copy = CallHeld(reader, [&](Reader &) {
      state.value_taken = true;
      std::unique_ptr<T> ahead;
      if (state.ahead != nullptr && state.ahead_key == key)
        ahead = std::move(state.ahead);
      return ahead;
    });
    if (copy == nullptr) {
      copy = CallReleased(reader, [&](Reader &r) {
        state.ahead.reset();
        state.value_taken = true;
        return std::unique_ptr<T>(new T(r.Value(key)));
      });
    }
    return TableValueResult<T>(std::move(copy));
  }
};

// Makes a table of kind Table from its specifier with the interpreter lock
// released (opening reads a reader's first entry); an empty specifier
// gives a table that is not open, as the toolkit's constructor does.
template <class Table>
Table *NewTable(const std::string &specifier) {
  pybind11::gil_scoped_release release;
  return new LockedTable<Table>(specifier);
}

template <class Holder>
kaldi::SequentialTableReader<Holder> *NewSequentialReader(
    const std::string &rspecifier) {
  using Reader = kaldi::SequentialTableReader<Holder>;
  pybind11::gil_scoped_release release;
  std::unique_ptr<LockedTable<Reader> > reader(
      new LockedTable<Reader>(rspecifier));
  SequentialReaderCalls<Holder>::Opened(*reader, rspecifier, reader->IsOpen());
  return reader.release();
}

template <class Holder>
kaldi::RandomAccessTableReader<Holder> *NewRandomAccessReader(
    const std::string &rspecifier) {
  using Reader = kaldi::RandomAccessTableReader<Holder>;
  pybind11::gil_scoped_release release;
  std::unique_ptr<LockedTable<Reader> > reader(
      new LockedTable<Reader>(rspecifier));
  RandomAccessReaderCalls<Holder>::Opened(*reader, rspecifier);
  return reader.release();
}

}  // namespace zemba

namespace zemba_table_docs {
constexpr const char *kInitOpen =
    "This constructor equivalent to default constructor + 'open', but throws "
    "on error.";
}  // namespace zemba_table_docs

// A class over kaldi::TableWriter<Holder>.
template <class Holder>
pybind11::class_<kaldi::TableWriter<Holder>,
                 zemba::LockedTableHolder<kaldi::TableWriter<Holder> > >
pybind_table_writer(pybind11::module &m, const std::string &class_name,
                    const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::TableWriter<Holder>;
  using T = typename Holder::T;
  using zemba::CallHeld;
  using zemba::CallReleased;
  zemba::BoundClass<PyClass, zemba::LockedTableHolder<PyClass> > writer(
      m, class_name.c_str(), class_doc.c_str());
  writer.def(py::init([]() { return zemba::NewTable<PyClass>(""); }))
      .def(py::init(&zemba::NewTable<PyClass>), zemba_table_docs::kInitOpen,
           py::arg("wspecifier"))
      .def(
          "Open",
          [](PyClass &self, const std::string &wspecifier) {
            return CallReleased(self,
                                [&](PyClass &t) { return t.Open(wspecifier); });
          },
          "Opens the table.  See docs for wspecifier above. If it returns "
          "true, it is open.",
          py::arg("wspecifier"))
      .def(
          "IsOpen",
          [](PyClass &self) {
            return CallHeld(self, [](PyClass &t) { return t.IsOpen(); });
          },
          "Returns true if open for writing.")
      .def(
          "Write",
          [](PyClass &self, const std::string &key, const T &value) {
            CallReleased(self, [&](PyClass &t) { t.Write(key, value); });
          },
          "Write the object. Throws KaldiFatalError on error via the "
          "KALDI_ERR macro.",
          py::arg("key"), py::arg("value").none(false))
      .def(
          "Flush",
          [](PyClass &self) {
            CallReleased(self, [](PyClass &t) { t.Flush(); });
          },
          "Flush will flush any archive; it does not return error status or "
          "throw, any errors will be reported on the next Write or Close. "
          "Useful if we may be writing to a command in a pipe and want to "
          "ensure good CPU utilization.")
      .def(
          "Close",
          [](PyClass &self) {
            return CallReleased(self, [](PyClass &t) { return t.Close(); });
          },
          "Close() is not necessary to call, as the destructor closes it; "
          "it's mainly useful if you want to handle error states because the "
          "destructor will throw on error if you do not call Close().");
  return writer;
}

// A class over kaldi::SequentialTableReader<Holder>.
template <class Holder>
pybind11::class_<
    kaldi::SequentialTableReader<Holder>,
    zemba::LockedTableHolder<kaldi::SequentialTableReader<Holder> > >
pybind_sequential_table_reader(pybind11::module &m,
                               const std::string &class_name,
                               const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::SequentialTableReader<Holder>;
  using zemba::CallHeld;
  using zemba::CallReleased;
  zemba::BoundClass<PyClass, zemba::LockedTableHolder<PyClass> > reader(
      m, class_name.c_str(), class_doc.c_str());
  using Calls = zemba::SequentialReaderCalls<Holder>;
  reader.def(py::init([]() { return zemba::NewTable<PyClass>(""); }))
      .def(py::init(&zemba::NewSequentialReader<Holder>),
           zemba_table_docs::kInitOpen, py::arg("rspecifier"))
      .def(
          "Open",
          [](PyClass &self, const std::string &rspecifier) {
            return CallReleased(
                self, [&](PyClass &t) { return Calls::Open(t, rspecifier); });
          },
          "Opens the table.  Returns exit status; but does throw if "
          "previously open stream was in error state.  You can call Close "
          "to prevent this; anyway, calling Open more than once is not "
          "usually needed.",
          py::arg("rspecifier"))
      .def(
          "Done",
          [](PyClass &self) {
            return CallHeld(self, [](PyClass &t) { return Calls::Done(t); });
          },
          "Returns true if we're done.  It will also return true if there's "
          "some kind of error and we can't read any more; in this case, you "
          "can detect the error by calling Close and checking the return "
          "status; otherwise the destructor will throw.")
      .def(
          "Key",
          [](PyClass &self) {
            return CallHeld(self, [](PyClass &t) { return Calls::Key(t); });
          },
          "Only valid to call Key() if Done() returned false.")
      .def(
          "FreeCurrent",
          [](PyClass &self) {
            CallReleased(self, [](PyClass &t) { Calls::FreeCurrent(t); });
          },
          "FreeCurrent() is provided as an optimization to save memory, for "
          "large objects.  It instructs the class to deallocate the current "
          "value. The reference Value() will be invalidated by this.")
      .def(
          "Value", [](PyClass &self) { return Calls::Value(self); },
          "Return reference to the current value.  It's only valid to call "
          "this if Done() returned false.  The reference is valid till next "
          "call to this object.  It will throw if you are reading an scp "
          "file, did not specify the 'permissive' (p) option and the file "
          "cannot be read.  [The permissive option makes it behave as if "
          "that key does not even exist, if the corresponding file cannot "
          "be read.]  You probably wouldn't want to catch this exception; "
          "the user can just specify the p option in the rspecifier. We "
          "make this non-const to enable things like shallow swap on the "
          "held object in situations where this would avoid making a "
          "redundant copy.")
      .def(
          "Next",
          [](PyClass &self) {
            if (!CallHeld(self,
                          [](PyClass &t) { return Calls::NextInQueue(t); }))
              CallReleased(self, [](PyClass &t) { Calls::Next(t); });
          },
          "Next goes to the next key.  It will not throw; any error will "
          "result in Done() returning true, and then the destructor will "
          "throw unless you call Close().")
      .def(
          "IsOpen",
          [](PyClass &self) {
            return CallHeld(self, [](PyClass &t) { return t.IsOpen(); });
          },
          "Returns true if table is open for reading (does not imply stream "
          "is in good state).")
      .def(
          "Close",
          [](PyClass &self) {
            return CallReleased(self,
                                [](PyClass &t) { return Calls::Close(t); });
          },
          "Close() will return false (failure) if Done() became true because "
          "of an error/ condition rather than because we are really done "
          "[e.g. because of an error or early termination in the archive]. "
          "If there is an error and you don't call Close(), the destructor "
          "will fail. Close()");
  return reader;
}

// A class over kaldi::RandomAccessTableReader<Holder>.
template <class Holder>
pybind11::class_<
    kaldi::RandomAccessTableReader<Holder>,
    zemba::LockedTableHolder<kaldi::RandomAccessTableReader<Holder> > >
pybind_random_access_table_reader(pybind11::module &m,
                                  const std::string &class_name,
                                  const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::RandomAccessTableReader<Holder>;
  using zemba::CallHeld;
  using zemba::CallReleased;
  zemba::BoundClass<PyClass, zemba::LockedTableHolder<PyClass> > reader(
      m, class_name.c_str(), class_doc.c_str());
  using Calls = zemba::RandomAccessReaderCalls<Holder>;
  reader.def(py::init([]() { return zemba::NewTable<PyClass>(""); }))
      .def(py::init(&zemba::NewRandomAccessReader<Holder>),
           zemba_table_docs::kInitOpen, py::arg("rspecifier"))
      .def(
          "Open",
          [](PyClass &self, const std::string &rspecifier) {
            return CallReleased(
                self, [&](PyClass &t) { return Calls::Open(t, rspecifier); });
          },
          "Opens the table.", py::arg("rspecifier"))
      .def(
          "IsOpen",
          [](PyClass &self) {
            return CallHeld(self, [](PyClass &t) { return t.IsOpen(); });
          },
          "Returns true if table is open")
      .def(
          "Close",
          [](PyClass &self) {
            return CallReleased(self, [](PyClass &t) {
              zemba::Locked(t).State().Reset();
              return t.Close();
            });
          },
          "Close() will close the table [throws if it was not open], and "
          "returns true on success (false if we were reading an archive and "
          "we discovered an error in the archive).")
      .def(
          "HasKey",
          [](PyClass &self, const std::string &key) {
            return CallReleased(
                self, [&](PyClass &t) { return Calls::HasKey(t, key); });
          },
          "Says if it has this key. If you are using the 'permissive' (p) "
          "read option, it will return false for keys whose corresponding "
          "entry in the scp file cannot be read.",
          py::arg("key"))
      .def(
          "Value",
          [](PyClass &self, const std::string &key) {
            return Calls::Value(self, key);
          },
          "Value() may throw if you are reading an scp file, you do not have "
          "the ' permissive'  (p) option, and an entry in the scp file "
          "cannot be read. Typically you won't want to catch this error.");
  return reader;
}

#endif  // ZEMBA_EXTENSIONS_COMMON_TABLE_H_
