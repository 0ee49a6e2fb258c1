#include "gmm/am-diag-gmm.h"

#include "gmm/model-common.h"

namespace kaldi {

void AmDiagGmm::Init(const DiagGmm &proto, int32 num_pdfs) {
  if (num_pdfs < 0) KALDI_ERR << "AmDiagGmm::Init: " << num_pdfs << " pdfs";
  densities_.clear();
  if (num_pdfs == 0) {
    KALDI_WARN << "Init() called with number of pdfs = 0. Will do nothing.";
    return;
  }
  for (int32 i = 0; i < num_pdfs; i++)
    densities_.emplace_back(new DiagGmm(proto));
}

void AmDiagGmm::AddPdf(const DiagGmm &gmm) {
  if (!densities_.empty() && gmm.Dim() != Dim())
    KALDI_ERR << "AmDiagGmm::AddPdf: a pdf of dimension " << gmm.Dim()
              << " for a model of dimension " << Dim();
  densities_.emplace_back(new DiagGmm(gmm));
}

void AmDiagGmm::RemovePdf(int32 pdf_index) {
  CheckPdf(pdf_index, "RemovePdf");
  densities_.erase(densities_.begin() + pdf_index);
}

int32 AmDiagGmm::NumGauss() const {
  int32 ans = 0;
  for (const auto &d : densities_) ans += d->NumGauss();
  return ans;
}

void AmDiagGmm::CopyFromAmDiagGmm(const AmDiagGmm &other) {
  if (&other == this) return;
  std::vector<std::unique_ptr<DiagGmm> > copy;
  copy.reserve(other.densities_.size());
  for (const auto &d : other.densities_) copy.emplace_back(new DiagGmm(*d));
  densities_.swap(copy);
}

int32 AmDiagGmm::ComputeGconsts() {
  int32 num_bad = 0;
  for (auto &d : densities_) num_bad += d->ComputeGconsts();
  if (num_bad > 0) KALDI_WARN << "Found " << num_bad << " Gaussian components.";
  return num_bad;
}

void AmDiagGmm::SplitByCount(const Vector<BaseFloat> &state_occs,
                             int32 target_components, float perturb_factor,
                             BaseFloat power, BaseFloat min_count) {
  if (state_occs.Dim() != NumPdfs())
    KALDI_ERR << "AmDiagGmm::SplitByCount: " << state_occs.Dim()
              << " occupancies for " << NumPdfs() << " pdfs";
  int32 gauss_at_start = NumGauss();
  std::vector<int32> targets;
  GetSplitTargets(state_occs, target_components, power, min_count, &targets);
  for (int32 i = 0; i < NumPdfs(); i++)
    if (densities_[i]->NumGauss() < targets[i])
      densities_[i]->Split(targets[i], perturb_factor);
  KALDI_LOG << "Split " << NumPdfs()
            << " states with target = " << target_components
            << ", power = " << power << ", perturb_factor = " << perturb_factor
            << " and min_count = " << min_count << ", split #Gauss from "
            << gauss_at_start << " to " << NumGauss();
}

void AmDiagGmm::MergeByCount(const Vector<BaseFloat> &state_occs,
                             int32 target_components, BaseFloat power,
                             BaseFloat min_count) {
  if (state_occs.Dim() != NumPdfs())
    KALDI_ERR << "AmDiagGmm::MergeByCount: " << state_occs.Dim()
              << " occupancies for " << NumPdfs() << " pdfs";
  int32 gauss_at_start = NumGauss();
  std::vector<int32> targets;
  GetSplitTargets(state_occs, target_components, power, min_count, &targets);
  for (int32 i = 0; i < NumPdfs(); i++) {
    if (targets[i] == 0) targets[i] = 1;  // one component at least
    if (densities_[i]->NumGauss() > targets[i])
      densities_[i]->Merge(targets[i]);
  }
  KALDI_LOG << "Merged " << NumPdfs()
            << " states with target = " << target_components
            << ", power = " << power << " and min_count = " << min_count
            << ", merged from " << gauss_at_start << " to " << NumGauss();
}

void AmDiagGmm::Read(std::istream &in_stream, bool binary) {
  int32 num_pdfs, dim;
  ExpectToken(in_stream, binary, "<DIMENSION>");
  ReadBasicType(in_stream, binary, &dim);
  ExpectToken(in_stream, binary, "<NUMPDFS>");
  ReadBasicType(in_stream, binary, &num_pdfs);
  if (num_pdfs <= 0)
    KALDI_ERR << "AmDiagGmm::Read: " << num_pdfs << " pdfs (must be positive)";
  // The pdfs replace the model's only once all of them have been read.
  std::vector<std::unique_ptr<DiagGmm> > densities;
  for (int32 i = 0; i < num_pdfs; i++) {
    densities.emplace_back(new DiagGmm());
    densities.back()->Read(in_stream, binary);
    if (densities.back()->Dim() != dim)
      KALDI_ERR << "AmDiagGmm::Read: pdf " << i << " has dimension "
                << densities.back()->Dim() << ", the model " << dim;
  }
  densities_.swap(densities);
}

void AmDiagGmm::Write(std::ostream &out_stream, bool binary) const {
  int32 dim = Dim();
  if (dim == 0) KALDI_WARN << "Trying to write empty AmDiagGmm object.";
  WriteToken(out_stream, binary, "<DIMENSION>");
  WriteBasicType(out_stream, binary, dim);
  WriteToken(out_stream, binary, "<NUMPDFS>");
  WriteBasicType(out_stream, binary, static_cast<int32>(densities_.size()));
  for (const auto &d : densities_) d->Write(out_stream, binary);
}

}  // namespace kaldi
