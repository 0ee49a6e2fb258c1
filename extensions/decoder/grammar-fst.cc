// GrammarFstArc, VectorGrammarFst, ConstGrammarFst (with their nested
// ExpandedState and FstInstance) and PrepareForGrammarFst.
//
// The grammar FST's instances refer to their FSTs by plain pointer. So that
// no pointer of an instance outlives its FST, the Python grammar object
// keeps, beside top_fst_ and ifsts_, an owner of every other FST that an
// instance refers to: FSTs replaced through top_fst_ or ifsts_ while
// instances refer to them, and Python FST objects set as an instance's
// `fst`. The owners are dropped when no instance refers to their FST any
// more. An FstInstance read from instances_ is a view of one element; it
// records the list's generation, which Read and assignments of instances_
// advance, and raises once the list it viewed is gone.
#include "decoder/grammar-fst.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-error.h"
#include "extensions/common/fst.h"
#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;

namespace {

// An owner of some object, dropped with the interpreter lock held.
typedef std::shared_ptr<const void> Owner;

// An owner of the Python object `obj`, safe to drop from any thread.
Owner PythonOwner(py::object obj) {
  // The reference sits on the heap behind a deleter that takes the interpreter lock, because the
  // last copy may go away in code that has released it. Taking the lock again in a thread that
  // already holds it does no harm.
  return Owner(new py::object(std::move(obj)), [](const void *p) {
    py::gil_scoped_acquire gil;
    delete static_cast<const py::object *>(p);
  });
}

// Adds to the toolkit's grammar FST the bookkeeping that its plain pointers need. Code that
// replaces top_fst_ or ifsts_ calls Retain on the old FST first and Prune afterwards. Code that
// replaces instances_ as a whole advances generation, so that views of the old list are
// recognised, and then calls Prune.
template <class FST>
struct BoundGrammarFst : fst::GrammarFstTpl<FST> {
  typedef fst::GrammarFstTpl<FST> Base;
  using Base::Base;
  explicit BoundGrammarFst(const Base &b) : Base(b) {}

  // Advanced whenever instances_ is replaced as a whole.
  uint64_t generation = 0;
  // Owners of FSTs that instances may refer to, other than top_fst_ and
  // ifsts_, by address.
  std::vector<std::pair<const void *, Owner> > held;

  // The owner of the FST at `p` (null if none is known).
  Owner OwnerOf(const void *p) const {
    // Owners are compared by address, and the first match will do, since the returned owner keeps
    // that very FST alive. The result shares ownership with the pointer found, so it stays good
    // after the grammar drops its own.
    if (p == nullptr) return nullptr;
    if (this->top_fst_.get() == p) return this->top_fst_;
    for (const auto &f : this->ifsts_)
      if (f.second.get() == p) return f.second;
    for (const auto &h : held)
      if (h.first == p) return h.second;
    // Callers must handle this: the instances_ setter refuses such an FST, and FstReference
    // attaches no keeper.
    return nullptr;
  }

  // Drops the owners of FSTs that no instance refers to.
  void Prune() {
    // Builds the new list aside. With held being A, A, B and the instances referring to A alone,
    // the first A is kept, the second is dropped as a duplicate and B as unused. An FST still
    // owned by top_fst_ or ifsts_ may stay here too, which covers its later replacement.
    std::vector<std::pair<const void *, Owner> > kept;
    for (auto &h : held) {
      bool used = false;
      for (const auto &inst : this->instances_)
        if (static_cast<const void *>(inst.fst) == h.first) used = true;
      // Duplicates are normal: the instances_ setter adds one owner per element, even when several
      // share an FST.
      bool duplicate = false;
      for (const auto &k : kept)
        if (k.first == h.first) duplicate = true;
      if (used && !duplicate) kept.push_back(std::move(h));
    }
    // The dropped owners are destroyed with kept on return, when held already has its final
    // content. This matters because releasing a Python object can run other code.
    held.swap(kept);
  }

