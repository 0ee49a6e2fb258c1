/*
 * Exercises HmmTopology by parsing text into an object, then querying it, writing it out again or
 * feeding it broken input. Most tests start from the stored file hmm/topo through ReadTopo, so its
 * shape (86 phones, with five or three pdf classes in the phones sampled) is built into the
 * expected numbers. Errors are expected as KaldiFatalError, and the parameterised cases also match
 * part of the message.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "hmm-test-util.h"
#include "hmm/hmm-topology.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::Slurp;

HmmTopology ReadTopo(const std::string &text) {
  HmmTopology topo;
  std::istringstream is(text);
  topo.Read(is, false);
  return topo;
}

std::string ToText(const HmmTopology &topo) {
  std::ostringstream os;
  topo.Write(os, false);
  return os.str();
}

TEST(HmmTopology, GoldenTopologyReadsAndAnswers) {
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  ASSERT_EQ(topo.GetPhones().size(), 86u);
  EXPECT_EQ(topo.GetPhones().front(), 1);
  EXPECT_EQ(topo.GetPhones().back(), 86);
  EXPECT_TRUE(topo.IsHmm());
  EXPECT_EQ(topo.NumPdfClasses(1), 5);
  EXPECT_EQ(topo.NumPdfClasses(11), 3);
  EXPECT_EQ(topo.MinLength(1), 3);  // 0 -> 3 -> 4 skips two states
  EXPECT_EQ(topo.MinLength(11), 3);
  EXPECT_EQ(topo.TopologyForPhone(11).size(), 4u);
  // The table is indexed directly by phone id, so 86 phones need 87 entries. Slot 0 belongs to no
  // phone and holds -1.
  std::vector<int32> p2n;
  topo.GetPhoneToNumPdfClasses(&p2n);
  ASSERT_EQ(p2n.size(), 87u);
  EXPECT_EQ(p2n[0], -1);
  EXPECT_EQ(p2n[5], 5);
  EXPECT_EQ(p2n[50], 3);
}

TEST(HmmTopology, TextFormMatchesModelFile) {
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  std::string mdl = Slurp(DataPath("hmm/mono_trans.mdl.txt"));
  size_t begin = mdl.find("<Topology>");
  size_t end = mdl.find("</Topology>");
  ASSERT_NE(end, std::string::npos);
  // Moves the end past the line break that follows the closing tag, because the compared slice
  // must include the newline that Write puts there.
  end = mdl.find('\n', end) + 1;
  EXPECT_EQ(ToText(topo), mdl.substr(begin, end - begin));
}

TEST(HmmTopology, BinaryRoundTripKeepsBytes) {
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  std::ostringstream os;
  topo.Write(os, true);
  HmmTopology again;
  std::istringstream is(os.str());
  again.Read(is, true);
  EXPECT_TRUE(again == topo);
  // Writing the second object again and comparing bytes catches differences that operator== might
  // not look at.
  std::ostringstream os2;
  again.Write(os2, true);
  EXPECT_EQ(os.str(), os2.str());
}

TEST(HmmTopology, NonHmmTopologyRoundTrips) {
  // State 0 uses pdf class 0 for forward transitions and class 1 for its self-loop. The two
  // differ, so IsHmm is false, and classes 0 and 1 give a count of 2.
  const char *text =
      "<Topology> <TopologyEntry> <ForPhones> 1 2 </ForPhones>"
      " <State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 1"
      " <Transition> 0 0.5 <Transition> 1 0.5 </State>"
      " <State> 1 </State> </TopologyEntry> </Topology>";
  HmmTopology topo = ReadTopo(text);
  EXPECT_FALSE(topo.IsHmm());
  EXPECT_EQ(topo.NumPdfClasses(2), 2);
  for (bool binary : {false, true}) {
    std::ostringstream os;
    topo.Write(os, binary);
    HmmTopology again;
    std::istringstream is(os.str());
    again.Read(is, binary);
    EXPECT_TRUE(again == topo);
  }
}

// Pairs a malformed text with a fragment that must occur somewhere in the resulting error message.
struct BadTopology {
  const char *text;
  const char *message;
};

class HmmTopologyBad : public ::testing::TestWithParam<BadTopology> {};

TEST_P(HmmTopologyBad, Refused) {
  // Loading a good topology first gives the failed read something to damage. On an empty object
  // the phone count at the end would prove nothing.
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  std::istringstream is(GetParam().text);
  try {
    topo.Read(is, false);
    // FAIL returns from the test body, so the check after the try block runs only when the read
    // did throw.
    FAIL() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find(GetParam().message),
              std::string::npos)
        << e.KaldiMessage();
  }
  // A failed read leaves the object as it was.
  EXPECT_EQ(topo.GetPhones().size(), 86u);
}

// Each text breaks one rule: for example, state 2 directly after state 0 gives "expected 1, got
// 2", and a transition to state 5 is invalid when only states 0 and 1 exist. Texts that stop early
// must fail while reading the next token.
INSTANTIATE_TEST_SUITE_P(
    Cases, HmmTopologyBad,
    ::testing::Values(
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones>"
                    " <State> 0 <PdfClass> 0 <Transition> 1 1.0 </State>"
                    " <State> 2 </State> </TopologyEntry> </Topology>",
                    "expected 1, got 2"},
        BadTopology{"<Topology> <Bogus>", "got <Bogus>"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones>"
                    " <State> 0 <PdfClass> 0 <Transition> 1 1.0 </State>",
                    "ReadToken"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 x </ForPhones>",
                    "expected integer"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 0 </ForPhones>",
                    "out of range"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones>"
                    " <State> 0 <PdfClass> 0 <Transition> 5 1.0 </State>"
                    " <State> 1 </State> </TopologyEntry> </Topology>",
                    "invalid dest state"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones>"
                    " <State> 0 </State> <State> 1 </State>"
                    " </TopologyEntry> </Topology>",
                    "must have transitions out"},
        BadTopology{"<Topology> </Topology>", "empty object"},
        BadTopology{"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones>"
                    " <State> 0 <PdfClass> 0 <Transition> 1 1.0 </State>"
                    " <State> 1 </State> </TopologyEntry>",
                    "ReadToken"}));

TEST(HmmTopology, BinaryCutShortIsRefused) {
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  std::ostringstream os;
  topo.Write(os, true);
  std::string bytes = os.str();
  // The cuts range from no input at all to a single missing byte, so even the loss of the very end
  // of the stream must be noticed.
  for (size_t len :
       {size_t(0), size_t(5), bytes.size() / 2, bytes.size() - 1}) {
    HmmTopology t;
    std::istringstream is(bytes.substr(0, len));
    EXPECT_THROW(t.Read(is, true), KaldiFatalError) << len;
  }
}

TEST(HmmTopology, QueriesOnUncoveredPhonesThrow) {
  // The stored topology covers phones 1 to 86, which makes 0 and 87 the nearest ids outside it. A
  // default-constructed topology has no entries, and its queries must throw too.
  HmmTopology topo = ReadTopo(Slurp(DataPath("hmm/topo")));
  EXPECT_THROW(topo.TopologyForPhone(0), KaldiFatalError);
  EXPECT_THROW(topo.TopologyForPhone(87), KaldiFatalError);
  EXPECT_THROW(topo.TopologyForPhone(-3), KaldiFatalError);
  EXPECT_THROW(topo.NumPdfClasses(1000), KaldiFatalError);
  HmmTopology empty;
  EXPECT_THROW(empty.IsHmm(), KaldiFatalError);
  std::vector<int32> p2n;
  EXPECT_THROW(empty.GetPhoneToNumPdfClasses(&p2n), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
