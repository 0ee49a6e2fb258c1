/*
 * Builds a bank of triangular filters spaced evenly on the mel scale, applies it to power spectra,
 * and supplies the arithmetic for liftering and linear prediction. The MelBanks constructor does
 * the costly work once, warping the triangle edges if asked and storing each filter as a first FFT
 * index plus a run of weights; Compute then needs one dot product per filter. Separately,
 * ComputeLpc runs Durbin on autocorrelations to get prediction coefficients, which Lpc2Cepstrum
 * can turn into cepstra. GetEqualLoudnessVector reads the centre frequencies that the constructor
 * stored.
 */
#include "feat/mel-computations.h"

#include <algorithm>
#include <cstdio>

#include "feat/feature-window.h"

namespace kaldi {

MelBanks::MelBanks(const MelBanksOptions &opts,
                   const FrameExtractionOptions &frame_opts,
                   BaseFloat vtln_warp_factor)
    : debug_(opts.debug_mel), htk_mode_(opts.htk_mode) {
  int32 num_bins = opts.num_bins;
  if (num_bins < 3) KALDI_ERR << "Must have at least 3 mel bins";
  BaseFloat sample_freq = frame_opts.samp_freq;
  int32 padded_length = frame_opts.PaddedWindowSize();
  // Without rounding to a power of two the length can be odd, as with 25 ms at 11025 Hz (275
  // samples), and is refused here.
  KALDI_ASSERT(padded_length > 0 && padded_length % 2 == 0 &&
               "MelBanks: the padded frame length must be even");
  // The element at the Nyquist frequency is left out: 512 samples give indices 0 to 255, although
  // the power spectrum has 257 elements.
  int32 num_fft_bins = padded_length / 2;
  BaseFloat nyquist = 0.5 * sample_freq;

  BaseFloat low_freq = opts.low_freq;
  BaseFloat high_freq =
      (opts.high_freq > 0.0) ? opts.high_freq : nyquist + opts.high_freq;
  if (low_freq < 0.0 || low_freq >= nyquist || high_freq <= 0.0 ||
      high_freq > nyquist || high_freq <= low_freq)
    KALDI_ERR << "Bad values in options: low-freq " << low_freq
              << " and high-freq " << high_freq << " vs. nyquist " << nyquist;

  // At 16 kHz with 512 points each FFT bin is 31.25 Hz wide. With the default limits of 20 and
  // 8000 Hz and 25 filters, mel_delta comes to about 108.
  BaseFloat fft_bin_width = sample_freq / padded_length;
  BaseFloat mel_low = MelScale(low_freq), mel_high = MelScale(high_freq);
  // num_bins + 1 steps: each triangle spans two of them.
  BaseFloat mel_delta = (mel_high - mel_low) / (num_bins + 1);

  BaseFloat vtln_low = opts.vtln_low, vtln_high = opts.vtln_high;
  if (vtln_high < 0.0) vtln_high += nyquist;
  // The cutoffs matter only when warping, so a warp factor of exactly 1 accepts values that would
  // otherwise be refused.
  if (vtln_warp_factor != 1.0 &&
      (vtln_low < 0.0 || vtln_low <= low_freq || vtln_low >= high_freq ||
       vtln_high <= 0.0 || vtln_high >= high_freq || vtln_high <= vtln_low))
    KALDI_ERR << "Bad values in options: vtln-low " << vtln_low
              << " and vtln-high " << vtln_high << ", versus "
              << "low-freq " << low_freq << " and high-freq " << high_freq;

  bins_.resize(num_bins);
  center_freqs_.Resize(num_bins);
  // Mel value of each FFT bin's centre frequency, computed once.
  std::vector<BaseFloat> fft_mel(num_fft_bins);
  for (int32 i = 0; i < num_fft_bins; i++)
    fft_mel[i] = MelScale(fft_bin_width * i);

  std::vector<BaseFloat> weights(num_fft_bins);
  for (int32 bin = 0; bin < num_bins; bin++) {
    // Neighbours overlap by half: the centre of one filter is the left edge of the next and the
    // right edge of the one before.
    BaseFloat left = mel_low + bin * mel_delta,
              center = mel_low + (bin + 1) * mel_delta,
              right = mel_low + (bin + 2) * mel_delta;
    if (vtln_warp_factor != 1.0) {
      left = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                             vtln_warp_factor, left);
      center = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                               vtln_warp_factor, center);
      right = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                              vtln_warp_factor, right);
    }
    // The centre is stored after warping, so GetCenterFreqs, and the loudness weights derived from
    // it, follow the warp.
    center_freqs_(bin) = InverseMelScale(center);
    int32 first = -1, last = -1;
    for (int32 i = 0; i < num_fft_bins; i++) {
      BaseFloat mel = fft_mel[i];
      // The strict comparisons keep zero weights at the edges out of the stored run. With the
      // defaults at 16 kHz and 512 points, filter 0 spans roughly 20 to 172 Hz and keeps indices 1
      // to 5; index 1 (31.25 Hz, about 49.2 mel) gets a weight near 0.16.
      if (mel > left && mel < right) {
        weights[i] = (mel <= center) ? (mel - left) / (center - left)
                                     : (right - mel) / (right - center);
        if (first == -1) first = i;
        last = i;
      }
    }
    if (first == -1)
      KALDI_ERR << "MelBanks: mel bin " << bin << " of " << num_bins
                << " covers no FFT bin; you may have set --num-mel-bins "
                << "too large.";
    // fft_mel rises with the index, so the indices that passed form one unbroken run. That is why
    // weights can be reused between filters: values left by an earlier filter fall outside first
    // to last.
    int32 size = last + 1 - first;
    bins_[bin].first = first;
    bins_[bin].second.Resize(size, kUndefined);
    std::copy(weights.begin() + first, weights.begin() + first + size,
              bins_[bin].second.Data());
    // HTK's bug: the first weight of the first bin is lost.
    if (opts.htk_mode && bin == 0 && mel_low != 0.0) bins_[bin].second(0) = 0.0;
  }
  if (debug_) {
    for (size_t i = 0; i < bins_.size(); i++)
      KALDI_LOG << "bin " << i << ", offset = " << bins_[i].first
                << ", vec = " << bins_[i].second;
  }
}