  // Keeps the owner of an FST about to be replaced.
  void Retain(const std::shared_ptr<FST> &old) {
    // There is no check here for whether an instance uses the FST; the Prune that follows drops
    // the entry if none does. A grammar built without arguments has no top FST, hence the null
    // test.
    if (old != nullptr) held.emplace_back(old.get(), old);
  }
};

// FstInstance as Python sees it: a record of its own, or a view of an
// element of a grammar FST's instances_.
template <class FST>
struct InstanceHandle {
  typedef typename fst::GrammarFstTpl<FST>::FstInstance Instance;

  // A record of its own.
  std::unique_ptr<Instance> own;
  // Goes with own->fst, which is a plain pointer, and is null when that is null. A view leaves it
  // empty and asks the grammar instead.
  Owner own_fst_owner;
  // A view.
  py::object grammar_object;
  // Stays valid because grammar_object holds the Python object that contains the grammar.
  BoundGrammarFst<FST> *grammar = nullptr;
  // An index and not a pointer to the element, since instances_ can grow while states are expanded
  // and a vector may then move its elements.
  size_t index = 0;
  // The grammar's generation when the view was made. A view read at generation 2 stops working
  // once an assignment to instances_ has made it 3.
  uint64_t generation = 0;

  // Returns a mutable reference from a const method, which is why the property setters can take a
  // const Handle. The reference must not be kept across a change of instances_.
  Instance &Get() const {
    // A record of its own depends on no grammar and so cannot go stale.
    if (own != nullptr) return *own;
    if (grammar == nullptr || grammar->generation != generation ||
        index >= grammar->instances_.size())
      KALDI_ERR << "This FstInstance is stale: the instance list of its "
                   "grammar FST has been replaced since it was read";
    return grammar->instances_[index];
  }

  Owner FstOwner() const {
    if (own != nullptr) return own_fst_owner;
    // Get() is evaluated before OwnerOf runs, so a stale view raises here too and is not looked
    // up.
    return grammar->OwnerOf(Get().fst);
  }
};

// `h` as a sequence that is not a str or bytes, else TypeError.
py::sequence AsSequence(py::handle h, const char *what) {
  // PySequence_Check is false for a dict, a set or a generator, which are therefore refused. It is
  // true for str and bytes, so those need tests of their own.
  if (py::isinstance<py::str>(h) || py::isinstance<py::bytes>(h) ||
      !PySequence_Check(h.ptr()))
    throw py::type_error(std::string(what) +
                         " must be a sequence (not a str or bytes)");
  return py::reinterpret_borrow<py::sequence>(h);
}

// The FST object `h` of class F, else TypeError.
template <class F>
const F &FstArgument(py::handle h, const char *what) {
  py::detail::make_caster<F> caster;
  // None is tested first because the caster would accept it as a null pointer, which cannot become
  // a reference.
  if (h.is_none() || !caster.load(h, true))
    throw py::type_error(std::string(what) + " must be a " + py::type_id<F>() +
                         " object");
  // The reference is to the FST the caster found, not to the local caster, so it is valid only as
  // long as that object lives.
  return py::detail::cast_op<const F &>(caster);
}

// The caster refuses a float and any int out of range: 2147483647 is accepted, 2147483648 gives
// the TypeError instead of wrapping round.
int32 Int32Argument(py::handle h, const char *what) {
  py::detail::make_caster<int32> caster;
  if (!caster.load(h, true))
    throw py::type_error(std::string(what) + " must be an int of 32 bits");
  return py::detail::cast_op<int32>(caster);
}

// The (nonterminal, FST) pairs of `h`: copies of the FSTs, sharing data.
template <class FST>
std::vector<std::pair<int32, std::shared_ptr<FST> > > ConvertIfsts(
    py::handle h) {
  // For ConstGrammarFst the template argument FST is itself const, while the class registered with
  // pybind11 is not; F is the type to look for in Python.
  typedef typename std::remove_const<FST>::type F;
  // The whole list is converted before a caller stores it, so a bad element leaves the grammar as
  // it was. An empty sequence gives an empty list.
  std::vector<std::pair<int32, std::shared_ptr<FST> > > ans;
  py::sequence seq = AsSequence(h, "ifsts");
  for (py::handle item : seq) {
    py::sequence pair = AsSequence(item, "an element of ifsts");
    if (py::len(pair) != 2)
      throw py::type_error(
          "an element of ifsts must have two items (nonterminal, FST)");
    int32 nonterminal = Int32Argument(pair[0], "a nonterminal of ifsts");
    const F &f = FstArgument<F>(pair[1], "an FST of ifsts");
    ans.emplace_back(nonterminal, std::make_shared<FST>(f));
  }
  return ans;
}

// A Python FST object for the FST at `p`, which `owner` keeps alive. An
// existing Python object of that FST is returned as it is.
template <class FST>
py::object FstReference(FST *p, const Owner &owner, py::handle also_keep) {
  typedef typename std::remove_const<FST>::type F;
  if (p == nullptr) return py::none();
  // pybind11 works with the unqualified class, so the const of ConstGrammarFst's FST type has to
  // be taken off here.
  F *mutable_p = const_cast<F *>(p);
  const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(F));
  // After inst.fst = f, reading inst.fst finds f itself here, so the identity is kept and no
  // second keeper is attached.
  py::handle existing = py::detail::get_object_handle(mutable_p, tinfo);
  if (existing) return py::reinterpret_borrow<py::object>(existing);
  // With the reference policy Python does not delete the FST; its lifetime rests on the keeper
  // attached below.
  py::object obj = py::cast(mutable_p, py::return_value_policy::reference);
  if (owner != nullptr) {
    // The capsule owns a heap copy of the owner and lives as long as obj. The FST thus survives
    // its replacement in the grammar while Python still holds obj, and the capsule's destructor
    // releases it afterwards.
    auto *held = new Owner(owner);
    py::capsule keeper(held, [](void *q) { delete static_cast<Owner *>(q); });
    py::detail::keep_alive_impl(obj, keeper);
  }
  // Here this is the FstInstance the FST was read from, which for a view keeps the grammar alive
  // as well.
  py::detail::keep_alive_impl(obj, also_keep);
  return obj;
}

