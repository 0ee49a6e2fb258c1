/*
 * Collects Gaussian-mixture statistics for a whole acoustic model, one accumulator per pdf, and
 * turns them into new model parameters. Init or Read creates the accumulators first. Each
 * accumulation call then checks its pdf index and passes the frame to that pdf's accumulator, and
 * most calls also add to the model-wide frame and log-likelihood totals. Statistics from separate
 * runs are joined by Add or by Read in adding mode. The two update functions compare accumulator
 * and model shapes, then update the model in place, pdf by pdf, and sum the objective changes and
 * counts.
 */
#include "gmm/mle-am-diag-gmm.h"

namespace kaldi {

void AccumAmDiagGmm::CheckIndex(int32 index, const char *what) const {
  if (index < 0 || index >= NumAccs())
    KALDI_ERR << "AccumAmDiagGmm::" << what << ": pdf " << index
              << " out of range (the accumulator has " << NumAccs() << ")";
}

const AccumDiagGmm &AccumAmDiagGmm::GetAcc(int32 index) const {
  CheckIndex(index, "GetAcc");
  return *gmm_accumulators_[index];
}

AccumDiagGmm &AccumAmDiagGmm::GetAcc(int32 index) {
  CheckIndex(index, "GetAcc");
  return *gmm_accumulators_[index];
}

// The new accumulators are built in a local vector and swapped in at the end, so a failure part of
// the way through keeps the old set.
void AccumAmDiagGmm::Init(const AmDiagGmm &model, GmmFlagsType flags) {
  std::vector<std::unique_ptr<AccumDiagGmm> > accs;
  for (int32 i = 0; i < model.NumPdfs(); i++)
    accs.emplace_back(new AccumDiagGmm(model.GetPdf(i), flags));
  gmm_accumulators_.swap(accs);
}

// Only the component counts come from the model here. The given dimension lets
// AccumulateForGmmTwofeats gather statistics of features whose size differs from the model's.
void AccumAmDiagGmm::Init(const AmDiagGmm &model, int32 dim,
                          GmmFlagsType flags) {
  if (dim <= 0) KALDI_ERR << "AccumAmDiagGmm::Init: dimension " << dim;
  std::vector<std::unique_ptr<AccumDiagGmm> > accs;
  for (int32 i = 0; i < model.NumPdfs(); i++) {
    accs.emplace_back(new AccumDiagGmm());
    accs.back()->Resize(model.GetPdf(i).NumGauss(), dim, flags);
  }
  gmm_accumulators_.swap(accs);
}

void AccumAmDiagGmm::SetZero(GmmFlagsType flags) {
  for (auto &acc : gmm_accumulators_) acc->SetZero(flags);
}

// The returned log-likelihood is unweighted, while the running total takes it times the weight.
// With a log-likelihood of -60 and weight 0.5, the caller gets -60, total_log_like_ falls by 30
// and total_frames_ grows by 0.5.
BaseFloat AccumAmDiagGmm::AccumulateForGmm(const AmDiagGmm &model,
                                           const VectorBase<BaseFloat> &data,
                                           int32 gmm_index, BaseFloat weight) {
  CheckIndex(gmm_index, "AccumulateForGmm");
  BaseFloat log_like = gmm_accumulators_[gmm_index]->AccumulateFromDiag(
      model.GetPdf(gmm_index), data, weight);
  total_log_like_ += log_like * weight;
  total_frames_ += weight;
  return log_like;
}

double AccumAmDiagGmm::AccumulateForGmmRows(const AmDiagGmm &model,
                                            const MatrixBase<BaseFloat> &data,
                                            int32 gmm_index) {
  CheckIndex(gmm_index, "AccumulateForGmmRows");
  double log_like = gmm_accumulators_[gmm_index]->AccumulateFromDiagRows(
      model.GetPdf(gmm_index), data);
  // The totals change only after the pdf's accumulator has taken all the rows, so an error raised
  // there leaves them as they were. With every weight 1, the frame total grows by the row count.
  total_log_like_ += log_like;
  total_frames_ += data.NumRows();
  return log_like;
}

BaseFloat AccumAmDiagGmm::AccumulateForGmmTwofeats(
    const AmDiagGmm &model, const VectorBase<BaseFloat> &data1,
    const VectorBase<BaseFloat> &data2, int32 gmm_index, BaseFloat weight) {
  CheckIndex(gmm_index, "AccumulateForGmmTwofeats");
  const DiagGmm &gmm = model.GetPdf(gmm_index);
  AccumDiagGmm &acc = *gmm_accumulators_[gmm_index];
  // Component counts must agree because posteriors from the model's components index the
  // accumulator's. Dimensions are not compared here, since data2 may differ in size from the
  // model's features.
  if (gmm.NumGauss() != acc.NumGauss())
    KALDI_ERR << "AccumulateForGmmTwofeats: pdf " << gmm_index << " has "
              << gmm.NumGauss() << " components, its accumulator "
              << acc.NumGauss();
  Vector<BaseFloat> posteriors;
  BaseFloat log_like = gmm.ComponentPosteriors(data1, &posteriors);
  // The weight goes into the posteriors and so reaches occupancy, mean and variance sums alike.
  posteriors.Scale(weight);
  acc.AccumulateFromPosteriors(data2, posteriors);
  total_log_like_ += log_like * weight;
  total_frames_ += weight;
  return log_like;
}

void AccumAmDiagGmm::AccumulateFromPosteriors(
    const AmDiagGmm &model, const VectorBase<BaseFloat> &data, int32 gmm_index,
    const VectorBase<BaseFloat> &posteriors) {
  CheckIndex(gmm_index, "AccumulateFromPosteriors");
  gmm_accumulators_[gmm_index]->AccumulateFromPosteriors(data, posteriors);
  // The caller supplies the posteriors, so no likelihood is known and only the frame count moves.
  // It grows by their sum, which may be other than 1.
  total_frames_ += posteriors.Sum();
}

void AccumAmDiagGmm::AccumulateForGaussian(const AmDiagGmm &am,
                                           const VectorBase<BaseFloat> &data,
                                           int32 gmm_index, int32 gauss_index,
                                           BaseFloat weight) {
  CheckIndex(gmm_index, "AccumulateForGaussian");
  // The component is checked against the model; the accumulator then checks it against its own
  // count as well.
  if (gauss_index < 0 || gauss_index >= am.GetPdf(gmm_index).NumGauss())
    KALDI_ERR << "AccumulateForGaussian: component " << gauss_index
              << " of pdf " << gmm_index << " out of range";
  gmm_accumulators_[gmm_index]->AccumulateForComponent(data, gauss_index,
                                                       weight);
}

void AccumAmDiagGmm::Read(std::istream &in_stream, bool binary, bool add) {
  int32 num_pdfs;
  ExpectToken(in_stream, binary, "<NUMPDFS>");
  ReadBasicType(in_stream, binary, &num_pdfs);
  if (num_pdfs <= 0)
    KALDI_ERR << "AccumAmDiagGmm::Read: " << num_pdfs
              << " pdfs (must be positive)";
  // Adding to an object that holds no accumulators is treated as a plain read, so the first of
  // several files can be read with add set.
  bool adding = add && !gmm_accumulators_.empty();
  if (adding && NumAccs() != num_pdfs)
    KALDI_ERR << "Adding accumulators but num-pdfs do not match: " << NumAccs()
              << " vs. " << num_pdfs;
  // Read apart, so that a failure leaves the statistics as they were.
  std::vector<std::unique_ptr<AccumDiagGmm> > accs;
  for (int32 i = 0; i < num_pdfs; i++) {
    // When adding, each new accumulator starts as a copy of the one held and the file's statistics
    // are added to that copy. The originals stay intact until the swap below.
    accs.emplace_back(adding ? new AccumDiagGmm(*gmm_accumulators_[i])
                             : new AccumDiagGmm());
    accs.back()->Read(in_stream, binary, adding);
  }
  double like = 0.0, frames = 0.0;
  bool have_totals = false;
  // Peeking at the end of the stream sets the eof flag without consuming anything, which tells a
  // file that stops after the accumulators from one that carries totals.
  in_stream.peek();  // older files end here
  if (!in_stream.eof()) {
    ExpectToken(in_stream, binary, "<total_like>");
    ReadBasicType(in_stream, binary, &like);
    ExpectToken(in_stream, binary, "<total_frames>");
    ReadBasicType(in_stream, binary, &frames);
    have_totals = true;
  }
  // Everything has been parsed by now, so statistics and totals change together after the last
  // point where the input can be refused.
  gmm_accumulators_.swap(accs);
  if (have_totals) {
    total_log_like_ = adding ? total_log_like_ + like : like;
    total_frames_ = adding ? total_frames_ + frames : frames;
  }
}

// The order of tokens must match Read, which expects them in this sequence. The totals go last,
// where Read treats them as optional.
void AccumAmDiagGmm::Write(std::ostream &out_stream, bool binary) const {
  int32 num_pdfs = NumAccs();
  WriteToken(out_stream, binary, "<NUMPDFS>");
  WriteBasicType(out_stream, binary, num_pdfs);
  for (const auto &acc : gmm_accumulators_) acc->Write(out_stream, binary);
  WriteToken(out_stream, binary, "<total_like>");
  WriteBasicType(out_stream, binary, total_log_like_);
  WriteToken(out_stream, binary, "<total_frames>");
  WriteBasicType(out_stream, binary, total_frames_);
}

BaseFloat AccumAmDiagGmm::TotStatsCount() const {
  // Summed in double and narrowed once on return, so that small occupancies are not lost against a
  // large running sum.
  double ans = 0.0;
  for (const auto &acc : gmm_accumulators_) ans += acc->occupancy().Sum();
  return ans;
}

void AccumAmDiagGmm::Scale(BaseFloat scale) {
  // Each accumulator gets its own flags, so everything it keeps is scaled and its check against
  // unknown flags passes.
  for (auto &acc : gmm_accumulators_) acc->Scale(scale, acc->Flags());
  total_frames_ *= scale;
  total_log_like_ *= scale;
}

void AccumAmDiagGmm::Add(BaseFloat scale, const AccumAmDiagGmm &other) {
  if (other.NumAccs() != NumAccs())
    KALDI_ERR << "AccumAmDiagGmm::Add: " << other.NumAccs()
              << " accumulators added to " << NumAccs();
  // All shapes are compared before any number changes, so a mismatch in the last pdf does not
  // leave the first ones already added.
  for (int32 i = 0; i < NumAccs(); i++)
    if (gmm_accumulators_[i]->NumGauss() !=
            other.gmm_accumulators_[i]->NumGauss() ||
        gmm_accumulators_[i]->Dim() != other.gmm_accumulators_[i]->Dim())
      KALDI_ERR << "AccumAmDiagGmm::Add: accumulator " << i
                << " of another shape";
  total_frames_ += scale * other.total_frames_;
  total_log_like_ += scale * other.total_log_like_;
  for (int32 i = 0; i < NumAccs(); i++)
    gmm_accumulators_[i]->Add(scale, *other.gmm_accumulators_[i]);
}

namespace {

// Gives every pdf dimension `dim` with zero means and unit variances.
void ResizeModel(int32 dim, AmDiagGmm *am_gmm) {
  for (int32 p = 0; p < am_gmm->NumPdfs(); p++) {
    DiagGmm &pdf = am_gmm->GetPdf(p);
    pdf.Resize(pdf.NumGauss(), dim);
    Matrix<BaseFloat> inv_vars(pdf.NumGauss(), dim);
    inv_vars.Set(1.0);
    pdf.SetInvVars(inv_vars);
    // The constants depend on the inverse variances just set, so they are recomputed before the
    // pdf is used.
    pdf.ComputeGconsts();
  }
}

// Checks pdf and component counts but not the dimension, because the callers treat that
// differently: the maximum-likelihood update resizes the model, the MAP update refuses.
void CheckAmShapes(const AccumAmDiagGmm &acc, const AmDiagGmm &am,
                   const char *what) {
  if (acc.NumAccs() != am.NumPdfs())
    KALDI_ERR << what << ": accumulator of " << acc.NumAccs()
              << " pdfs for a model of " << am.NumPdfs();
  for (int32 i = 0; i < acc.NumAccs(); i++)
    if (acc.GetAcc(i).NumGauss() != am.GetPdf(i).NumGauss())
      KALDI_ERR << what << ": accumulator of pdf " << i << " has "
                << acc.GetAcc(i).NumGauss() << " components, the model "
                << am.GetPdf(i).NumGauss();
}

}  // namespace

void MleAmDiagGmmUpdate(const MleDiagGmmOptions &config,
                        const AccumAmDiagGmm &am_diag_gmm_acc,
                        GmmFlagsType flags, AmDiagGmm *am_gmm,
                        BaseFloat *obj_change_out, BaseFloat *count_out) {
  if (am_gmm == NULL) KALDI_ERR << "MleAmDiagGmmUpdate: null model";
  CheckAmShapes(am_diag_gmm_acc, *am_gmm, "MleAmDiagGmmUpdate");
  if (am_diag_gmm_acc.Dim() != am_gmm->Dim()) {
    if (am_diag_gmm_acc.Dim() == 0)
      KALDI_ERR << "MleAmDiagGmmUpdate: accumulator of dimension 0";
    KALDI_WARN << "Dimensions of accumulator " << am_diag_gmm_acc.Dim()
               << " and gmm " << am_gmm->Dim() << " do not match, resizing "
               << " GMM and setting to zero-mean, unit-variance.";
    // The old means and variances are discarded here, while the component counts stay, as the
    // statistics are stored per component.
    ResizeModel(am_diag_gmm_acc.Dim(), am_gmm);
  }
  if (obj_change_out != NULL) *obj_change_out = 0.0;
  if (count_out != NULL) *count_out = 0.0;
  BaseFloat tot_obj_change = 0.0, tot_count = 0.0;
  int32 tot_elems_floored = 0, tot_gauss_floored = 0, tot_gauss_removed = 0;
  for (int32 i = 0; i < am_diag_gmm_acc.NumAccs(); i++) {
    BaseFloat obj_change, count;
    int32 elems_floored, gauss_floored, gauss_removed;
    MleDiagGmmUpdate(config, am_diag_gmm_acc.GetAcc(i), flags,
                     &(am_gmm->GetPdf(i)), &obj_change, &count, &elems_floored,
                     &gauss_floored, &gauss_removed);
    tot_obj_change += obj_change;
    tot_count += count;
    tot_elems_floored += elems_floored;
    tot_gauss_floored += gauss_floored;
    tot_gauss_removed += gauss_removed;
  }
  if (obj_change_out != NULL) *obj_change_out = tot_obj_change;
  if (count_out != NULL) *count_out = tot_count;
  // The total is read after the updates, so removed components are no longer in it: a model of
  // 1000 Gaussians that lost 3 is reported as 997.
  KALDI_LOG << tot_elems_floored << " variance elements floored in "
            << tot_gauss_floored << " Gaussians, out of " << am_gmm->NumGauss();
  if (config.remove_low_count_gaussians)
    KALDI_LOG << "Removed " << tot_gauss_removed
              << " Gaussians due to counts < --min-gaussian-occupancy="
              << config.min_gaussian_occupancy
              << " and --remove-low-count-gaussians=true";
}

void MapAmDiagGmmUpdate(const MapDiagGmmOptions &config,
                        const AccumAmDiagGmm &am_diag_gmm_acc,
                        GmmFlagsType flags, AmDiagGmm *am_gmm,
                        BaseFloat *obj_change_out, BaseFloat *count_out) {
  if (am_gmm == NULL) KALDI_ERR << "MapAmDiagGmmUpdate: null model";
  CheckAmShapes(am_diag_gmm_acc, *am_gmm, "MapAmDiagGmmUpdate");
  // The old parameters serve as the prior and are mixed with the statistics element by element, so
  // a model of another dimension cannot be resized as in the maximum-likelihood update.
  if (am_diag_gmm_acc.Dim() != am_gmm->Dim())
    KALDI_ERR << "MapAmDiagGmmUpdate: accumulator of dimension "
              << am_diag_gmm_acc.Dim() << ", model of dimension "
              << am_gmm->Dim();
  // The loop adds straight into the outputs, so they must start from zero. Either pointer may be
  // null.
  if (obj_change_out != NULL) *obj_change_out = 0.0;
  if (count_out != NULL) *count_out = 0.0;
  for (int32 i = 0; i < am_diag_gmm_acc.NumAccs(); i++) {
    BaseFloat obj_change, count;
    MapDiagGmmUpdate(config, am_diag_gmm_acc.GetAcc(i), flags,
                     &(am_gmm->GetPdf(i)), &obj_change, &count);
    if (obj_change_out != NULL) *obj_change_out += obj_change;
    if (count_out != NULL) *count_out += count;
  }
}

}  // namespace kaldi
