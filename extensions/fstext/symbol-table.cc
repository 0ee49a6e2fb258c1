// SymbolTable: OpenFst's symbol table, with OpenFst's method names. Tables
// are held through shared pointers, so that a table that lives inside an FST
// can keep that FST's storage alive.
#include <fst/symbol-table.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::SymbolTable;

void pybind_fstext_symbol_table(py::module &m) {
  // The holder is fixed here for the whole class: raw pointers returned below with take_ownership
  // also end up in a shared pointer, which then deletes the table.
  zemba::BoundClass<SymbolTable, std::shared_ptr<SymbolTable>> cls(
      m, "SymbolTable");
  // Where a method has two overloads, pybind11 tries them in the order of registration and takes
  // the first whose arguments convert.
  cls.def(py::init<const std::string &>(), py::arg("name") = "<unspecified>")
      .def(
          "AddSymbol",
          [](SymbolTable &t, const std::string &symbol, int64 key) {
            // Returns the key that the symbol has afterwards. A symbol already in the table keeps
            // its old key, so the result can differ from the argument.
            return t.AddSymbol(symbol, key);
          },
          py::arg("symbol"), py::arg("key"))
      .def(
          "AddSymbol",
          [](SymbolTable &t, const std::string &symbol) {
            // Takes the next available key, one above the highest used so far: after "a" was added
            // to an empty table with key 5, "b" gets 6.
            return t.AddSymbol(symbol);
          },
          py::arg("symbol"))
      .def("AddTable", &SymbolTable::AddTable, py::arg("table").none(false))
      .def("RemoveSymbol", &SymbolTable::RemoveSymbol, py::arg("key"))
      .def("Find", py::overload_cast<int64>(&SymbolTable::Find, py::const_),
           py::arg("key"))
      .def(
          "Find",
          [](const SymbolTable &t, const std::string &symbol) {
            // Reached for a str, which does not convert to the int64 of the overload above. An
            // unknown symbol gives kNoSymbol (-1), not an exception.
            return t.Find(symbol);
          },
          py::arg("symbol"))
      .def("Member", py::overload_cast<int64>(&SymbolTable::Member, py::const_),
           py::arg("key"))
      .def(
          "Member",
          [](const SymbolTable &t, const std::string &symbol) {
            return t.Member(symbol);
          },
          py::arg("symbol"))
      .def("NumSymbols", &SymbolTable::NumSymbols)
      .def("AvailableKey", &SymbolTable::AvailableKey)
      .def(
          "GetNthKey",
          [](const SymbolTable &t, ssize_t pos) {
            // Positions run from 0 to NumSymbols() - 1, and negative ones do not count from the
            // end as in a Python list. With 3 symbols, 2 is accepted while 3 and -1 raise
            // IndexError; an empty table refuses every position.
            if (pos < 0 || static_cast<size_t>(pos) >= t.NumSymbols())
              throw py::index_error("position " + std::to_string(pos) +
                                    " is out of range for a table of " +
                                    std::to_string(t.NumSymbols()) +
                                    " symbols");
            // A position is not a key: after adding keys 5 and 9 to an empty table, position 1
            // gives 9.
            return t.GetNthKey(pos);
          },
          py::arg("pos"))
      .def("Name", &SymbolTable::Name)
      .def("SetName", &SymbolTable::SetName, py::arg("new_name"))
      .def("CheckSum", &SymbolTable::CheckSum)
      .def("LabeledCheckSum", &SymbolTable::LabeledCheckSum)
      .def(
          "Copy", [](const SymbolTable &t) { return t.Copy(); },
          py::return_value_policy::take_ownership)
      .def_static(
          "ReadText",
          [](const std::string &source) {
            // Returns a new table, or a null pointer on failure, which Python sees as None. The
            // call guard covers only this call; the GIL is held again when the result is
            // converted.
            return SymbolTable::ReadText(source);
          },
          py::arg("source"), py::return_value_policy::take_ownership,
          py::call_guard<py::gil_scoped_release>())
      .def(
          "WriteText",
          [](const SymbolTable &t, const std::string &source) {
            // Failure is reported by returning false. The GIL is released while the table is read,
            // so no other thread may change it during the call.
            return t.WriteText(source);
          },
          py::arg("source"), py::call_guard<py::gil_scoped_release>())
      .def_static(
          "Read",
          [](const std::string &source) { return SymbolTable::Read(source); },
          py::arg("source"), py::return_value_policy::take_ownership,
          py::call_guard<py::gil_scoped_release>())
      .def(
          "Write",
          [](const SymbolTable &t, const std::string &source) {
            // The binary form, to be loaded with Read; output of WriteText goes with ReadText.
            return t.Write(source);
          },
          py::arg("source"), py::call_guard<py::gil_scoped_release>())
      .def("__len__", &SymbolTable::NumSymbols)
      .def("__iter__", [](const SymbolTable &t) {
        // A snapshot: changing the table while iterating is harmless.
        py::list pairs;
        // Each pair is (key, symbol), in that order, so dict() of the table maps keys to symbols.
        for (const auto &item : t)
          pairs.append(py::make_tuple(item.Label(), item.Symbol()));
        // The list iterator holds its own reference to the list, which therefore outlives this
        // function.
        return pairs.attr("__iter__")();
      });
}