// Run once per FST type. The nested classes are created in the scope of cls, so the FstInstance
// and ExpandedState of one grammar class are different types from those of the other and are
// refused by its setters.
template <class FST>
void pybind_grammar_class(py::module &m, const char *name) {
  typedef BoundGrammarFst<FST> G;
  typedef typename std::remove_const<FST>::type F;
  typedef typename G::ExpandedState ExpandedState;
  typedef InstanceHandle<FST> Handle;
  typedef typename Handle::Instance Instance;

  zemba::BoundClass<G> cls(m, name);
  cls.def(py::init<>())
      .def(py::init([](int32 nonterm_phones_offset, const F &top_fst,
                       py::object ifsts) {
             // The FSTs are copied into new shared pointers, so replacing or editing the Python
             // objects later does not change the grammar.
             auto pairs = ConvertIfsts<FST>(ifsts);
             return new G(nonterm_phones_offset, std::make_shared<FST>(top_fst),
                          pairs);
           }),
           py::arg("nonterm_phones_offset"), py::arg("top_fst").none(false),
           py::arg("ifsts"))
      .def(py::init<const G &>(), py::arg("other").none(false))
      .def(
          "Write",
          [](const G &g, std::ostream &os, bool binary) {
            py::gil_scoped_release release;
            g.Write(os, binary);
          },
          py::arg("os"), py::arg("binary"),
          "Writes the grammar FST (binary mode only): its header, the "
          "top-level FST and each nonterminal with its FST.")
      .def(
          "Read",
          [](G &g, std::istream &is, bool binary) {
            {
              // The block ends the release before the bookkeeping, which then runs with the
              // interpreter lock held. If Read throws, the lock is taken back and the two lines
              // after the block are skipped, so existing views stay valid along with the old
              // content.
              py::gil_scoped_release release;
              g.Read(is, binary);
            }
            // The instances have been replaced, so older views must go stale, and Prune then drops
            // the owners that only the old instances needed.
            g.generation++;
            g.Prune();
          },
          py::arg("os"), py::arg("binary"),
          "Reads what Write wrote (binary mode only), replacing the whole "
          "grammar FST; on failure it keeps its previous content.")
      .def("Start", &G::Start)
      .def(
          "Final", [](const G &g, int64_t s) { return g.Final(s).Value(); },
          py::arg("s"))
      .def("NumInputEpsilons", &G::NumInputEpsilons, py::arg("s"),
           "The number of input-epsilon arcs of state s in its instance's "
           "FST, or 1 for a state that is expanded (whose arcs cross FST "
           "boundaries).")
      .def("Type", &G::Type);

  cls.def_property(
      "instances_",
      [](py::object self) {
        // self is taken as a Python object and not as G&, because each view has to hold a
        // reference to it.
        G &g = self.cast<G &>();
        // The list is a fresh one: appending to it does not change the grammar, but setting a
        // field of an element does. To add or remove instances, assign a list back.
        py::list ans;
        for (size_t i = 0; i < g.instances_.size(); i++) {
          auto h = std::make_unique<Handle>();
          h->grammar_object = self;
          h->grammar = &g;
          h->index = i;
          h->generation = g.generation;
          ans.append(py::cast(std::move(h)));
        }
        return ans;
      },
      [](G &g, py::object value) {
        // Everything is collected before the grammar is touched, so a bad element leaves it
        // unchanged. The order is also needed because the elements may be views of the very list
        // being replaced, as in g.instances_ = g.instances_[:1], and can be read only while its
        // generation is current.
        py::sequence seq = AsSequence(value, "instances_");
        std::vector<Instance> instances;
        std::vector<std::pair<const void *, Owner> > owners;
        for (py::handle item : seq) {
          if (!py::isinstance<Handle>(item))
            throw py::type_error(
                "instances_ takes FstInstance objects of this grammar class");
          const Handle &h = item.cast<const Handle &>();
          // Copies the record with its maps, but the ExpandedState objects inside are held by
          // shared pointer and stay common to both records.
          instances.push_back(h.Get());
          const void *p = instances.back().fst;
          // The element may come from another grammar object; taking its owner along keeps the FST
          // alive after that grammar is gone.
          Owner owner = h.FstOwner();
          if (p != nullptr && owner == nullptr)
            KALDI_ERR << "An FstInstance refers to an FST that nothing holds";
          if (p != nullptr) owners.emplace_back(p, owner);
        }
        // The new instances and their owners must both be in place before Prune, which compares
        // held with instances_. Otherwise it would judge by the old list.
        g.instances_ = std::move(instances);
        g.generation++;
        for (auto &o : owners) g.held.push_back(std::move(o));
        g.Prune();
      },
      "The FST instances; instance 0 is the top-level FST, the others are "
      "nonterminal FSTs entered while expanding states.");
  cls.def_readwrite("nonterm_phones_offset_", &G::nonterm_phones_offset_,
                    "The integer id of the symbol #nonterm_bos in phones.txt.");
  cls.def_property(
      "top_fst_",
      [](const G &g) -> py::object {
        // A grammar built without arguments has no top FST. Otherwise Python gets a copy, so an
        // edit takes effect only when the FST is assigned back.
        if (g.top_fst_ == nullptr) return py::none();
        return py::cast(std::make_unique<F>(*g.top_fst_));
      },
      [](G &g, py::object value) {
        // The value is checked and copied before anything changes. The old FST is then retained,
        // because instances may still point at it; they go on using it until their own fst is set
        // or the instance list is replaced.
        const F &f = FstArgument<F>(value, "top_fst_");
        auto copy = std::make_shared<FST>(f);
        g.Retain(g.top_fst_);
        g.top_fst_ = std::move(copy);
        g.Prune();
      },
      "The top-level FST: it holds the start state and the final states and "
      "may invoke the FSTs of ifsts_.");
  cls.def_property(
      "ifsts_",
      [](const G &g) {
        // Both the list and the FSTs in it are copies, so changing either leaves the grammar
        // alone.
        py::list ans;
        for (const auto &p : g.ifsts_)
          ans.append(py::make_tuple(p.first, std::make_unique<F>(*p.second)));
        return ans;
      },
      [](G &g, py::object value) {
        // Conversion comes first so that a failure changes nothing, and the old FSTs are retained
        // before the assignment drops their shared pointers. nonterminal_map_ and entry_arcs_ are
        // not updated here.
        auto pairs = ConvertIfsts<FST>(value);
        for (const auto &p : g.ifsts_) g.Retain(p.second);
        g.ifsts_ = std::move(pairs);
        g.Prune();
      },
      "Pairs (nonterminal as numbered in phones.txt, the FST of that "
      "nonterminal).");
  // The map is converted to a new dict on reading, so g.nonterminal_map_[k] = v changes only that
  // dict; assign a whole dict instead. The same holds for the containers in entry_arcs_.
  cls.def_readwrite("nonterminal_map_", &G::nonterminal_map_,
                    "From each user-defined nonterminal to its index in "
                    "ifsts_.");
  cls.def_readwrite(
      "entry_arcs_", &G::entry_arcs_,
      "Per entry of ifsts_: from left-context phone (a phone or "
      "#nonterm_bos) to the index of the arc leaving that FST's start state "
      "for it; filled on demand.");

  // The shared_ptr holder matches the pointers stored in expanded_states, so Python and the
  // grammar see the same object. Setting an attribute of an ExpandedState read from an instance
  // therefore reaches the grammar.
  py::class_<ExpandedState, std::shared_ptr<ExpandedState> > expanded(
      cls, "ExpandedState",
      "Represents an expanded state in an FstInstance. A state whose final "
      "cost is the special value 4096.0 has arcs into another FST instance; "
      "they are worked out once and kept here.");
  zemba::RefuseUnconstructed(expanded);
  // A destination of (2 << 32) + 7, for example, is split into dest_fst_instance 2 and an arc
  // nextstate of 7.
  expanded.def(py::init([]() { return std::make_shared<ExpandedState>(); }))
      .def_readwrite("dest_fst_instance", &ExpandedState::dest_fst_instance,
                     "The instance that all arcs of the state lead into.")
      .def_readwrite("arcs", &ExpandedState::arcs,
                     "The arcs of the state; a nextstate holds the low 32 "
                     "bits of the destination, whose instance is "
                     "dest_fst_instance.");

  // An instance made in Python always gets a record of its own, without which Get would report it
  // as stale; views come from the instances_ getter.
  zemba::BoundClass<Handle> inst(cls, "FstInstance");
  inst.def(py::init([]() {
    auto h = std::make_unique<Handle>();
    h->own = std::make_unique<Instance>();
    return h;
  }));
  inst.def_property(
      "ifst_index", [](const Handle &h) { return h.Get().ifst_index; },
      [](const Handle &h, int32 v) { h.Get().ifst_index = v; },
      "Index into ifsts_ of this instance's FST, or -1 for the top-level "
      "instance.");
  inst.def_property(
      "fst",
      [](py::object self) {
        // Get and FstOwner both check the generation, so a stale view raises before a pointer is
        // handed out.
        const Handle &h = self.cast<const Handle &>();
        return FstReference<FST>(h.Get().fst, h.FstOwner(), self);
      },
      [](Handle &h, py::object value) {
        // A stale view raises here, before the value is looked at.
        Instance &instance = h.Get();
        FST *p = nullptr;
        Owner owner;
        if (!value.is_none()) {
          // Unlike top_fst_, this does not copy: the instance points at the FST inside the Python
          // object, so that object itself is what has to be owned. None sets a null pointer with
          // no owner.
          p = const_cast<F *>(&FstArgument<F>(value, "fst"));
          owner = PythonOwner(value);
        }
        if (h.own != nullptr) {
          // The pointer is changed before the old owner is dropped, so it never refers to an FST
          // already released.
          instance.fst = p;
          h.own_fst_owner = std::move(owner);
        } else {
          // The pointer is set and the new owner added before Prune, which would otherwise drop
          // that owner as unused. Prune then releases the previous FST if no other instance refers
          // to it.
          instance.fst = p;
          if (p != nullptr) h.grammar->held.emplace_back(p, std::move(owner));
          h.grammar->Prune();
        }
      },
      "This instance's FST (not owned): the top-level FST or an FST of "
      "ifsts_.");
  // Reading gives a new dict whose values are the shared ExpandedState objects, so adding a key
  // needs an assignment, while editing a value does not.
  inst.def_property(
      "expanded_states",
      [](const Handle &h) { return h.Get().expanded_states; },
      [](const Handle &h, py::dict value) {
        // Filled completely before the instance is changed, so a bad key or value has no effect on
        // it. The class check also refuses None, which keeps null pointers out of the map.
        std::unordered_map<int32, std::shared_ptr<ExpandedState> > states;
        for (auto item : value) {
          if (!py::isinstance<ExpandedState>(item.second))
            throw py::type_error(
                "expanded_states takes ExpandedState objects of this grammar "
                "class");
          states[Int32Argument(item.first, "a key of expanded_states")] =
              item.second.cast<std::shared_ptr<ExpandedState> >();
        }
        h.Get().expanded_states = std::move(states);
      },
      "The expanded states of this instance, by state of its FST; filled on "
      "demand.");
  // Nonterminal 10 with return state 5 has the key 10 * 4294967296 + 5 = 42949672965. The dict
  // read here is a copy, so assign a whole one to change an entry.
  inst.def_property(
      "child_instances",
      [](const Handle &h) { return h.Get().child_instances; },
      [](const Handle &h, const std::unordered_map<int64_t, int32> &v) {
        h.Get().child_instances = v;
      },
      "From (nonterminal << 32) + return state to the child instance entered "
      "through that nonterminal and returning to that state.");
  // This and the values of child_instances are positions in instances_. The instances_ setter
  // copies them as they are, so a caller that reorders or shortens the list has to renumber them.
  inst.def_property(
      "parent_instance",
      [](const Handle &h) { return h.Get().parent_instance; },
      [](const Handle &h, int32 v) { h.Get().parent_instance = v; },
      "The instance to return to when this one ends, or -1 for the top-level "
      "instance.");
  inst.def_property(
      "parent_state", [](const Handle &h) { return h.Get().parent_state; },
      [](const Handle &h, int32 v) { h.Get().parent_state = v; },
      "The state of the parent instance's FST where this instance was "
      "entered; the return goes to the destinations of its arcs.");
  // Read and assigned as a whole dict, like child_instances. The values are arc positions, so they
  // hold only for the current arc order of parent_state.
  inst.def_property(
      "parent_reentry_arcs",
      [](const Handle &h) { return h.Get().parent_reentry_arcs; },
      [](const Handle &h, const std::unordered_map<int32, int32> &v) {
        h.Get().parent_reentry_arcs = v;
      },
      "From left-context phone (a phone or #nonterm_bos) to the index of the "
      "arc of parent_state that re-enters the parent.");
}

}  // namespace