MelBanks::MelBanks(const MelBanks &other)
    : center_freqs_(other.center_freqs_),
      bins_(other.bins_),
      debug_(other.debug_),
      htk_mode_(other.htk_mode_) {}

BaseFloat MelBanks::VtlnWarpFreq(BaseFloat vtln_low_cutoff,
                                 BaseFloat vtln_high_cutoff, BaseFloat low_freq,
                                 BaseFloat high_freq,
                                 BaseFloat vtln_warp_factor, BaseFloat freq) {
  // The warp maps both limits to themselves, so an edge that rounding in the mel conversion pushes
  // just outside the band still lands next to its neighbours.
  if (freq < low_freq || freq > high_freq) return freq;
  KALDI_ASSERT(vtln_low_cutoff > low_freq &&
               "be sure to set the --vtln-low option higher than --low-freq");
  KALDI_ASSERT(vtln_high_cutoff < high_freq &&
               "be sure to set the --vtln-high option lower than --high-freq "
               "[or negative]");
  // Inflection points l and h (unwarped) are chosen so that the smaller of
  // each point and its image is the cutoff.
  BaseFloat one = 1.0;
  // With Fl and Fh as the images of l and h, the smaller of l and Fl is the low cutoff and the
  // larger of h and Fh is the high cutoff. For cutoffs 100 and 7500 and a factor of 1.1, l = 110
  // maps to 100 and h = 7500 maps to about 6818.
  BaseFloat l = vtln_low_cutoff * std::max(one, vtln_warp_factor);
  BaseFloat h = vtln_high_cutoff * std::min(one, vtln_warp_factor);
  BaseFloat scale = 1.0 / vtln_warp_factor;
  BaseFloat Fl = scale * l, Fh = scale * h;
  // Keeps both denominators below positive.
  KALDI_ASSERT(l > low_freq && h < high_freq);
  // The outer slopes join the scaled middle part to the fixed limits. With limits 20 and 8000 in
  // the example above they are 80 / 90 = 0.89 and 1182 / 500 = 2.36, so 50 Hz goes to about 46.7,
  // 1100 to 1000 and 7750 to about 7409.
  BaseFloat scale_left = (Fl - low_freq) / (l - low_freq);
  BaseFloat scale_right = (high_freq - Fh) / (high_freq - h);
  if (freq < l) return low_freq + scale_left * (freq - low_freq);
  if (freq < h) return scale * freq;
  return high_freq + scale_right * (freq - high_freq);
}

BaseFloat MelBanks::VtlnWarpMelFreq(BaseFloat vtln_low_cutoff,
                                    BaseFloat vtln_high_cutoff,
                                    BaseFloat low_freq, BaseFloat high_freq,
                                    BaseFloat vtln_warp_factor,
                                    BaseFloat mel_freq) {
  return MelScale(VtlnWarpFreq(vtln_low_cutoff, vtln_high_cutoff, low_freq,
                               high_freq, vtln_warp_factor,
                               InverseMelScale(mel_freq)));
}

