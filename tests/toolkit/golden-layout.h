// A temporary folder laid out as the golden one (online2/conf, model/),
// linked to the test data, which the online configuration files name their
// files relative to; the tests run inside it while it lives.
#ifndef ZEMBA_TESTS_TOOLKIT_GOLDEN_LAYOUT_H_
#define ZEMBA_TESTS_TOOLKIT_GOLDEN_LAYOUT_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "hmm-test-util.h"

namespace kaldi {
namespace testing_util {

// Owns one folder under /tmp and the working directory of the whole process, so relative paths
// used anywhere in the process resolve inside the folder while an instance lives.
class GoldenLayout {
 public:
  GoldenLayout() {
    // This has to be a writable array, because mkdtemp replaces the X characters in place with the
    // name it picked.
    char tmpl[] = "/tmp/online2-layout-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    // Parents come before children, since mkdir makes one level at a time.
    for (const char *d : {"/online2", "/online2/conf", "/model", "/model/tri2"})
      Mkdir(root_ + d);
    // symlink does not check its target, so an absent data file shows up only when something opens
    // the link.
    for (const char *c : {"ivector_extractor.conf", "online_cmvn.conf",
                          "splice.conf", "mfcc.conf", "online_nnet3.conf"})
      Link(DataPath(std::string("online2/conf/") + c),
           root_ + "/online2/conf/" + c);
    Link(DataPath("ivector/lda.mat"), root_ + "/model/tri2/final.mat");
    Link(DataPath("pitch/global_cmvn.stats"),
         root_ + "/model/global_cmvn.stats");
    Link(DataPath("gmm/ubm.dubm"), root_ + "/model/ubm.dubm");
    Link(DataPath("ivector/extractor.ie"), root_ + "/model/extractor.ie");
    char buf[4096];
    // Saved before the chdir below, because the destructor needs it to go back.
    if (getcwd(buf, sizeof(buf)) == nullptr) throw std::runtime_error("cwd");
    old_cwd_ = buf;
    if (chdir(root_.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~GoldenLayout() {
    // Leaves the folder before deleting it; if that fails, the folder is kept. The rm removes the
    // links, not the test data they point to.
    if (chdir(old_cwd_.c_str()) != 0) return;
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  GoldenLayout(const GoldenLayout &) = delete;
  GoldenLayout &operator=(const GoldenLayout &) = delete;
  const std::string &Root() const { return root_; }

 private:
  static void Mkdir(const std::string &d) {
    if (mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + d);
  }
  static void Link(const std::string &from, const std::string &to) {
    if (symlink(from.c_str(), to.c_str()) != 0)
      throw std::runtime_error("symlink " + to);
  }
  std::string root_, old_cwd_;
};

}  // namespace testing_util
}  // namespace kaldi

#endif  // ZEMBA_TESTS_TOOLKIT_GOLDEN_LAYOUT_H_