void pybind_decoder_grammar_fst(py::module &m) {
  // Registered before the grammar classes, whose ExpandedState.arcs holds elements of this type.
  zemba::BoundClass<fst::GrammarFstArc> arc(m, "GrammarFstArc");
  // nextstate has 64 bits so that it can carry the instance in the high half: state 7 of instance
  // 2 is 2 * 4294967296 + 7 = 8589934599.
  arc.def(py::init<>())
      .def(py::init<int, int, fst::TropicalWeight, int64_t>(),
           py::arg("ilabel"), py::arg("olabel"), py::arg("weight"),
           py::arg("nextstate"))
      .def_readwrite("ilabel", &fst::GrammarFstArc::ilabel)
      .def_readwrite("olabel", &fst::GrammarFstArc::olabel)
      .def_readwrite("weight", &fst::GrammarFstArc::weight)
      .def_readwrite("nextstate", &fst::GrammarFstArc::nextstate);

  pybind_grammar_class<fst::StdVectorFst>(m, "VectorGrammarFst");
  // The const is part of the template argument because this grammar class holds shared pointers to
  // const FSTs; the binding strips it where pybind11 needs the plain class.
  pybind_grammar_class<const fst::ConstFst<fst::StdArc> >(m, "ConstGrammarFst");

  // Run this on each graph before it goes into a grammar, because the constructor takes copies. It
  // needs a mutable FST, so a graph meant for ConstGrammarFst is prepared first and converted to a
  // ConstFst afterwards.
  m.def("PrepareForGrammarFst", &fst::PrepareForGrammarFst,
        py::arg("nonterm_phones_offset"), py::arg("fst").none(false),
        "Makes a compiled graph fit for use in a grammar FST, in place: "
        "crossing arcs that would lead into more than one other FST move to "
        "new states behind input-epsilon arcs, states with arcs crossing FST "
        "boundaries get the special final cost 4096.0 (having had none), and "
        "arcs with #nonterm_exit take the final cost of their destination, "
        "which then has final cost One.");
}