void MelBanks::Compute(const VectorBase<BaseFloat> &power_spectrum,
                       VectorBase<BaseFloat> *mel_energies_out) const {
  int32 num_bins = bins_.size();
  KALDI_ASSERT(mel_energies_out->Dim() == num_bins &&
               "MelBanks::Compute: output must have NumBins() elements");
  BaseFloat *out = mel_energies_out->Data();
  for (int32 b = 0; b < num_bins; b++) {
    int32 offset = bins_[b].first;
    const Vector<BaseFloat> &w = bins_[b].second;
    int32 n = w.Dim();
    // Catches a spectrum from a shorter FFT than the one the filters were built for, before the
    // range is taken.
    if (offset + n > power_spectrum.Dim())
      KALDI_ERR << "MelBanks::Compute: power spectrum has "
                << power_spectrum.Dim() << " elements, bin " << b << " needs "
                << (offset + n);
    // The toolkit's BLAS dot product, for its rounding.
    BaseFloat energy = VecVec(w, power_spectrum.Range(offset, n));
    // A floor of 1 keeps a later logarithm from going negative.
    if (htk_mode_ && energy < 1.0) energy = 1.0;
    out[b] = energy;
  }
  if (debug_) {
    fprintf(stderr, "MEL BANKS:\n");
    for (int32 b = 0; b < num_bins; b++) fprintf(stderr, " %f", out[b]);
    fprintf(stderr, "\n");
  }
}

// Q must not be zero, as it divides. For Q = 22 the factor is 1 at i = 0 and peaks at 1 + 11 = 12
// at i = 11.
void ComputeLifterCoeffs(BaseFloat Q, VectorBase<BaseFloat> *coeffs) {
  for (int32 i = 0; i < coeffs->Dim(); i++)
    (*coeffs)(i) = 1.0 + 0.5 * Q * sin(M_PI * i / Q);
}

BaseFloat Durbin(int n, const BaseFloat *pAC, BaseFloat *pLP, BaseFloat *pTmp) {
  BaseFloat E = pAC[0];
  for (int i = 0; i < n; i++) {
    // Reflection coefficient of order i + 1.
    BaseFloat ki = pAC[i + 1];
    // pLP holds the negated predictor, hence the plus sign. For autocorrelations {1, 0.5, 0.25}
    // the first pass gives ki = 0.5, E = 0.75 and pLP[0] = -0.5; the second gives ki = 0.25 - 0.5
    // * 0.5 = 0 and leaves E alone.
    for (int j = 0; j < i; j++) ki += pLP[j] * pAC[i - j];
    ki = ki / E;
    BaseFloat c = 1 - ki * ki;
    // With equal autocorrelations ki is 1 and c would be 0, so the next pass would divide 0 by 0.
    if (c < 1.0e-5) c = 1.0e-5;  // keeps a constant signal finite
    E *= c;
    pTmp[i] = -ki;
    // Each new coefficient mixes old entries j and i - j - 1, so the update goes through pTmp;
    // writing into pLP directly would destroy values still needed.
    for (int j = 0; j < i; j++) pTmp[j] = pLP[j] - ki * pLP[i - j - 1];
    for (int j = 0; j <= i; j++) pLP[j] = pTmp[j];
  }
  return E;
}

// Each output uses the earlier ones, so i must ascend, and pCepst must not overlap pLPC. pCepst[0]
// is the first-order term, not C0. For coefficients {-0.5, 0} the results are 0.5 and 0.25 / 2 =
// 0.125.
void Lpc2Cepstrum(int n, const BaseFloat *pLPC, BaseFloat *pCepst) {
  for (int32 i = 0; i < n; i++) {
    double sum = 0.0;
    for (int32 j = 0; j < i; j++)
      sum += static_cast<BaseFloat>(i - j) * pLPC[j] * pCepst[i - j - 1];
    pCepst[i] = -pLPC[i] - sum / static_cast<BaseFloat>(i + 1);
  }
}

void GetEqualLoudnessVector(const MelBanks &mel_banks, Vector<BaseFloat> *ans) {
  int32 n = mel_banks.NumBins();
  const Vector<BaseFloat> &f0 = mel_banks.GetCenterFreqs();
  ans->Resize(n);
  for (int32 i = 0; i < n; i++) {
    BaseFloat fsq = f0(i) * f0(i);
    // At 400 Hz fsq is 1.6e5 and fsub is 0.5, giving a weight of about 0.041; at 1000 Hz it is
    // about 0.17, and it approaches 1 at very high frequencies.
    BaseFloat fsub = fsq / (fsq + 1.6e5);
    (*ans)(i) = fsub * fsub * ((fsq + 1.44e6) / (fsq + 9.61e6));
  }
}

BaseFloat ComputeLpc(const VectorBase<BaseFloat> &autocorr_in,
                     Vector<BaseFloat> *lpc_out) {
  int32 n = autocorr_in.Dim() - 1;
  KALDI_ASSERT(n >= 0 && lpc_out->Dim() == n &&
               "ComputeLpc: lpc_out must have autocorr_in.Dim() - 1 "
               "elements");
  Vector<BaseFloat> tmp(n);
  BaseFloat ans = Durbin(n, autocorr_in.Data(), lpc_out->Data(), tmp.Data());
  if (ans <= 0.0) KALDI_WARN << "Zero energy in LPC computation";
  // For positive ans this equals Log(ans), the log of the residual energy.
  return -Log(1.0 / ans);
}

}  // namespace kaldi
